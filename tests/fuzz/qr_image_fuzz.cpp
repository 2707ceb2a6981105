// A grabbed screen region through the QR decoder to the preview the capture page gets.
// The input is the image's width (two bytes, big-endian, 1 to 512), then its grey pixels
// row by row; a last row that is not whole is left out.
//   - A decoded text is well-formed UTF-8, and the image is left wiped.
//   - Its preview, when it has one, is JSON the page can be sent: the kind one of the two,
//     each label well-formed text of at most 80 characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/classify.hpp"
#include "capture/qr_decode.hpp"
#include "common/wiping_json.hpp"

namespace {

using namespace morvalen;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_label(const std::optional<std::string>& label) {
  if (!label) return;
  check(capture::utf8_replace_invalid(*label) == *label);
  std::size_t characters = 0;
  for (const unsigned char c : *label) characters += (c & 0xC0) != 0x80;
  check(characters <= capture::kLabelLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t width = 1 + ((static_cast<std::uint32_t>(data[0]) << 8 | data[1]) % 512);
  const std::uint32_t height = static_cast<std::uint32_t>((size - 2) / width);
  if (height == 0) return 0;
  std::vector<std::uint8_t> grey(data + 2, data + 2 + static_cast<std::size_t>(width) * height);
  const auto text = capture::decode_qr_grey(grey, width, height);
  check(std::all_of(grey.begin(), grey.end(), [](std::uint8_t b) { return b == 0; }));
  if (!text) return 0;
  check(capture::is_utf8(text->span()));
  const auto preview = capture::classify_capture_text(text->text());
  if (!preview) return 0;
  check(preview->kind == "otpauth" || preview->kind == "migration");
  check_label(preview->issuer);
  check_label(preview->account);
  WipingOrderedJson out = WipingOrderedJson::object();
  out["kind"] = preview->kind;
  out["issuer"] =
      preview->issuer ? WipingOrderedJson(*preview->issuer) : WipingOrderedJson(nullptr);
  out["account"] =
      preview->account ? WipingOrderedJson(*preview->account) : WipingOrderedJson(nullptr);
  (void)out.dump();  // throws on text that is not UTF-8
  return 0;
}
