/*
 * Turns the manifest text into a Release for this platform, using read_text for the top-level
 * fields and then for the platform's entry. Bad input gives nullopt, never a partly filled
 * Release.
 */
#include "app/updater/release_manifest.hpp"

#include <nlohmann/json.hpp>

namespace morvalen::updater {
namespace {

using Json = nlohmann::json;

bool read_text(const Json& object, const char* key, std::string& out, bool required) {
  const auto it = object.find(key);
  // Null counts as absent: "notes": null leaves the text empty, while "version": null refuses the
  // manifest. A value of another type is refused even for an optional key.
  if (it == object.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Release> parse_release_manifest(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which is_object() refuses.
  const Json doc = Json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  Release r;
  if (!read_text(doc, "version", r.version, true) || !read_text(doc, "notes", r.notes, false) ||
      !read_text(doc, "pub_date", r.date, false)) {
    return std::nullopt;
  }
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::nullopt;
  const auto entry = platforms->find(std::string(kUpdatePlatform));
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  if (!read_text(*entry, "url", r.url, true) ||
      !read_text(*entry, "signature", r.signature, true)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace morvalen::updater
