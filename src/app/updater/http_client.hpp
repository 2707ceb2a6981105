#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvalen::updater {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::size_t max_body = 0;          // a longer body fails the request
  bool https_only = true;            // also for every redirect
};

struct HttpReply {
  bool received = false;  // false: no complete reply (network, protocol, size); see error
  long status = 0;
  std::vector<std::uint8_t> body;
  std::string error;
};

// A blocking GET through libcurl; run it on the blocking pool.
HttpReply http_get(const HttpRequest& request);

}  // namespace morvalen::updater
