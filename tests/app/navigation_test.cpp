/*
 * Checks which addresses the app may show itself and which it may hand to the system, then follows
 * the second kind to the opener. The headless app records each address given to the opener instead
 * of opening it, so the tests compare that list. The last test leaves addresses aside and checks
 * how the main_show command swaps the two windows.
 */
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace morvalen {
namespace {

TEST(Navigation, OnlyTheAppOriginIsAllowedAndOnlySafeAddressesLeave) {
  struct Case {
    const char* url;
    bool navigate;
    bool external;
  };
  const Case cases[] = {
      {"morvalen://localhost/index.html", true, false},
      {"morvalen://localhost/#/codes", true, false},
      {"morvalen://elsewhere/index.html", false, false},
      {"morvalen://localhost:8123/index.html", false, false},
      {"morvalen://user@localhost/index.html", false, false},
      // That name reaches whatever listens on the loopback address: never the app.
      {"http://morvalen.localhost/x", false, false},
      {"http://morvalen.localhost:8123/", false, false},
      {"https://morvalen.localhost/x", false, true},
      {"about:blank", true, false},
      {"about:blank#x", false, false},
      {"about:srcdoc", false, false},
      {"https://example.com/help", false, true},
      {"HTTPS://Example.com", false, true},
      {"https://user@example.com/", false, false},
      {"https://:secret@example.com/", false, false},
      {"http://example.com/", false, false},
      {"http://localhost:1420/", false, false},  // only a development build shows it
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"mailto:help@example.com", false, true},
      {"ftp://example.com/", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_navigation(c.url), c.navigate) << c.url;
    EXPECT_EQ(is_allowed_external_url(c.url), c.external) << c.url;
  }
}

TEST(Navigation, TheSystemHandlerGetsTheAddressAsParsedNotAsWritten) {
  auto app = testing::make_app();
  const std::pair<const char*, const char*> cases[] = {
      {" https://example.com/a", "https://example.com/a"},
      {"https://exa\tmple.com/\n", "https://example.com/"},
      {"HTTPS://Example.COM\\help", "https://example.com/help"},
      {"mailto:help@example.com ", "mailto:help@example.com"},
  };
  for (const auto& [written, parsed] : cases) {
    // The same text goes in by both routes, the direct call and the page's command, so the list
    // must hold the parsed address twice.
    open_if_allowed(*app, written);
    ASSERT_TRUE(app->invoke_and_wait("main", "open_external", shell::Json{{"url", written}})->ok) << written;
    EXPECT_EQ(app->opened_urls(), (std::vector<std::string>{parsed, parsed})) << written;
    // A new app starts with an empty list of opened addresses, so the next row again expects
    // exactly two.
    app = testing::make_app();
  }
}

TEST(Navigation, OpenExternalChecksTheAddressAndReportsTheOpenersFailure) {
  auto app = testing::make_app();
  const auto call = [&](const char* url) {
    return *app->invoke_and_wait("main", "open_external", shell::Json{{"url", url}});
  };
  EXPECT_TRUE(call("https://example.com/donate").ok);
  EXPECT_EQ(call("http://example.com/").value, "invalid_input");
  EXPECT_EQ(call("::").value, "invalid_input");
  // From here the opener reports failure, which must reach the page as "failed" and not as the
  // "invalid_input" of a refused address.
  app->set_opener_result(false);
  EXPECT_EQ(call("mailto:a@example.com").value, "failed");
  // The two refused addresses are absent, so they never got as far as the opener; the mailto one
  // is listed although its opening failed.
  EXPECT_EQ(app->opened_urls(), (std::vector<std::string>{"https://example.com/donate", "mailto:a@example.com"}));
}

TEST(Navigation, MainShowFromQuickHidesQuickAndBringsMainBack) {
  auto app = testing::make_app();
  ASSERT_EQ(app->start(), "");
  shell::WindowOptions quick;
  quick.label = "quick";
  auto q = app->create_window(quick);
  auto main = app->window("main");
  // Hidden first, so that finding it visible below proves the command showed it.
  main->hide();
  ASSERT_TRUE(app->invoke_and_wait("quick", "main_show", shell::Json::object())->ok);
  app->pump();
  EXPECT_FALSE(q->is_visible());
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->is_focused());
}

}  // namespace
}  // namespace morvalen
