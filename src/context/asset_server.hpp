#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"

namespace morvalen {

struct ServedAsset {
  std::string path;  // the asset that answered
  std::string content_type;
  std::vector<std::uint8_t> body;
  bool is_html = false;
};

// Finds the asset for a request path with the fallbacks (exact, ".html",
// "/index.html", then the page shell) and decompresses it. nullopt only when the
// table has no page shell or an asset does not decompress.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

std::string content_type_for(std::string_view path);

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> packed);

}  // namespace morvalen
