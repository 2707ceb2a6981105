#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvalen {

// One built front-end file, kept brotli-compressed in the executable.
struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> brotli;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // One CSP hash source ("'sha256-…'") per ".js" asset.
  std::span<const std::string_view> script_hashes;
};

// The tables generated at build time: the built front end, and the icons.
AssetTable embedded_asset_table();
AssetTable embedded_icon_table();

}  // namespace morvalen
