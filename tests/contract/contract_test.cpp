/*
 * Checks a JSON list of front-end calls against the command table and a running headless app. Each
 * entry gives a command, its window, its arguments and the shape of its result. The tests compare
 * the command names of both sides, then send the calls and check the answers, then vary the
 * arguments: a missing key must be refused, an extra one ignored. An error-code text is taken as
 * the handler having run, and another error as the call having been refused before that.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/dispatcher.hpp"
#include "app/app_fixture.hpp"
#include "common/error_code.hpp"
#include "context/command_table.hpp"
#include "fakes/fake_secret_stores.hpp"
#include "fakes/temp_dir.hpp"

namespace morvalen {
namespace {

using shell::Json;

Json load_calls() {
  std::ifstream in(MORVALEN_CONTRACT_FILE);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

bool is_error_code_text(const Json& v) { return v.is_string() && error_from_text(v.get<std::string>()).has_value(); }

// An unknown window gives 0, which shares no bit with a command's windows, so the permission check
// fails.
std::uint8_t window_bit(const std::string& w) {
  return w == "main" ? kWindowMain : w == "quick" ? kWindowQuick : w == "capture" ? kWindowCapture : 0;
}

// Empty when the value has the shape the front end expects; else what differs.
std::string shape_mismatch(const Json& shape, const Json& value, const std::string& where) {
  if (shape.is_object()) {
    if (!value.is_object()) return where + " is not an object: " + std::string(value.dump());
    // Walks the keys of the shape only, so extra keys in the value pass. The path grows with the
    // depth, and a mismatch is reported as, say, result.a.b.
    for (const auto& [key, inner] : shape.at("object").items()) {
      const std::string at = where + "." + std::string(key);
      if (!value.contains(key)) return at + " is missing";
      auto m = shape_mismatch(inner, value.at(key), at);
      if (!m.empty()) return m;
    }
    return "";
  }
  // A word not listed here matches nothing, so a typo in the contract fails the test.
  const auto s = shape.get<std::string>();
  const bool ok = (s == "bool" && value.is_boolean()) || (s == "true" && value == Json(true)) ||
                  (s == "null" && value.is_null()) || (s == "string" && value.is_string()) ||
                  (s == "string|null" && (value.is_string() || value.is_null())) || (s == "list" && value.is_array());
  return ok ? "" : where + " is " + std::string(value.dump()) + ", expected " + s;
}

class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::manage_fake_secret_stores(app->states(), temp.path() / "sealed");
    ASSERT_EQ(app->start(), "");
  }

  std::optional<shell::HeadlessApp::Answer> call(const std::string& window, const std::string& cmd, const Json& args) {
    // A command that ends the app throws Exited instead of answering. That counts as a success
    // whose value is the string "exited".
    try {
      return app->invoke_and_wait(window, cmd, args);
    } catch (const shell::HeadlessApp::Exited&) {
      return shell::HeadlessApp::Answer{true, "exited"};
    }
  }

  // Declared before app and so destroyed after it: the folder object outlives the app whose sealed
  // store is in it.
  testing::TempDir temp;
  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
  const Json calls = load_calls();
};

TEST_F(ContractTest, EveryCommandOfTheTableHasAFrontEndCall) {
  // Sets, so several calls of one command count once.
  std::set<std::string> sent;
  for (const auto& c : calls) sent.insert(c.at("command").get<std::string>());
  std::set<std::string> table;
  for (const auto& c : command_table()) table.insert(std::string(c.name));
  EXPECT_EQ(sent, table);
}

TEST_F(ContractTest, CallsAreAllowedForTheirWindowAndAnswerTheExpectedShape) {
  for (const auto& c : calls) {
    const auto cmd = c.at("command").get<std::string>();
    const auto window = c.at("window").get<std::string>();
    SCOPED_TRACE(cmd + " from " + window);
    const CommandInfo* info = nullptr;
    for (const auto& t : command_table()) {
      if (t.name == cmd) info = &t;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->windows & window_bit(window), 0) << "not allowed for this window";
    // Shows the screen-capture overlay: its own tests cover it.
    if (cmd == "capture_start") continue;
    const auto answer = call(window, cmd, c.at("args"));
    ASSERT_TRUE(answer.has_value()) << "never answered";
    if (!answer->ok) {
      // A handler failure means the arguments were read; anything else is the shell refusing them.
      EXPECT_TRUE(is_error_code_text(answer->value)) << "refused: " << answer->value;
      continue;
    }
    // shape_mismatch has no case for "none" and would report it as a mismatch.
    if (c.at("result") == Json("none")) continue;
    EXPECT_EQ(shape_mismatch(c.at("result"), answer->value, "result"), "");
  }
}

TEST_F(ContractTest, EveryArgumentKeyIsReadAndExtraKeysAreIgnored) {
  for (const auto& c : calls) {
    const auto cmd = c.at("command").get<std::string>();
    const auto window = c.at("window").get<std::string>();
    if (cmd == "capture_start" || cmd == "update_install") continue;
    SCOPED_TRACE(cmd);
    const Json& args = c.at("args");
    for (const auto& [key, value] : args.items()) {
      // A key sent as null may as well be absent.
      if (value.is_null()) continue;
      // Each round drops one key and keeps the others, so a refusal points to that key.
      Json without = args;
      without.erase(key);
      const auto answer = call(window, cmd, without);
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(answer->ok) << "accepted without " << key;
      EXPECT_FALSE(is_error_code_text(answer->value)) << "without " << key << " the handler ran: " << answer->value;
    }
    Json extra = args;
    extra["contractExtraKey"] = 1;
    const auto answer = call(window, cmd, extra);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok || is_error_code_text(answer->value)) << "an extra key was refused: " << answer->value;
  }
}

}  // namespace
}  // namespace morvalen
