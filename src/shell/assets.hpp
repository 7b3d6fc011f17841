#pragma once
// The web interface compiled into the program: a table of files keyed by URL path, each stored
// as a complete Brotli stream, and the rule by which a request path finds its file.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumark::shell {

struct EmbeddedAsset {
  std::string_view key;                  // "/index.html", "/assets/..."
  std::span<const unsigned char> stored; // Brotli stream
};

// The table generated from the built interface at build time.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string bytes;
};

// Finds the asset for a request path: the path itself, then path + ".html", path +
// "/index.html" and finally the entry document; a stream that does not decode counts as
// missing. Nothing when not even the entry document is there.
std::optional<ServedAsset> lookup_asset(std::span<const EmbeddedAsset> table,
                                        std::string_view request_path);

std::optional<std::string> brotli_decode(std::span<const unsigned char> stored);
std::string content_type_for(std::string_view key);

} // namespace vellumark::shell
