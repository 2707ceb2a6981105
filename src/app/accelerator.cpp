/*
 * Turns shortcut texts such as "Ctrl+Shift+T" into modifier bits, a canonical key name and a
 * numeric id, and respells desktop trigger texts and key names. parse_accelerator cuts the text at
 * "+" and offers each token first to parse_modifier, then to parse_key. accelerator_from_trigger
 * rewrites foreign spellings, sends the joined text through that same parser and builds its answer
 * from the parsed hotkey, so both entry points accept one grammar. The kNamed table serves parsing
 * by canonical name or alias, and keysym_name in the other direction.
 */
#include "app/accelerator.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace morvalen {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale and bytes of UTF-8
// sequences pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The position of an entry in the table is part of its key's id, so inserting or reordering
// entries changes ids. Unused alias slots are empty views that would equal an empty token;
// parse_accelerator refuses empty tokens before they get to parse_key.
struct KeyName {
  std::string_view canonical;
  std::string_view keysym;
  std::array<std::string_view, 3> aliases;  // lower case, besides the canonical name
};

// Named keys beyond letters, digits and F1..F24.
constexpr KeyName kNamed[] = {
    {"Space", "space", {}},
    {"Enter", "Return", {"return"}},
    {"Tab", "Tab", {}},
    {"Backspace", "BackSpace", {}},
    {"Delete", "Delete", {"del"}},
    {"Insert", "Insert", {}},
    {"Home", "Home", {}},
    {"End", "End", {}},
    {"PageUp", "Prior", {}},
    {"PageDown", "Next", {}},
    {"Up", "Up", {"arrowup"}},
    {"Down", "Down", {"arrowdown"}},
    {"Left", "Left", {"arrowleft"}},
    {"Right", "Right", {"arrowright"}},
    {"Escape", "Escape", {"esc"}},
    {"Plus", "plus", {"+"}},
    {"Minus", "minus", {"-"}},
    {"Equal", "equal", {"="}},
    {"Comma", "comma", {","}},
    {"Period", "period", {"."}},
    {"Slash", "slash", {"/"}},
    {"Semicolon", "semicolon", {";"}},
    {"Quote", "apostrophe", {"'"}},
    {"BracketLeft", "bracketleft", {"["}},
    {"BracketRight", "bracketright", {"]"}},
    {"Backslash", "backslash", {"\\"}},
    {"Backquote", "grave", {"`"}},
};

// A stable index per key, so the id does not depend on how the key was written.
std::optional<std::pair<std::uint32_t, std::string>> parse_key(std::string_view token) {
  const std::string t = lower(token);
  // Each kind of key has its own id range: letters 1 to 26, digits 30 to 39, F keys 41 to 64,
  // numpad 70 to 79, named keys from 100. "t" gives 1 + 19 = 20 and the name "T".
  if (t.size() == 1 && t[0] >= 'a' && t[0] <= 'z') return {{1u + (t[0] - 'a'), std::string(1, t[0] - 'a' + 'A')}};
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return {{30u + (t[0] - '0'), t}};
  // A lone "f" was already taken as a letter. "f12" builds n = 1, then 12, and gets id 52; "f0",
  // "f05" and "f25" are refused, so an F key has one spelling apart from case.
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      n = n * 10 + (t[i] - '0');
    }
    if (n >= 1 && n <= 24 && t[1] != '0') return {{40u + n, "F" + std::to_string(n)}};
    return std::nullopt;
  }
  if (t.size() == 7 && t.starts_with("numpad") && t[6] >= '0' && t[6] <= '9') {
    return {{70u + (t[6] - '0'), "Numpad" + std::string(1, t[6])}};
  }
  for (std::size_t i = 0; i < std::size(kNamed); ++i) {
    const auto& k = kNamed[i];
    // "Return" matches the alias of entry 1 and becomes "Enter" with id 101, the same as writing
    // "Enter".
    if (t == lower(k.canonical) ||
        std::find(k.aliases.begin(), k.aliases.end(), t) != k.aliases.end()) {
      return {{100u + static_cast<std::uint32_t>(i), std::string(k.canonical)}};
    }
  }
  return std::nullopt;
}

