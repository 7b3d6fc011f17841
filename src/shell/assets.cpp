#include "shell/assets.hpp"

#include "utils/text.hpp"

#include <brotli/decode.h>

#include <memory>

namespace vellumark::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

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
  unsigned char buffer[65536];
  for (;;) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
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
  if (!raw.empty() && raw.back() == '/')
    raw.remove_suffix(1);
  std::string path = utils::lossy_utf8(percent_decode(raw));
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
    return ServedAsset{candidate, content_type_for(candidate), std::move(*bytes)};
  }
  return std::nullopt;
}

} // namespace vellumark::shell
