#include "ssh_agent/page_answers.hpp"

#include "common/base64.hpp"

namespace morvalen::ssh_agent {

// {blob: padded standard Base64, title: text} each; one bad entry refuses the list.
std::optional<IdentityList> read_identities(const WipingOrderedJson& list) {
  IdentityList identities;
  for (const auto& entry : list) {
    if (!entry.is_object()) return std::nullopt;
    const auto blob = entry.find("blob");
    const auto title = entry.find("title");
    if (blob == entry.end() || !blob->is_string() || title == entry.end() || !title->is_string()) {
      return std::nullopt;
    }
    auto bytes =
        base64_decode(blob->get_ref<const WipingOrderedJson::string_t&>(), Base64Form::standard);
    if (!bytes) return std::nullopt;
    identities.push_back(
        {std::move(*bytes), clean_title(title->get_ref<const WipingOrderedJson::string_t&>())});
  }
  return identities;
}

// Padded standard Base64, or null when the page would not sign; nullopt when unreadable.
std::optional<SignatureAnswer> read_signature(const std::optional<std::string>& text) {
  if (!text) return SignatureAnswer{};
  auto bytes = base64_decode(*text, Base64Form::standard);
  if (!bytes) return std::nullopt;
  return SignatureAnswer{std::move(*bytes)};
}

}  // namespace morvalen::ssh_agent
