/*
 * Decides from the command line whether the program runs in host mode, by recognising either a
 * Chromium origin in args[1] or a path ending in .json followed by the Firefox extension id.
 */
#include "app/mode_choice.hpp"

#include <algorithm>

namespace morvalen {
namespace {

constexpr std::string_view kChromePrefix = "chrome-extension://";

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // The range leaves out space (0x20) and DEL (0x7F).
    return b >= 0x21 && b <= 0x7E;
  });
}

bool ends_in_json(std::string_view text) {
  // Guards the subtraction below, which would wrap around for shorter text.
  if (text.size() < 5) return false;
  std::string tail(text.substr(text.size() - 5));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return tail == ".json";
}

}  // namespace

std::optional<std::string> choose_host_origin(std::span<const std::string> args,
                                              std::string_view firefox_extension_id) {
  if (args.size() < 2) return std::nullopt;
  const std::string& a1 = args[1];
  if (a1.starts_with(kChromePrefix)) {
    // A failing Chromium origin is not tried against the Firefox rule.
    if (a1.size() <= 64 && printable_ascii(a1)) return a1;
    return std::nullopt;
  }
  if (args.size() < 3) return std::nullopt;
  const std::string& a2 = args[2];
  // The id must match exactly, case included, while the path may end in ".JSON" as well.
  if (ends_in_json(a1) && a2 == firefox_extension_id) return a2;
  return std::nullopt;
}

}  // namespace morvalen
