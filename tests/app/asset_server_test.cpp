/*
 * Checks how request paths are mapped to embedded, Brotli-compressed assets and that the body
 * comes back decompressed. The fixture packs five small files into a table, which the tests look
 * up through serve_asset.
 */
#include "context/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen {
namespace {

// Compresses into a buffer of the largest possible size; the encoder then sets size to the bytes
// really written, and the rest is cut off.
std::vector<std::uint8_t> pack(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

class AssetServerTest : public ::testing::Test {
 protected:
  std::vector<std::vector<std::uint8_t>> blobs = {pack("<!doctype html>shell"), pack("console.log(1)"),
                                                  pack("<svg/>"), pack("about page"), pack("docs index")};
  // Must stay between blobs and table, as members are initialised in the order they are declared.
  std::vector<EmbeddedAsset> assets = {
      {"/index.html", blobs[0]}, {"/assets/index-abc.js", blobs[1]}, {"/icon.svg", blobs[2]},
      {"/about.html", blobs[3]}, {"/docs/index.html", blobs[4]}};
  AssetTable table{assets, {}};
};

TEST_F(AssetServerTest, LooksUpWithTheFallbacksInOrder) {
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  // An exact path wins, then the path with .html, then index.html inside it, and last the page
  // shell. A missing script therefore gets the shell as text/html, not an error.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
  const auto js = serve_asset(table, "/assets/index-abc.js");
  EXPECT_EQ(std::string(js->body.begin(), js->body.end()), "console.log(1)");
}

TEST_F(AssetServerTest, WithoutAPageShellThereIsNoAnswer) {
  // Takes out /index.html, the last fallback, so an unknown path has nothing left to fall to.
  assets.erase(assets.begin());
  table = AssetTable{assets, {}};
  EXPECT_FALSE(serve_asset(table, "/missing").has_value());
}

TEST(AssetServer, RefusesDamagedCompressedBytes) {
  const std::uint8_t junk[] = {0xff, 0x00, 0x12, 0x34};
  EXPECT_FALSE(brotli_decode(junk).has_value());
}

}  // namespace
}  // namespace morvalen
