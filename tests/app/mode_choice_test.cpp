/*
 * Runs choose_host_origin over a table of command lines and compares the origin it returns, or
 * nothing, with the expected one. A row passes either with a Chromium extension origin as the
 * first argument, or with a first argument ending in .json followed by the exact Firefox
 * identifier. A first argument that starts with the Chromium prefix is judged by that rule alone,
 * even when a valid identifier follows it.
 */
#include "app/mode_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen {
namespace {

constexpr std::string_view kFirefoxId = "companion@example.test";

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program path
  // For a Chromium row this is the first argument itself; for a Firefox row it is the identifier,
  // not the manifest path.
  std::optional<std::string> origin;
};

TEST(ModeChoice, FollowsTheBrowsersCommandLines) {
  const std::string prefix = "chrome-extension://";
  const std::string id32 = "abcdefghijklmnopabcdefghijklmnop";
  // Pads with slashes to the longest accepted length: 19 bytes of prefix and 32 of id leave 13,
  // and one byte more must be refused.
  const std::string at64 = prefix + id32 + std::string(64 - prefix.size() - id32.size(), '/');
  const std::string at65 = at64 + "x";
  const std::string ff = std::string(kFirefoxId);
  const std::vector<Case> cases = {
      {"no arguments", {}, std::nullopt},
      {"chromium origin", {prefix + id32 + "/"}, prefix + id32 + "/"},
      {"exactly the prefix", {prefix}, prefix},
      {"64 bytes", {at64}, at64},
      {"65 bytes", {at65}, std::nullopt},
      {"65 bytes before a valid Firefox pair", {at65, ff}, std::nullopt},
      {"blank inside", {prefix + "ab cd"}, std::nullopt},
      {"byte above 0x7E", {prefix + "ab\x7f"}, std::nullopt},
      {"non-ASCII byte", {prefix + "\xc3\xa9"}, std::nullopt},
      {"a failing origin is not tried as Firefox", {prefix + " .json", ff}, std::nullopt},
      {"further Chromium arguments are ignored", {prefix + id32, "--parent-window=0"}, prefix + id32},
      {"prefix in other case goes to the json rule", {"Chrome-Extension://x"}, std::nullopt},
      {"prefix in other case ending .json", {"Chrome-Extension://x.json", ff}, ff},
      {"firefox manifest", {"/home/u/.mozilla/native-messaging-hosts/host.json", ff}, ff},
      {"ending in any case", {"C:\\hosts\\HOST.JSON", ff}, ff},
      {"ending in mixed case", {"host.JsOn", ff}, ff},
      {"exactly .json", {".json", ff}, ff},
      {"four characters", {"json", ff}, std::nullopt},
      {"ends with json but no dot", {"hostjson", ff}, std::nullopt},
      {"other identifier", {"host.json", "other@example.test"}, std::nullopt},
      {"identifier differing in case", {"host.json", "Companion@example.test"}, std::nullopt},
      {"no second argument", {"host.json"}, std::nullopt},
      {"extra arguments after the second", {"host.json", ff, "extra", "more"}, ff},
      {"identifier first", {ff, "host.json"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that no argument carries over from the one before.
    std::vector<std::string> argv = {"/opt/morvalen/morvalen"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(choose_host_origin(argv, kFirefoxId), c.origin) << c.name;
  }
}

}  // namespace
}  // namespace morvalen
