/*
 * Turns a request path into a decompressed front-end file with its media type. serve_asset
 * normalises the path, tries a chain of table lookups, unpacks the first hit and labels it by the
 * asset's own path, not the requested one. Nothing is cached or shared, so each call decompresses
 * afresh and returns bytes the caller owns.
 */
#include "context/asset_server.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace morvalen {
namespace {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  for (const auto& asset : table.assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, while
  // "/app.min.js" gives "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/vnd.microsoft.icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  const auto ext = extension_of(path);
  // The match is case-sensitive, so "PNG" ends up as application/octet-stream, as does a path
  // without an extension.
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> chunk{};
  const std::uint8_t* next_in = packed.data();
  std::size_t avail_in = packed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round hands over at most 65536 bytes, so 150000 bytes take at least three. Truncated
  // input ends the loop too, with a result that asks for more input, which the check below
  // refuses.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream also count as failure.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  const EmbeddedAsset* asset = find_asset(table, path);
  if (!asset) asset = find_asset(table, path + ".html");
  // One trailing slash is dropped first, so "/docs/" and "/docs" both try "/docs/index.html".
  if (!asset) asset = find_asset(table, (path.back() == '/' ? path.substr(0, path.size() - 1) : path) + "/index.html");
  if (!asset) asset = find_asset(table, "/index.html");
  if (!asset) return std::nullopt;
  auto body = brotli_decode(asset->brotli);
  if (!body) return std::nullopt;
  ServedAsset served;
  served.path = std::string(asset->path);
  served.content_type = content_type_for(asset->path);
  served.body = std::move(*body);
  served.is_html = served.content_type == "text/html";
  return served;
}

}  // namespace morvalen
