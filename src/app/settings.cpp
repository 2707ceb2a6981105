/*
 * Reads and writes the two shortcut preferences as a small JSON file in the user's configuration
 * folder. Loading never reports an error: whatever cannot be read or understood gives empty
 * settings, which the preferred_ functions turn into the defaults. Saving reports a status and
 * replaces the whole file, so callers load the settings, change one field and save them again to
 * keep the other.
 */
#include "app/settings.hpp"

#include <cstdlib>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/posix_file.hpp"
#include "context/app_context.hpp"

namespace morvalen {
namespace {

using nlohmann::json;

// Far above what this program writes; anything bigger is not its settings file.
constexpr std::size_t kLargestSettingsFile = 64 * 1024;

bool text_or_null(const json& v) { return v.is_string() || v.is_null(); }

std::optional<std::string> as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
  std::filesystem::path base;
  // A relative or empty value is passed over and HOME is tried next. With HOME=/home/u the base is
  // /home/u/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / std::string(kAppIdentifier) / "settings.json";
}

Settings parse_settings(std::string_view text) {
  // Each key may appear once; the parser callback sees every key of the top object.
  bool duplicate = false;
  std::set<std::string> seen;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is the top object, so repeated names in nested objects do not count. The parser
    // would otherwise quietly settle on one value. A repeated unknown key also rejects the file.
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return {};
  Settings s;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (key != "shortcut" && key != "passwordsShortcut") continue;  // unknown keys are ignored
      // One value of the wrong type discards both settings, even if the other was already read.
      if (!text_or_null(value)) return {};
      (key == "shortcut" ? s.shortcut : s.passwords_shortcut) = as_text(value);
    }
    return s;
  }
  // The two values are also accepted by position, main shortcut first: ["A", null] sets only the
  // main one.
  if (doc.is_array() && doc.size() == 2 && text_or_null(doc[0]) && text_or_null(doc[1])) {
    return {as_text(doc[0]), as_text(doc[1])};
  }
  return {};
}

Settings load_settings() {
  const auto path = settings_path();
  if (!path) return {};
  // A FIFO, a link or a folder in its place reads as no file, without waiting.
  int error = 0;
  Fd fd = open_regular(*path, O_RDONLY, error);
  if (fd.get() < 0) return {};
  std::vector<std::uint8_t> bytes;
  if (read_all(fd.get(), kLargestSettingsFile, bytes) != 0) return {};
  return parse_settings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string serialize_settings(const Settings& settings) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The main shortcut is written even when unset, as null. The passwords key is left out when
  // unset, because "" is a choice of its own and must stay distinct after reloading.
  doc["shortcut"] = settings.shortcut ? nlohmann::ordered_json(*settings.shortcut) : nullptr;
  if (settings.passwords_shortcut) doc["passwordsShortcut"] = *settings.passwords_shortcut;
  return doc.dump(2);
}

Status save_settings(const Settings& settings) {
  const auto path = settings_path();
  if (!path) return to_status(ErrorCode::io);
  std::string text;
  try {
    text = serialize_settings(settings);
  } catch (...) {
    // dump throws on invalid UTF-8; caught here, it becomes a status and the existing file is
    // untouched.
    return to_status(ErrorCode::failed);  // e.g. a text that is not UTF-8
  }
  std::error_code ec;
  // The folder may not exist on a first save; one that is already there is no error.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return to_status(ErrorCode::io);
  // Written beside and renamed, so a crash never leaves half a file.
  const auto tmp = std::filesystem::path(path->string() + ".tmp");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (replace_file(*path, tmp, std::span(bytes, text.size()), 0644) != 0) return to_status(ErrorCode::io);
  return kStatusOk;
}

std::string preferred_main_shortcut(const Settings& settings) {
  return settings.shortcut.value_or(kDefaultMainShortcut);
}

// Three cases: unset gives the default, "" gives no shortcut, and any other text is returned as it
// is.
std::optional<std::string> preferred_passwords_shortcut(const Settings& settings) {
  if (!settings.passwords_shortcut) return std::string(kDefaultPasswordsShortcut);
  if (settings.passwords_shortcut->empty()) return std::nullopt;
  return settings.passwords_shortcut;
}

}  // namespace morvalen
