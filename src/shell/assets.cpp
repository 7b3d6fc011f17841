/*
 * Answers a request path with the decoded bytes and content type of an embedded file. lookup_asset
 * turns the path into a table key, tries a fixed list of candidates and decodes the first one
 * present, moving on when decoding fails. No decoded result is kept, so each request decodes its
 * file again.
 */
#include "shell/assets.hpp"

#include "utils/percent_decode.hpp"
#include "utils/text.hpp"

#include <brotli/decode.h>

#include <memory>

namespace vellumark::shell {

namespace {

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view key) {
  for (const auto& asset : table) {
    if (asset.key == key)
      return &asset;
  }
  return nullptr;
}

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

} // namespace

std::optional<std::string> brotli_decode(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state)
    return std::nullopt;
  std::string out;
  const uint8_t* next_in = stored.data();
  size_t avail_in = stored.size();
  // Output is drained in rounds of 64 KiB, so a 100,000-byte file needs at least two. The decoder
  // advances `next_in` and `avail_in` itself; only the output side is reset.
  unsigned char buffer[65536];
  for (;;) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    // Comes before the result is checked, because the last round, too, can leave bytes in the
    // buffer.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0)
        return std::nullopt; // bytes after the end of the stream
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    return std::nullopt; // an error, or a stream that ends early
  }
}

std::string content_type_for(std::string_view key) {
  const auto dot = key.rfind('.');
  // Takes the text after the last dot, wherever it stands: "/a/App.JS" gives "js", while
  // "/v1.2/file" gives "2/file" and ends at the generic type.
  const std::string ext =
      dot == std::string_view::npos ? std::string() : utils::ascii_lower(key.substr(dot + 1));
  if (ext == "html" || ext == "htm")
    return "text/html";
  if (ext == "js" || ext == "mjs")
    return "text/javascript";
  if (ext == "css")
    return "text/css";
  if (ext == "png")
    return "image/png";
  if (ext == "svg")
    return "image/svg+xml";
  if (ext == "json")
    return "application/json";
  if (ext == "ico")
    return "image/x-icon";
  if (ext == "woff2")
    return "font/woff2";
  if (ext == "woff")
    return "font/woff";
  if (ext == "jpg" || ext == "jpeg")
    return "image/jpeg";
  if (ext == "webp")
    return "image/webp";
  if (ext == "txt")
    return "text/plain";
  return "application/octet-stream";
}

std::optional<ServedAsset> lookup_asset(std::span<const EmbeddedAsset> table,
                                        std::string_view request_path) {
  std::string_view raw = request_path;
  // One slash goes before decoding, so a percent-encoded one at the end stays. "/" becomes empty
  // and then "index.html"; "/docs/" ends as the key "/docs".
  if (!raw.empty() && raw.back() == '/')
    raw.remove_suffix(1);
  std::string path = utils::lossy_utf8(utils::percent_decode_bytes(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = path.starts_with('/') ? path : "/" + path;
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    const EmbeddedAsset* asset = find(table, candidate);
    if (asset == nullptr)
      continue;
    auto bytes = brotli_decode(asset->stored);
    if (!bytes)
      continue;
    // Key and type come from the candidate found, not from the request: "/about" served from
    // "/about.html" is text/html, and so is an unknown path that falls back to the entry document.
    return ServedAsset{candidate, content_type_for(candidate), std::move(*bytes)};
  }
  return std::nullopt;
}

} // namespace vellumark::shell
