// Feeds arbitrary client bytes through the agent's framing and message parser, as
// a connection would, and round-trips what parses.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

#include "ssh_agent/agent_message.hpp"
#include "ssh_agent/fingerprint.hpp"
#include "ssh_agent/identity.hpp"

using namespace morvalen::ssh_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  while (input.size() >= 4) {
    const auto length = frame_length(std::span<const std::uint8_t, 4>(input.data(), 4));
    if (!length || input.size() - 4 < *length) break;
    const ByteView message = input.subspan(4, *length);
    input = input.subspan(4 + *length);
    const auto request = parse_agent_request(message);
    if (const auto* sign = std::get_if<SignRequest>(&request)) {
      if (!is_ed25519_blob(sign->blob)) __builtin_trap();
      const auto fingerprint = key_fingerprint(sign->blob);
      const auto listed = filter_identities(
          {{Bytes(sign->blob.begin(), sign->blob.end()),
            clean_title(std::string_view(reinterpret_cast<const char*>(sign->data.data()),
                                         sign->data.size()))}});
      if (listed.size() != 1) __builtin_trap();
      const auto answer = identities_answer(listed);
      if (!std::holds_alternative<Unsupported>(parse_agent_request(answer))) __builtin_trap();
      (void)fingerprint;
    }
  }
  // Titles from any bytes stay within their limit and never carry a control byte.
  const auto title = clean_title(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char c : title) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) __builtin_trap();
  }
  return 0;
}
