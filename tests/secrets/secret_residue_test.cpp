// Key texts that pass through the commands, the bridge's stored record and the capture
// classifier leave no copy behind in this process's memory, live or freed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "app/app_fixture.hpp"
#include "bridge/ext_bridge_state.hpp"
#include "capture/classify.hpp"
#include "common/base64.hpp"
#include "fakes/fake_hello.hpp"
#include "fakes/fake_secret_stores.hpp"
#include "fakes/temp_dir.hpp"
#include "app/hello_runner.hpp"

namespace morvalen {
namespace {

using shell::Json;

// The test keeps its secrets only masked, so that the one copy it makes (inside the
// wiping argument tree) is the only one that could be found.
constexpr std::uint8_t kMask = 0x5A;

// Masked in place, so the plain text (a literal, in read-only memory) is never copied.
std::string masked(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c ^ kMask);
  return out;
}

SecretString unmasked(const std::string& masked_text) {
  SecretString out(masked_text.size(), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(masked_text[i] ^ kMask);
  return out;
}

// A base64 text of 32 bytes that no other test uses, masked.
std::string fresh_key_text(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 37 + i * 101 + 7);
  std::string text = base64_encode(bytes, Base64Form::standard);
  for (char& c : text) c = static_cast<char>(c ^ kMask);  // in place: no plain copy is left
  return text;
}

// Looks through every writable mapping of the process (heap, anonymous memory,
// stacks) for the unmasked text, without ever forming it. Freed memory keeps its
// bytes after the allocator's first words, so the tail of the text is what is sought.
__attribute__((no_sanitize("address"))) bool found_in_memory(const std::string& masked_text) {
  const std::string needle = masked_text.substr(masked_text.size() / 2);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall") != std::string::npos) continue;
    const auto dash = range.find('-');
    const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > (std::uint64_t{1} << 30)) continue;  // reservations such as a sanitizer's shadow
    const auto* mem = reinterpret_cast<const volatile std::uint8_t*>(begin);
    const std::size_t size = end - begin;
    for (std::size_t i = 0; i + needle.size() <= size; ++i) {
      if ((mem[i] ^ kMask) != static_cast<std::uint8_t>(needle[0])) continue;
      std::size_t k = 1;
      while (k < needle.size() && (mem[i + k] ^ kMask) == static_cast<std::uint8_t>(needle[k])) ++k;
      if (k == needle.size()) return true;
    }
  }
  return false;
}

class SecretResidue : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::manage_fake_secret_stores(app->states(), temp.path() / "sealed");
    app->states().manage(std::make_shared<HelloProvider>(HelloProvider{std::make_shared<testing::FakeHello>()}));
    ASSERT_EQ(app->start(), "");
  }
  void call(const std::string& cmd, Json args) {
    ASSERT_TRUE(app->invoke_and_wait("main", cmd, std::move(args), std::chrono::seconds(30))) << cmd;
  }

  testing::TempDir temp;
  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
};

TEST_F(SecretResidue, KeyTextsOfTheCommandsAreWipedOnceAnswered) {
  const struct {
    const char* command;
    std::function<Json(const SecretString&)> args;
  } cases[] = {
      {"keychain_set", [](const SecretString& k) { return Json{{"name", "tokens"}, {"value", k}}; }},
      {"secret_key_set", [](const SecretString& k) { return Json{{"account", "user-1"}, {"value", k}}; }},
      {"biometric_save", [](const SecretString& k) { return Json{{"userId", "user-1"}, {"wrapKey", k}}; }},
      {"ext_unlock_keys",
       [](const SecretString& k) { return Json{{"userId", "user-1"}, {"codes", k}, {"passwords", nullptr}}; }},
      {"ext_signin_answer",
       [](const SecretString& k) {
         return Json{{"requestId", 1},
                     {"grant", {{"grantId", "g"}, {"userId", "user-1"}, {"email", "a@b.example"}, {"wrapKey", k}}},
                     {"code", nullptr}};
       }},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    const std::string key = fresh_key_text(seed++);
    // As the page sends it: one message text, read by the shell's reader.
    auto args = parse_wiping_json<Json>(c.args(unmasked(key)).dump());
    ASSERT_TRUE(args) << c.command;
    call(c.command, std::move(*args));
    EXPECT_FALSE(found_in_memory(key)) << c.command;
  }
}

TEST(SecretResidueOfParsers, TheStoredRecordsPrivateScalarsAndACapturedSecret) {
  const std::string sk = masked("c2VjcmV0LXNjYWxhci1vZi10aGUtcGFpcmluZy1rZXk");
  {
    const SecretString record =
        SecretString(R"({"pairings":[{"id":"AAAAAAAAAAAAAAAAAAAAAA","userId":"u","origin":"o","browser":"Chrome",)") +
        R"("extPub":"x","desktopSk":")" + unmasked(sk) + R"(","createdAt":1}]})";
    auto data = bridge::parse_bridge_data(
        std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->pairings.size(), 1u);
  }
  EXPECT_FALSE(found_in_memory(sk));

  const std::string secret = masked("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXQ");
  {
    const SecretString link = SecretString("otpauth://totp/ACME:alice?secret=") + unmasked(secret) + "&issuer=ACME";
    ASSERT_TRUE(capture::classify_capture_text(link));
  }
  EXPECT_FALSE(found_in_memory(secret));
}

}  // namespace
}  // namespace morvalen
