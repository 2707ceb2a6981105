#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvalen {

// A URL parsed the way browsers parse it (the WHATWG rules this program needs:
// stripping, lower-case schemes, special-scheme slashes and backslashes, user info,
// ASCII hosts, ports), without a base URL.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // present when the URL has an authority
  std::optional<std::uint16_t> port;
  std::string path;  // opaque path for non-special schemes without authority
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string href() const;
};

std::optional<Url> parse_url(std::string_view input);

// Wipes and empties every text of url: a link may carry a secret.
void wipe(Url& url);

// application/x-www-form-urlencoded pairs, "+" as a blank and percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

std::string percent_decode(std::string_view text);

}  // namespace morvalen
