#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>
#include <set>

#include "app_fixture.hpp"
#include "common/error_code.hpp"
#include "context/command_table.hpp"
#include "fakes/fake_secret_stores.hpp"
#include "fakes/temp_dir.hpp"

namespace morvalen {
namespace {

using shell::Json;

bool is_error_code_text(const Json& v) {
  return v.is_string() && error_from_text(v.get<std::string>()).has_value();
}

TEST(CommandTable, HasEveryCommandOnceWithItsWindowsAndModes) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 55u);
  std::set<std::string_view> names;
  int tasks = 0, main = 0, quick = 0, capture = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 9u);
    EXPECT_LE(c.name.size(), 24u);
    tasks += c.mode == CommandMode::task;
    main += (c.windows & kWindowMain) != 0;
    quick += (c.windows & kWindowQuick) != 0;
    capture += (c.windows & kWindowCapture) != 0;
  }
  EXPECT_EQ(names.size(), 55u);
  EXPECT_EQ(tasks, 13);
  EXPECT_EQ(main, 48);
  EXPECT_EQ(quick, 5);
  EXPECT_EQ(capture, 4);

  // The dispatcher binds exactly the table's names, in its order.
  const auto bindings = command_bindings();
  ASSERT_EQ(bindings.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(bindings[i].name, table[i].name);
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Set-up manages the remaining states, as it does before any page runs. The secret
  // stores come first, in memory, so that no call reaches the user's keyring or data
  // folder: the set-up hook keeps a state that is already managed.
  void SetUp() override {
    testing::manage_fake_secret_stores(app->states(), temp.path() / "sealed");
    ASSERT_EQ(app->start(), "");
  }

  testing::TempDir temp;
  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();

  shell::HeadlessApp::Answer call(const std::string& window, const std::string& cmd, Json args = Json::object()) {
    auto answer = app->invoke_and_wait(window, cmd, std::move(args));
    EXPECT_TRUE(answer.has_value()) << cmd << " was never answered";
    return answer.value_or(shell::HeadlessApp::Answer{false, "no answer"});
  }
};

TEST_F(DispatcherTest, WindowsMayCallOnlyTheirOwnCommands) {
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "main_show", false},      {"quick", "main_show", true},
      {"main", "quick_hide", false},     {"quick", "quick_hide", true},
      {"capture", "capture_cancel", true}, {"main", "capture_cancel", false},
      {"quick", "clipboard_copy", false}, {"capture", "clipboard_copy", false},
      {"main", "platform_info", true},   {"quick", "platform_info", true},
      {"capture", "platform_info", true}, {"other", "platform_info", false},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.window, c.command);
    const bool refused_by_shell = !answer.ok && answer.value.get<std::string>().find("not allowed") != std::string::npos;
    EXPECT_EQ(!refused_by_shell, c.allowed) << c.window << " " << c.command << ": " << answer.value;
  }
}

TEST_F(DispatcherTest, PlatformInfoIsTheSameInEveryWindow) {
  for (const char* window : {"main", "quick", "capture"}) {
    const auto answer = call(window, "platform_info");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value.dump(), R"({"os":"windows","version":"0.1.69"})");
  }
}

TEST_F(DispatcherTest, CapturePermissionAnswersTrue) {
  const auto answer = call("main", "capture_permission");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(true));
}

TEST_F(DispatcherTest, RefusesUnknownNamesAndBadArgumentsBeforeAnyHandler) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"unknown name", "no_such_command", "{}"},
      {"name differing in case", "Platform_Info", "{}"},
      {"missing key", "session_state", "{}"},
      {"null where a value is required", "session_state", R"({"unlocked":null})"},
      {"wrong JSON type", "session_state", R"({"unlocked":"yes"})"},
      {"number for text", "open_external", R"({"url":5})"},
      {"space outside its two values", "quick_open", R"({"space":"notes"})"},
      {"negative requestId", "ext_pair_answer", R"({"requestId":-1,"allow":true})"},
      {"fractional requestId", "ssh_agent_approve_answer", R"({"requestId":1.5,"allow":true,"remember":false})"},
      {"text requestId", "ext_signin_answer", R"({"requestId":"1","grant":null,"code":null})"},
      {"later key of the wrong type", "ext_pair_answer", R"({"requestId":1,"allow":1})"},
      {"arguments not an object", "session_state", "[true]"},
  };
  for (const auto& c : cases) {
    const auto answer = call("main", c.command, Json::parse(c.args));
    EXPECT_FALSE(answer.ok) << c.name;
    // A shell refusal, which the page maps to "failed", never a handler's code.
    EXPECT_FALSE(is_error_code_text(answer.value)) << c.name << ": " << answer.value;
  }
}

TEST_F(DispatcherTest, ExtraKeysAreIgnoredAndOrNullKeysMayBeAbsent) {
  const auto info = call("main", "platform_info", Json::parse(R"({"extra":1})"));
  EXPECT_TRUE(info.ok);
  // Arguments read fine, so the answer comes from the body, not the shell.
  const auto keys = call("main", "ext_unlock_keys", Json::parse(R"({"userId":null,"unknown":[1]})"));
  EXPECT_TRUE(keys.ok || is_error_code_text(keys.value)) << keys.value;
  const auto id = call("main", "ext_pair_answer", Json::parse(R"({"requestId":7.0,"allow":false})"));
  EXPECT_TRUE(id.ok || is_error_code_text(id.value)) << id.value;
}