// The command-or-control spellings mean Control here, while "command" or "cmd" alone means Super.
std::optional<std::uint32_t> parse_modifier(std::string_view token) {
  const std::string t = lower(token);
  if (t == "commandorcontrol" || t == "cmdorctrl" || t == "commandorctrl" || t == "cmdorcontrol" ||
      t == "control" || t == "ctrl") {
    return shell::kHotkeyControl;
  }
  if (t == "shift") return shell::kHotkeyShift;
  if (t == "alt" || t == "option") return shell::kHotkeyAlt;
  if (t == "super" || t == "meta" || t == "command" || t == "cmd") return shell::kHotkeySuper;
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // A "+" right after a separator is the Plus key ("Ctrl++").
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the end to push the last token. For "Ctrl++" the cut at 4 sets
    // start to 5, the "+" at 5 is not beyond start and stays, and the end pushes "+" as a token.
    // "Ctrl+" leaves an empty last token, which is refused below.
    if (i == text.size() || (text[i] == '+' && i > start)) {
      tokens.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::uint32_t modifiers = 0;
  std::optional<std::pair<std::uint32_t, std::string>> key;
  for (const auto token : tokens) {
    if (token.empty()) return std::nullopt;
    if (const auto m = parse_modifier(token)) {
      // Modifiers may repeat or follow the key: "T+Ctrl+Ctrl" gives the same id as "Ctrl+T".
      modifiers |= *m;
      continue;
    }
    if (key) return std::nullopt;  // one key only
    key = parse_key(token);
    if (!key) return std::nullopt;
  }
  if (!key || modifiers == 0) return std::nullopt;
  Accelerator a;
  a.hotkey.modifiers = modifiers;
  a.hotkey.key = key->second;
  // Modifiers sit above bit 16 and the key index below it, so key indexes must stay under 65536
  // for ids to remain distinct.
  a.hotkey.id = (modifiers << 16) | key->first;
  a.text = std::string(text);
  return a;
}

std::string keysym_name(std::string_view key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, key[0] - 'A' + 'a');
  if (key.size() == 1) return std::string(key);
  // No named key may begin with "F", or this test would return it before its keysym is looked up.
  if (key.starts_with("F")) return std::string(key);
  if (key.starts_with("Numpad")) return "KP_" + std::string(key.substr(6));
  for (const auto& k : kNamed) {
    if (k.canonical == key) return std::string(k.keysym);
  }
  return std::string(key);
}

}  // namespace morvalen

namespace morvalen {

std::optional<std::string> accelerator_from_trigger(std::string_view trigger) {
  // Names of the desktops' shortcut texts ("CTRL+SHIFT+t", "Ctrl+Shift+T", "Meta+PgUp") that
  // the accelerator grammar spells otherwise.
  static const std::pair<std::string_view, std::string_view> kSpelling[] = {
      {"logo", "Super"}, {"prior", "PageUp"}, {"pgup", "PageUp"}, {"next", "PageDown"}, {"pgdown", "PageDown"},
      {"apostrophe", "Quote"}, {"grave", "Backquote"}, {"ins", "Insert"}};
  if (trigger.empty() || trigger.size() > 64) return std::nullopt;
  std::string text;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= trigger.size(); ++i) {
    // The same cutting rule as in parse_accelerator; the two must agree because the rejoined text
    // is cut again there.
    if (i < trigger.size() && !(trigger[i] == '+' && i > start)) continue;
    std::string token = lower(trigger.substr(start, i - start));
    start = i + 1;
    for (const auto& [from, to] : kSpelling) {
      // Replacements contain capitals while the table's left side is lower case, so one
      // replacement cannot trigger another.
      if (token == from) token = std::string(to);
    }
    if (token.size() == 4 && token.starts_with("kp_") && token[3] >= '0' && token[3] <= '9') token = "numpad" + token.substr(3);
    text += (text.empty() ? "" : "+") + token;
  }
  // Respelling can lengthen the text ("pgup" to "PageUp"), and the 64-byte limit applies again to
  // the result.
  const auto parsed = parse_accelerator(text);
  if (!parsed) return std::nullopt;
  std::string out;
  // This list fixes the output order: "shift+ctrl+t" comes out as "Control+Shift+T".
  for (const auto& [bit, name] : {std::pair{shell::kHotkeyControl, "Control"}, std::pair{shell::kHotkeySuper, "Super"},
                                  std::pair{shell::kHotkeyAlt, "Alt"}, std::pair{shell::kHotkeyShift, "Shift"}}) {
    if (parsed->hotkey.modifiers & bit) out += std::string(name) + "+";
  }
  return out + parsed->hotkey.key;
}

}  // namespace morvalen
