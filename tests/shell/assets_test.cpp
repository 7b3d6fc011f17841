/*
 * Checks how a request path is turned into an embedded, brotli-compressed file and its content
 * type. The brotli helper compresses known texts, the fixture lists them by path in a small table,
 * and lookup_asset must return the expected key and the original bytes. Paths that match nothing
 * fall back to the entry document, so a result alone doesn't prove a match and the tests compare
 * keys as well. The last test runs the same lookup on the table built into the program.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::shell {
namespace {

std::vector<unsigned char> brotli(const std::string& data) {
  // The encoder takes size as the room available and sets it to the bytes written, so the buffer
  // starts at the upper bound and is cut afterwards.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

// A small table like the generated one, with one stream that does not decode.
class AssetLookupTest : public ::testing::Test {
protected:
  // The length 8 is given for the signature alone; the filler and the ending are added to it.
  // Binary content shows that decoding returns bytes unchanged.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x07') + "IEND";
  std::vector<unsigned char> index = brotli("<!doctype html><div id=\"root\"></div>");
  std::vector<unsigned char> css = brotli("body{margin:0}");
  std::vector<unsigned char> image = brotli(png);
  std::vector<unsigned char> about = brotli("<p>about</p>");
  std::vector<unsigned char> docs = brotli("<p>docs</p>");
  std::vector<unsigned char> corrupt = {0x1b, 0x03, 0x00, 0xff, 0xff};
  // Members are initialised in the order they are declared, so the table has to stay below the
  // streams it lists.
  std::vector<EmbeddedAsset> table = {
      {"/index.html", index},  {"/assets/index-Bn8U.css", css}, {"/assets/128x128-Du4Z.png", image},
      {"/about.html", about},  {"/docs/index.html", docs},      {"/broken", corrupt},
      {"/broken.html", about},
  };
};

TEST_F(AssetLookupTest, RequestPathsFindTheirAsset) {
  struct Case {
    const char* path;
    const char* key;
  };
  // Besides exact keys, these cover an escaped slash in either letter case, a trailing slash, and
  // names completed with ".html" or "/index.html". "/docs" has no entry of its own and gives
  // "/docs/index.html"; an unknown script path still gives the entry document.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-Bn8U.css", "/assets/index-Bn8U.css"},
      {"/assets/index-Bn8U.css/", "/assets/index-Bn8U.css"},
      {"/assets%2Findex-Bn8U.css", "/assets/index-Bn8U.css"},
      {"/assets%2findex%2DBn8U.css", "/assets/index-Bn8U.css"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/no/such/file.js", "/index.html"},
      {"/projects/123", "/index.html"},
      {"/broken", "/broken.html"}, // a stream that does not decode counts as missing
      {"/%FF%FE", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = lookup_asset(table, c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->key, c.key);
  }
}

TEST_F(AssetLookupTest, ServesDecodedBytesWithTheirContentType) {
  auto image_asset = lookup_asset(table, "/assets/128x128-Du4Z.png");
  ASSERT_TRUE(image_asset.has_value());
  EXPECT_EQ(image_asset->bytes, png);
  EXPECT_EQ(image_asset->content_type, "image/png");
  EXPECT_EQ(lookup_asset(table, "/")->content_type, "text/html");
  EXPECT_EQ(lookup_asset(table, "/assets/index-Bn8U.css")->content_type, "text/css");
  EXPECT_EQ(content_type_for("/assets/index-DYXC.js"), "text/javascript");
}

// With an entry document that doesn't decode there is nothing to fall back to, yet an exact match
// is still served.
TEST_F(AssetLookupTest, NothingIsServedWithoutAnEntryDocument) {
  const std::vector<EmbeddedAsset> without_index = {{"/assets/index-Bn8U.css", css},
                                                    {"/index.html", corrupt}};
  EXPECT_FALSE(lookup_asset(without_index, "/").has_value());
  EXPECT_FALSE(lookup_asset(without_index, "/missing").has_value());
  EXPECT_TRUE(lookup_asset(without_index, "/assets/index-Bn8U.css").has_value());
}

TEST(BrotliTest, TruncatedOrTrailingBytesDoNotDecode) {
  // 5000 letters and the 4 of "tail" make the 5004 bytes expected below.
  auto stream = brotli(std::string(5000, 'a') + "tail");
  std::vector<unsigned char> truncated(stream.begin(), stream.end() - 2);
  EXPECT_FALSE(brotli_decode(truncated).has_value());
  std::vector<unsigned char> trailing = stream;
  // One byte after a complete stream is enough to refuse it, even though everything before it
  // decodes.
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing).has_value());
  EXPECT_EQ(brotli_decode(stream)->size(), 5004u);
}

TEST(EmbeddedAssetsTest, TheBuiltInterfaceIsEmbedded) {
  auto entry = lookup_asset(embedded_assets(), "/");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->key, "/index.html");
  EXPECT_NE(entry->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  // Every script and style sheet the entry document names is in the table.
  std::size_t at = 0;
  // Counted so that a page naming no assets fails instead of passing with an empty loop.
  int referenced = 0;
  while ((at = entry->bytes.find("/assets/", at)) != std::string::npos) {
    const auto end = entry->bytes.find('"', at);
    const std::string key = entry->bytes.substr(at, end - at);
    auto asset = lookup_asset(embedded_assets(), key);
    ASSERT_TRUE(asset.has_value()) << key;
    // A missing file would come back as the entry document, so only the key shows that the asset
    // itself was found.
    EXPECT_EQ(asset->key, key);
    ++referenced;
    at = end;
  }
  EXPECT_GT(referenced, 0);
}

} // namespace
} // namespace vellumark::shell