TEST_F(DispatcherTest, TaskCommandsAnswerAfterLaterMainThreadCommands) {
  // Hold every task thread so the task command is still running when the
  // main-thread command behind it is answered.
  // Shared with the held threads: a thread may still be inside wait() when this test
  // ends, and a latch on this stack would be gone under it.
  auto release = std::make_shared<std::latch>(1);
  auto held = std::make_shared<std::latch>(2);
  for (int i = 0; i < 2; ++i) {
    asio::post(app->runtime().io(), [release, held] {
      held->count_down();
      release->wait();
    });
  }
  // Never hang the suite: give up if the task threads could not be held.
  for (int i = 0; i < 500 && !held->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!held->try_wait()) {
    release->count_down();
    FAIL() << "the task threads were busy";
  }
  auto task = app->invoke("main", "biometric_available", Json::object());
  auto later = app->invoke("main", "platform_info", Json::object());
  ASSERT_TRUE(app->pump_until([&] { return later->answered(); }));
  EXPECT_FALSE(task->answered());
  release->count_down();
  ASSERT_TRUE(app->pump_until([&] { return task->answered(); }));
  EXPECT_TRUE(task->answer()->ok || is_error_code_text(task->answer()->value));
}

TEST_F(DispatcherTest, EveryCommandAnswersOnceWithAValueOrAnErrorCode) {
  // Well-formed calls of every command from an allowed window: no call is left
  // unanswered and no handler leaks anything but the shared error texts.
  const std::map<std::string, Json> args = {
      {"keychain_get", {{"name", "tokens"}}},
      {"keychain_set", {{"name", "tokens"}, {"value", "AAAA"}}},
      {"keychain_delete", {{"name", "tokens"}}},
      {"secret_key_get", {{"account", "a"}}},
      {"secret_key_set", {{"account", "a"}, {"value", "AAAA"}}},
      {"secret_key_delete", {{"account", "a"}}},
      {"biometric_save", {{"userId", "u"}, {"wrapKey", "AAAA"}}},
      {"biometric_load", {{"userId", "u"}}},
      {"biometric_clear", {{"userId", "u"}}},
      {"presence_key_sign", {{"messageB64url", "AAAA"}, {"reason", "r"}}},
      {"verify_user_presence", {{"reason", "r"}}},
      {"clipboard_copy", {{"text", "123456"}}},
      {"capture_region", {{"rect", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}},
      {"shortcut_set", {{"accelerator", "CommandOrControl+Shift+T"}}},
      {"passwords_shortcut_set", {{"accelerator", nullptr}}},
      {"session_state", {{"unlocked", false}}},
      {"passwords_state", {{"available", false}, {"unlocked", false}}},
      {"quick_open", {{"space", "codes"}}},
      {"quick_resize", {{"height", 120}}},
      {"open_external", {{"url", "https://example.com/"}}},
      {"ext_pair_answer", {{"requestId", 1}, {"allow", false}}},
      {"ext_pairing_revoke", {{"id", "abc"}}},
      {"ext_unlock_set_enabled", {{"enabled", false}}},
      {"ext_signin_set_enabled", {{"enabled", false}}},
      {"ext_unlock_keys", {{"userId", nullptr}, {"codes", nullptr}, {"passwords", nullptr}}},
      {"ext_signin_answer", {{"requestId", 1}, {"grant", nullptr}, {"code", nullptr}}},
      {"ssh_agent_set_enabled", {{"enabled", false}}},
      {"ssh_agent_unlocked", {{"unlocked", false}}},
      {"ssh_agent_list_answer", {{"requestId", 1}, {"identities", Json::array()}}},
      {"ssh_agent_approve_answer", {{"requestId", 1}, {"allow", false}, {"remember", false}}},
      {"ssh_agent_sign_answer", {{"requestId", 1}, {"signature", nullptr}}},
      {"ssh_agent_answer_both",
       {{"listRequestId", 1}, {"identities", Json::array()}, {"requestId", 2}, {"signature", nullptr}}},
  };
  for (const auto& c : command_table()) {
    const std::string name(c.name);
    // update_check would reach for the real update host; its tests serve one on loopback.
    if (name == "update_install" || name == "update_check" || name == "capture_start" || name == "main_show" ||
        name == "quick_open" || name == "open_external") {
      continue;  // act on windows, the opener or the process; covered where they are built
    }
    const char* window = (c.windows & kWindowMain) ? "main" : (c.windows & kWindowQuick) ? "quick" : "capture";
    const auto it = args.find(name);
    const auto answer = call(window, name, it == args.end() ? Json::object() : it->second);
    EXPECT_TRUE(answer.ok || is_error_code_text(answer.value)) << name << ": " << answer.value;
  }
}

}  // namespace
}  // namespace morvalen
