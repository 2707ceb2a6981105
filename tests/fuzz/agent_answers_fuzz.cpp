// The page's answers to a waiting SSH client, as its commands pass them, through to the
// reply the client gets. The first byte picks the answer: 0 an identity list (JSON), 1 a
// signature text, 2 no signature.
//   - A list reads only when every entry is {blob: Base64, title: text}; the client's
//     answer then holds at most 64 Ed25519 blobs of the list, in its order, each with a
//     title of at most 200 code points of well-formed UTF-8 without control characters.
//   - A signature is passed on only when it is 64 bytes; anything else is FAILURE.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "common/wiping_json.hpp"
#include "ssh_agent/agent_message.hpp"
#include "ssh_agent/page_answers.hpp"

namespace {

using namespace morvalen;
using namespace morvalen::ssh_agent;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_title(std::string_view title) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < title.size(); ++count) {
    const auto cp = next_utf8(title, pos);
    check(cp && *cp >= 32 && !(*cp >= 127 && *cp <= 159));
  }
  check(count <= kMaxTitle);
}

void list(std::string_view text) {
  const auto json = parse_wiping_json<WipingOrderedJson>(text);
  if (!json || !json->is_array()) return;
  const auto read = read_identities(*json);
  if (!read) return;
  check(read->size() == json->size());
  const IdentityList kept = filter_identities(*read);
  const Bytes reply = identities_answer(kept);

  WireReader reader(reply);
  check(reader.u8() == kIdentitiesAnswer);
  const auto count = reader.u32();
  check(count && *count == kept.size() && *count <= kMaxIdentities);
  std::size_t from = 0;  // the kept entries are the list's, in its order
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto blob = reader.string();
    const auto title = reader.string();
    check(blob && title && blob->size() <= kMaxKeyBlob && is_ed25519_blob(*blob));
    check_title(std::string_view(reinterpret_cast<const char*>(title->data()), title->size()));
    const auto at =
        std::find_if(read->begin() + static_cast<std::ptrdiff_t>(from), read->end(),
                     [&](const AgentIdentity& a) { return std::ranges::equal(a.blob, *blob); });
    check(at != read->end());
    from = static_cast<std::size_t>(at - read->begin()) + 1;
  }
  check(reader.at_end());
}

void signature(const std::optional<std::string>& text) {
  const auto answer = read_signature(text);
  if (!answer) return;
  const Bytes reply = signature_reply(*answer);
  if (!*answer || (*answer)->size() != kSignatureSize) {
    check(reply == agent_failure_reply());
    return;
  }
  WireReader reader(reply);
  check(reader.u8() == kSignResponse);
  const auto inner = reader.string();
  check(inner && reader.at_end());
  WireReader sig(*inner);
  const auto kind = sig.string();
  const auto bytes = sig.string();
  check(kind && bytes && sig.at_end() && std::ranges::equal(*bytes, **answer));
  check(std::string_view(reinterpret_cast<const char*>(kind->data()), kind->size()) ==
        "ssh-ed25519");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      list(rest);
      break;
    case 1:
      signature(std::string(rest));
      break;
    default:
      signature(std::nullopt);
  }
  return 0;
}
