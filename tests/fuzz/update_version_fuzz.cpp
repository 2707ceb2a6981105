// The version check of an offered update. The input is the offered version's text, a
// newline, then a signature's trusted comment.
//   - A version reads only in its one canonical form: it prints back to the same text, and
//     two texts that read are the same release exactly when they are the same text.
//   - The comment's "version:" fields pass only when each names the offered version.
//   - The updater's UTF-8 check agrees with the one the rest of the program decodes with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "app/updater/package_signature.hpp"
#include "app/updater/version_differs.hpp"
#include "common/utf8.hpp"
#include "context/semver.hpp"

namespace {

using namespace morvalen;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string print(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

bool fields_name(std::string_view comment, std::string_view version, bool required) {
  bool named = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= comment.size(); ++i) {
    if (i < comment.size() && comment[i] != '\t') continue;
    const std::string_view field = comment.substr(from, i - from);
    if (field.size() >= 8 && field.substr(0, 8) == "version:") {
      if (field.substr(8) != version) return false;
      named = true;
    }
    from = i + 1;
  }
  return named || !required;
}

bool decodes(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!next_utf8(text, pos)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view version = input.substr(0, newline);
  const std::string_view comment =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  static const std::string kRunning = "0.1.69";
  const auto running = parse_semver(kRunning);
  check(running && print(*running) == kRunning);
  if (const auto offered = parse_semver(version)) {
    check(print(*offered) == version);
    check(!updater::version_differs(*offered, *offered));
    check(updater::version_differs(*running, *offered) == (version != kRunning));
  }

  for (const bool required : {false, true}) {
    const updater::SignatureRules rules{"", version, required};
    check(updater::version_field_matches(comment, rules) ==
          fields_name(comment, version, required));
  }
  check(updater::is_utf8(std::span(data, size)) == decodes(input));
  return 0;
}
