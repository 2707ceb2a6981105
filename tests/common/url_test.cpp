/*
 * Pins the behaviour of parse_url, href, parse_form_urlencoded and percent_decode with fixed
 * inputs. Accepted URLs are checked part by part and then as the serialized href, so a slip in
 * normalizing shows in the field where it happens. Refused URLs need only yield no value. The
 * loops add the input to each failure message, as one test runs many rows.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace morvalen {
namespace {

TEST(Url, ParsesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;  // nullptr: no authority
    const char* username;
    const char* path;
    const char* href;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", "", "/", "https://example.com/"},
      {"HTTPS://EXAMPLE.com:443/a?b#c", "https", "example.com", "", "/a", "https://example.com/a?b#c"},
      {"  https://example.com/x \n", "https", "example.com", "", "/x", "https://example.com/x"},
      {"https://ex\tample.com/", "https", "example.com", "", "/", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https", "example.com", "", "/a/b", "https://example.com/a/b"},
      {"https:example.com", "https", "example.com", "", "/", "https://example.com/"},
      {"https:///x", "https", "x", "", "/", "https://x/"},
      {"https://user@example.com/", "https", "example.com", "user", "/", "https://user@example.com/"},
      {"https://:pw@example.com/", "https", "example.com", "", "/", "https://:pw@example.com/"},
      {"http://example.com:8080/", "http", "example.com", "", "/", "http://example.com:8080/"},
      {"mailto:someone@example.com", "mailto", nullptr, "", "someone@example.com", "mailto:someone@example.com"},
      {"about:blank", "about", nullptr, "", "blank", "about:blank"},
      {"about:blank#x", "about", nullptr, "", "blank", "about:blank#x"},
      {"morvalen://localhost/index.html", "morvalen", "localhost", "", "/index.html",
       "morvalen://localhost/index.html"},
      {"javascript:alert(1)", "javascript", nullptr, "", "alert(1)", "javascript:alert(1)"},
      {"file:///etc/passwd", "file", "", "", "/etc/passwd", "file:///etc/passwd"},
      // An opaque host keeps its case and its escapes; other bytes are escaped.
      {"otpauth://TO%74p/x", "otpauth", "TO%74p", "", "/x", "otpauth://TO%74p/x"},
      {"foo://h\xC3\xA9\x01/", "foo", "h%C3%A9%01", "", "/", "foo://h%C3%A9%01/"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    // The lines below dereference the optional, so a failed parse has to end the test here.
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host.has_value(), c.host != nullptr) << c.input;
    if (c.host) EXPECT_EQ(*url->host, c.host) << c.input;
    EXPECT_EQ(url->username, c.username) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(Url, RefusesWhatBrowsersRefuse) {
  for (const char* input : {"", "example.com", "/relative", "1http://x", "https://", "https://@/x",
                            "https://exa mple.com/", "https://example.com:99999/", "https://example.com:8a/",
                            "http://[::1/", "otpauth://to tp/x", "otpauth://a<b>/x", "foo://a^b/",
                            "foo://a|b/", "foo://a]b/", "foo://a\\b/"}) {
    EXPECT_FALSE(parse_url(input).has_value()) << input;
  }
}

TEST(Url, DecodesFormEncodedQueries) {
  // %59 is Y and + is a space, so the values become JBSWY and A B. The empty piece between the two
  // & gives no pair, while "empty=" and "flag" each give a name with an empty value: five pieces,
  // four pairs.
  const auto pairs = parse_form_urlencoded("secret=JBSW%59&issuer=A+B&&empty=&flag");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"secret", "JBSWY"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"issuer", "A B"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"empty", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"flag", ""}));
  // Neither %zz nor the cut-short %4 is a valid escape, so both stay as they are.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace morvalen
