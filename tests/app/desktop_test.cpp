// Clipboard guard, accelerators, the settings file, shortcuts, quick window and tray
// over the headless shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/accelerator.hpp"
#include "app/clipboard_guard.hpp"
#include "app/quick_window.hpp"
#include "app/settings.hpp"
#include "app/shortcuts.hpp"
#include "app/states.hpp"
#include "app_fixture.hpp"

namespace morvalen {
namespace {

using shell::Json;
namespace fs = std::filesystem;

// Each test gets its own configuration folder.
class DesktopTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and remove_all clears what an earlier
  // run with the same id may have left. The app member already exists at this point, so a test
  // that needs a stored settings file writes it before start().
  void SetUp() override {
    config_ = fs::temp_directory_path() / ("morvalen-desktop-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(config_); }

  void start() { ASSERT_EQ(app->start(), ""); }
  // A call without any answer comes back as a failure with the value "none", which differs from
  // the error codes the tests expect, such as "conflict" or "failed".
  shell::HeadlessApp::Answer call(const std::string& cmd, Json args = Json::object(), const std::string& window = "main") {
    return app->invoke_and_wait(window, cmd, std::move(args)).value_or(shell::HeadlessApp::Answer{false, "none"});
  }
  fs::path settings_file() const { return config_ / "orvendal.morvalen.desktop" / "settings.json"; }
  void write_settings(const std::string& text) {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << text;
  }
  std::string read_settings() const {
    std::ifstream in(settings_file());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Null until the quick window has been created. The cast gives access to the position and size
  // that the headless window records.
  std::shared_ptr<shell::HeadlessWindow> quick() {
    return std::dynamic_pointer_cast<shell::HeadlessWindow>(app->window("quick"));
  }
  // The text must be a valid accelerator, because the result is dereferenced without a check.
  std::uint32_t id_of(const char* text) { return parse_accelerator(text)->hotkey.id; }

  fs::path config_;
  std::unique_ptr<shell::HeadlessApp> app = testing::make_app();
};

// The limit is in bytes of UTF-8, not in characters, and control characters are refused wherever
// they stand in the text.
TEST(ClipboardText, AcceptsOneTo128BytesWithoutControlCharacters) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  std::string euros43;
  for (int i = 0; i < 43; ++i) euros43 += euro;
  // 43 euro signs make 129 bytes and fail; without the first one, 126 bytes pass. The text with a
  // NUL needs its explicit length, or it would end at the "a". The no-break space literal is split
  // in two so that the "b" is not read as another hex digit.
  const Case cases[] = {
      {"123456", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {euros43, false},  // 43 characters, 129 bytes
      {euros43.substr(3), true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},   // U+0085, a C1 control
      {"a\xc2\xa0" "b", true},  // no-break space
      {"\xff\xfe", false},    // not UTF-8
      {"\xc0\xaf", false},    // overlong
  };
  // Prints the size rather than the text, which may hold control characters or invalid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(clipboard_text_acceptable(c.text), c.ok) << c.text.size();
}

// The guard goes by the content of the clipboard, not by which program put it there. It remembers
// one text, the last one copied successfully.
TEST_F(DesktopTest, TheGuardClearsOnlyItsOwnText) {
  auto& board = app->fake_clipboard();
  EXPECT_EQ(call("clipboard_copy", {{"text", "a\tb"}}).value, "invalid_input");
  EXPECT_FALSE(board.content.has_value());

  ASSERT_TRUE(call("clipboard_copy", {{"text", "123456"}}).ok);
  EXPECT_EQ(board.content, "123456");
  EXPECT_TRUE(board.hinted);
  EXPECT_EQ(call("clipboard_holds").value, true);

  board.content = "123456";  // another program placing the very same text
  board.hinted = false;
  EXPECT_EQ(call("clipboard_holds").value, true);

  ASSERT_TRUE(call("clipboard_copy", {{"text", "first"}}).ok);
  ASSERT_TRUE(call("clipboard_copy", {{"text", "second"}}).ok);
  // The app copied this text itself, but the second copy has replaced it as the guarded one.
  board.content = "first";
  EXPECT_EQ(call("clipboard_holds").value, false);  // only the second is guarded

  board.content = "the user's own text";
  EXPECT_EQ(call("clipboard_holds").value, false);
  // Clearing succeeds even when there is nothing of the guard's to remove, and it leaves the
  // foreign text alone.
  EXPECT_TRUE(call("clipboard_clear").ok);
  EXPECT_EQ(board.content, "the user's own text");

  ASSERT_TRUE(call("clipboard_copy", {{"text", "654321"}}).ok);
  // The board still holds 654321 after the failed copy. Had the guard moved on to 999999, the
  // clear below would no longer recognise the old text and would leave it on the clipboard.
  board.fail_next_set = true;
  EXPECT_EQ(call("clipboard_copy", {{"text", "999999"}}).value, "failed");
  EXPECT_EQ(call("clipboard_holds").value, true);  // a failed copy keeps the old digest
  EXPECT_TRUE(call("clipboard_clear").ok);
  EXPECT_FALSE(board.content.has_value());
  EXPECT_EQ(call("clipboard_holds").value, false);
}

TEST_F(DesktopTest, QuittingClearsAStillHeldCopyButNotTheUsersText) {
  start();
  ASSERT_TRUE(call("clipboard_copy", {{"text", "123456"}}).ok);
  app->tray_menu("quit");
  // The exit is finished by the event loop, so the clipboard can be judged only once a status is
  // there.
  ASSERT_TRUE(app->pump_until([&] { return app->exit_status().has_value(); }));
  EXPECT_EQ(*app->exit_status(), 0);
  EXPECT_FALSE(app->fake_clipboard().content.has_value());

  // A second app covers the opposite case: its copy was replaced by the user's text before the
  // exit. It also leaves through request_exit instead of the tray, so both ways out are covered.
  auto other = testing::make_app();
  ASSERT_EQ(other->start(), "");
  ASSERT_TRUE(other->invoke_and_wait("main", "clipboard_copy", {{"text", "123456"}})->ok);
  other->fake_clipboard().content = "mine";
  other->request_exit(0);
  ASSERT_TRUE(other->pump_until([&] { return other->exit_status().has_value(); }));
  EXPECT_EQ(other->fake_clipboard().content, "mine");
}

TEST(Accelerators, ParseModifiersAndOneKeyWithEqualIdsForEqualCombinations) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A valid text has at least one modifier and exactly one key. In "Ctrl++" the last plus is the
  // key, whereas "Ctrl+" has none. Function keys outside the supported range, such as F0 and F25,
  // are refused.
  const Case cases[] = {
      {"CommandOrControl+Shift+T", true}, {"CommandOrControl+Shift+Space", true}, {"Ctrl+Alt+F12", true},
      {"Super+1", true}, {"Ctrl++", true}, {"Alt+Numpad5", true}, {"T", false}, {"Shift", false},
      {"Ctrl+T+U", false}, {"Ctrl+", false}, {"Ctrl+Nope", false}, {"", false}, {"Ctrl+F25", false},
      {"Ctrl+F0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_accelerator(c.text).has_value(), c.ok) << c.text;
  // The id depends on neither the order nor the case of the parts, and CommandOrControl counts as
  // ctrl here. Conflict checks and the "nothing changed" case build on this.
  EXPECT_EQ(parse_accelerator("CommandOrControl+Shift+T")->hotkey.id, parse_accelerator("shift+ctrl+t")->hotkey.id);
  EXPECT_NE(parse_accelerator("Ctrl+Shift+T")->hotkey.id, parse_accelerator("Ctrl+Alt+T")->hotkey.id);
  // The prefix has 11 bytes, so the whole text has 71.
  EXPECT_FALSE(parse_accelerator("Ctrl+Shift+" + std::string(60, 'A')).has_value());  // over 64 bytes
}

TEST(SettingsFile, ReadsStrictlyAndWritesTheExactForm) {
  struct Case {
    const char* text;
    std::optional<std::string> shortcut;
    std::optional<std::string> passwords;
  };
  // A repeated key, trailing text or a value of the wrong type discards the settings, while an
  // unknown key is only ignored. The array form needs both entries, the main shortcut first. An
  // empty string is kept apart from a missing value, because the two mean different things for the
  // passwords shortcut.
  const Case cases[] = {
      {R"({"shortcut":"Ctrl+Alt+K","passwordsShortcut":""})", "Ctrl+Alt+K", ""},
      {R"({"passwordsShortcut":null,"shortcut":"Ctrl+Alt+K"})", "Ctrl+Alt+K", std::nullopt},
      {R"({"shortcut":"Ctrl+Alt+K","extra":42})", "Ctrl+Alt+K", std::nullopt},
      {R"({"shortcut":"A","shortcut":"B"})", std::nullopt, std::nullopt},
      {R"({"shortcut":"Ctrl+Alt+K"} trailing)", std::nullopt, std::nullopt},
      {"{\"shortcut\":\"Ctrl+Alt+K\"}\n  \t", "Ctrl+Alt+K", std::nullopt},
      {R"(["Ctrl+Alt+K", "Ctrl+Alt+P"])", "Ctrl+Alt+K", "Ctrl+Alt+P"},
      {R"(["Ctrl+Alt+K"])", std::nullopt, std::nullopt},
      {R"({"shortcut":5})", std::nullopt, std::nullopt},
      {R"({"shortcut":""})", "", std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Settings s = parse_settings(c.text);
    EXPECT_EQ(s.shortcut, c.shortcut) << c.text;
    EXPECT_EQ(s.passwords_shortcut, c.passwords) << c.text;
  }
  // A missing main shortcut is written as null, but a missing passwords shortcut is left out
  // altogether.
  EXPECT_EQ(serialize_settings({std::nullopt, std::nullopt}), "{\n  \"shortcut\": null\n}");
  EXPECT_EQ(serialize_settings({"Ctrl+Alt+K", ""}), "{\n  \"shortcut\": \"Ctrl+Alt+K\",\n  \"passwordsShortcut\": \"\"\n}");
  // Empty means the user wants no passwords shortcut; missing means no choice was made, so the
  // default applies.
  EXPECT_EQ(preferred_passwords_shortcut({std::nullopt, ""}), std::nullopt);
  EXPECT_EQ(preferred_passwords_shortcut({std::nullopt, std::nullopt}), "CommandOrControl+Shift+Space");
}

// Follows the main shortcut from its default through a refused, an unchanged, a conflicting and
// finally a successful change. The file is written only by the last of these.
TEST_F(DesktopTest, TheMainShortcutIsRegisteredAtStartAndChangedWithTheFile) {
  start();
  EXPECT_EQ(call("shortcut_get").value.dump(),
            R"({"accelerator":"CommandOrControl+Shift+T","preferred":"CommandOrControl+Shift+T"})");
  // The passwords shortcut has a preferred combination from the start, but nothing is registered
  // until passwords_state reports it available.
  EXPECT_EQ(call("passwords_shortcut_get").value.dump(),
            R"({"accelerator":null,"preferred":"CommandOrControl+Shift+Space","available":false})");
  EXPECT_EQ(call("shortcut_set", {{"accelerator", "T"}}).value, "invalid_input");

  // The same combination written differently changes nothing, not even the file.
  EXPECT_TRUE(call("shortcut_set", {{"accelerator", "Shift+CommandOrControl+t"}}).ok);
  EXPECT_FALSE(fs::exists(settings_file()));

  // Makes the combination look owned by another program, so registering it fails.
  app->take_hotkey_elsewhere(id_of("Ctrl+Alt+K"));
  EXPECT_EQ(call("shortcut_set", {{"accelerator", "Ctrl+Alt+K"}}).value, "conflict");
  ASSERT_EQ(app->hotkeys().size(), 1u);
  EXPECT_EQ(app->hotkeys()[0].id, id_of("CommandOrControl+Shift+T"));  // the old one still works

  ASSERT_TRUE(call("shortcut_set", {{"accelerator", "Ctrl+Alt+J"}}).ok);
  EXPECT_EQ(read_settings(), "{\n  \"shortcut\": \"Ctrl+Alt+J\"\n}");
  EXPECT_EQ(call("shortcut_get").value["accelerator"], "Ctrl+Alt+J");
}

// The desktop's texts for a trigger, read back into the accelerator grammar where they can be.
TEST(Accelerators, DesktopTriggersReadBackAsAccelerators) {
  // Modifiers come out in a fixed order whatever the input order: SHIFT+ALT+KP_7 becomes
  // Alt+Shift+Numpad7. Key names from the desktop are translated too, so both Prior and PgUp end
  // as PageUp.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CTRL+SHIFT+t", "Control+Shift+T"},         // the form the program asks for
      {"Ctrl+Shift+T", "Control+Shift+T"},         // as desktops write it
      {"LOGO+space", "Super+Space"},
      {"Meta+Alt+PgUp", "Super+Alt+PageUp"},
      {"CTRL+Prior", "Control+PageUp"},
      {"SHIFT+ALT+KP_7", "Alt+Shift+Numpad7"},
      {"CTRL+grave", "Control+Backquote"},
      {"Ctrl++", "Control+Plus"},
      {"F9", std::nullopt},                        // no modifier: no accelerator
      {"Strg+Umschalt+T", std::nullopt},           // in the desktop's language
      {"", std::nullopt},
  };
  for (const auto& [trigger, want] : cases) EXPECT_EQ(accelerator_from_trigger(trigger), want) << trigger;
}

// Where the desktop binds the shortcuts, the page hears what the desktop made of them; where
// nothing can bind them beyond the program's own windows, it hears that.
TEST_F(DesktopTest, TheShortcutsSayHowTheyReachTheUser) {
  start();
  ASSERT_EQ(app->hotkeys().size(), 1u);
  EXPECT_EQ(app->hotkeys()[0].description, "Búsqueda rápida de Códigos");
  // The page gets the trigger twice: translated to Control+Alt+J, and as the desktop's own text in
  // triggerText.
  app->set_hotkey_status({shell::HotkeyReach::desktop, "CTRL+ALT+j"});
  EXPECT_EQ(call("shortcut_get").value.dump(),
            R"({"accelerator":"CommandOrControl+Shift+T","preferred":"CommandOrControl+Shift+T","reach":"desktop",)"
            R"("trigger":"Control+Alt+J","triggerText":"CTRL+ALT+j"})");
  // The desktop has bound the shortcut but gives no text for it, so both values read as null.
  app->set_hotkey_status({shell::HotkeyReach::desktop, std::nullopt});
  EXPECT_EQ(call("shortcut_get").value["trigger"], nullptr);
  EXPECT_EQ(call("shortcut_get").value["triggerText"], nullptr);
  // With window reach there is no desktop trigger to report, and the answer below has no such key.
  app->set_hotkey_status({shell::HotkeyReach::window, std::nullopt});
  // Availability registers the passwords shortcut as a second hotkey, which carries its own
  // description.
  ASSERT_TRUE(call("passwords_state", {{"available", true}, {"unlocked", true}}).ok);
  ASSERT_EQ(app->hotkeys().size(), 2u);
  EXPECT_EQ(app->hotkeys()[1].description, "Búsqueda rápida de Contraseñas");
  EXPECT_EQ(call("passwords_shortcut_get").value["reach"], "window");
  EXPECT_FALSE(call("passwords_shortcut_get").value.contains("trigger"));
}

// The stored choice stays the preferred one although it could not be registered. The app does not
// fall back to the default combination, so accelerator is null.
TEST_F(DesktopTest, AStoredShortcutOwnedElsewhereLeavesTheSlotEmpty) {
  write_settings(R"({"shortcut":"Ctrl+Alt+K"})");
  app->take_hotkey_elsewhere(id_of("Ctrl+Alt+K"));
  start();
  EXPECT_EQ(call("shortcut_get").value.dump(), R"({"accelerator":null,"preferred":"Ctrl+Alt+K"})");
}

// The configured passwords shortcut and the registered one are separate: setting it saves the
// choice, and the hotkey exists only while passwords are available. The count of hotkeys, with the
// main one included, shows which state applies.
TEST_F(DesktopTest, ThePasswordsShortcutFollowsAvailability) {
  start();
  // Not available: saved, not registered.
  ASSERT_TRUE(call("passwords_shortcut_set", {{"accelerator", "Ctrl+Alt+P"}}).ok);
  EXPECT_EQ(app->hotkeys().size(), 1u);
  // The main combination is refused even while the passwords shortcut is not registered, so the
  // two cannot collide later.
  EXPECT_EQ(call("passwords_shortcut_set", {{"accelerator", "CommandOrControl+Shift+T"}}).value, "conflict");

  // Being available is enough to register the saved choice; the space may still be locked.
  ASSERT_TRUE(call("passwords_state", {{"available", true}, {"unlocked", false}}).ok);
  EXPECT_EQ(app->hotkeys().size(), 2u);
  EXPECT_EQ(passwords_shortcut_id(), id_of("Ctrl+Alt+P"));
  // The conflict check works in this direction too, against the passwords shortcut.
  EXPECT_EQ(call("shortcut_set", {{"accelerator", "Ctrl+Alt+P"}}).value, "conflict");

  // Null removes the shortcut. It is stored as an empty string, because a missing entry would
  // bring back the default at the next reading.
  ASSERT_TRUE(call("passwords_shortcut_set", {{"accelerator", nullptr}}).ok);
  EXPECT_EQ(app->hotkeys().size(), 1u);
  EXPECT_EQ(passwords_shortcut_id(), 0u);
  EXPECT_EQ(call("passwords_shortcut_get").value["preferred"], nullptr);
  EXPECT_NE(read_settings().find("\"passwordsShortcut\": \"\""), std::string::npos);

  ASSERT_TRUE(call("passwords_state", {{"available", true}, {"unlocked", true}}).ok);
  EXPECT_EQ(app->hotkeys().size(), 1u);  // none configured, nothing registered

  // Passwords are still available from the call above, so the new choice is registered at once.
  ASSERT_TRUE(call("passwords_shortcut_set", {{"accelerator", "Ctrl+Alt+O"}}).ok);
  EXPECT_EQ(passwords_shortcut_id(), id_of("Ctrl+Alt+O"));
  // Losing availability takes the hotkey away, and the id falls back to 0, the value for "not
  // registered".
  ASSERT_TRUE(call("passwords_state", {{"available", false}, {"unlocked", false}}).ok);
  EXPECT_EQ(app->hotkeys().size(), 1u);
  EXPECT_EQ(passwords_shortcut_id(), 0u);
}

TEST(QuickWindow, PlacementAndHeightFollowTheArithmetic) {
  // The window is 480 wide before scaling. At scale 1.5 that is 720, and (1920 - 720) / 2 gives
  // 600. The expected y is 18 % of the monitor height with the fraction dropped: 194.4 becomes
  // 194.
  EXPECT_EQ(quick_window_position({0, 0, 1920, 1080, 1.5}), (std::pair<int, int>{600, 194}));
  // The second monitor starts at x 1920, and (2560 - 480) / 2 adds 1040 to it.
  EXPECT_EQ(quick_window_position({1920, 0, 2560, 1440, 1.0}), (std::pair<int, int>{1920 + 1040, 259}));
  // A monitor narrower than the window gives a negative x, (400 - 480) / 2 = -40, and is not
  // clamped to its edge.
  EXPECT_EQ(quick_window_position({0, 0, 400, 300, 1.0}), (std::pair<int, int>{-40, 54}));  // toward zero
  // Heights are held between 120 and 640. Infinity and NaN give no height at all instead of a
  // clamped one.
  EXPECT_EQ(quick_window_height(50), 120);
  EXPECT_EQ(quick_window_height(900), 640);
  EXPECT_EQ(quick_window_height(300), 300);
  EXPECT_EQ(quick_window_height(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(quick_window_height(std::nan("")), std::nullopt);
}

// Goes through the shortcut's outcomes in turn: main window while locked, open, hide on a second
// press, and switch of space. The events are compared only near the end, as one list in their
// order.
TEST_F(DesktopTest, ShortcutsOpenTheQuickWindowOnlyForAnUnlockedSpace) {
  start();
  const auto main_id = id_of("CommandOrControl+Shift+T");
  app->window("main")->hide();
  app->press_hotkey(main_id);  // codes locked: the main window
  app->pump();
  EXPECT_TRUE(app->window("main")->is_visible());
  EXPECT_EQ(app->window("quick"), nullptr);

  ASSERT_TRUE(call("session_state", {{"unlocked", true}}).ok);
  // The same monitor as in the placement test, so the position must again be 600, 194.
  app->set_monitors(shell::Monitor{0, 0, 1920, 1080, 1.5}, std::nullopt);
  app->press_hotkey(main_id);
  app->press_hotkey(main_id, false);  // releases do nothing
  ASSERT_NE(quick(), nullptr);
  EXPECT_TRUE(quick()->is_visible());
  EXPECT_EQ(quick()->position, (std::pair<int, int>{600, 194}));
  EXPECT_EQ(app->created_windows().back().init_script,
            "window.__MORVALEN_QUICK_SPACE__ = 'codes'; window.__MORVALEN_QUICK_OPAQUE__ = true;");
  // A second press for the space already shown hides the window. It adds no event to the list
  // compared below.
  app->press_hotkey(main_id);
  EXPECT_FALSE(quick()->is_visible());

  // Passwords: locked asks the main window to unlock.
  ASSERT_TRUE(call("passwords_state", {{"available", true}, {"unlocked", false}}).ok);
  const auto pw = passwords_shortcut_id();
  ASSERT_NE(pw, 0u);
  app->press_hotkey(pw);
  // Two events are due by now: the first opening, and the request to the main window to unlock
  // passwords.
  app->pump_until([&] { return app->emitted().size() >= 2; });
  ASSERT_TRUE(call("passwords_state", {{"available", true}, {"unlocked", true}}).ok);
  app->press_hotkey(main_id);  // codes open...
  app->press_hotkey(pw);       // ...then switched to passwords in place
  EXPECT_TRUE(quick()->is_visible());
  EXPECT_EQ(current_quick_space(), QuickSpace::passwords);
  app->pump_until([&] { return app->emitted().size() >= 4; });
  std::vector<std::string> seen;
  for (const auto& e : app->emitted()) seen.push_back(e.label + " " + e.event + " " + std::string(e.payload.dump()));
  // The last two entries show the switch in place: the window is told of the new space by another
  // quick:opened, without being hidden between them.
  EXPECT_EQ(seen, (std::vector<std::string>{"quick quick:opened {\"space\":\"codes\"}", "main quick:unlock-passwords null",
                                             "quick quick:opened {\"space\":\"codes\"}",
                                             "quick quick:opened {\"space\":\"passwords\"}"}));

  // Locking a space hides the quick window only when it shows that space.
  ASSERT_TRUE(call("session_state", {{"unlocked", false}}).ok);
  // Codes are locked, but the window shows passwords and so stays open.
  EXPECT_TRUE(quick()->is_visible());
  ASSERT_TRUE(call("passwords_state", {{"available", true}, {"unlocked", false}}).ok);
  EXPECT_FALSE(quick()->is_visible());
}

TEST_F(DesktopTest, QuickCommandsResizeHideAndShowMain) {
  start();
  // The command opens the quick window without any space having been reported as unlocked, unlike
  // the shortcut.
  ASSERT_TRUE(call("quick_open", {{"space", "passwords"}}).ok);
  // Sent from the quick window itself. The height is clamped as in quick_window_height, 50 to 120
  // and 900 to 640, while the width stays 480.
  ASSERT_TRUE(call("quick_resize", {{"height", 50}}, "quick").ok);
  EXPECT_EQ(quick()->size, (std::pair<int, int>{480, 120}));
  ASSERT_TRUE(call("quick_resize", {{"height", 900}}, "quick").ok);
  EXPECT_EQ(quick()->size, (std::pair<int, int>{480, 640}));
  ASSERT_TRUE(call("quick_hide", Json::object(), "quick").ok);
  EXPECT_FALSE(quick()->is_visible());
}

TEST_F(DesktopTest, TheTrayOpensLocksAndQuits) {
  start();
  const auto tray = app->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "morvalen");
  EXPECT_EQ(tray->tooltip, "Morvalen");
  // The separator counts as an item, so three entries with text make four.
  ASSERT_EQ(tray->items.size(), 4u);
  EXPECT_EQ(tray->items[0].text, "Abrir Morvalen");
  EXPECT_EQ(tray->items[1].text, "Bloquear");
  EXPECT_TRUE(tray->items[2].separator);
  EXPECT_EQ(tray->items[3].text, "Salir");

  ASSERT_TRUE(call("quick_open", {{"space", "codes"}}).ok);
  app->tray_menu("lock");
  EXPECT_FALSE(quick()->is_visible());
  // The first event comes from opening the quick window, the second is the lock request.
  app->pump_until([&] { return app->emitted().size() >= 2; });
  EXPECT_EQ(app->emitted().back().event, "app:lock");
  EXPECT_EQ(app->emitted().back().payload, "manual");

  app->window("main")->hide();
  // Only the release of the left button brings the main window back; other icon events leave it
  // hidden.
  app->tray_icon(shell::TrayIconEvent::other);
  app->pump();
  EXPECT_FALSE(app->window("main")->is_visible());
  app->tray_icon(shell::TrayIconEvent::left_click_up);
  app->pump();
  EXPECT_TRUE(app->window("main")->is_visible());
}

}  // namespace
}  // namespace morvalen
