#pragma once
// What the book sources share: the home folder they look in, the fingerprint of a file by its
// path, time and size, and the status reply of a library detection.

#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::sources {

using KnowledgeReply = std::expected<nlohmann::ordered_json, std::string>;

// A listing command of one project: lists with `list`, and answers each row's JSON in order.
template <class List>
KnowledgeReply project_listing(const handler::ProjectArgs& args, List&& list) {
  auto rows = list(args.project_id);
  if (!rows)
    return std::unexpected(rows.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : *rows)
    out.push_back(to_json(row));
  return out;
}

// HOME, else USERPROFILE; "Could not determine home directory" when neither is set.
std::expected<std::filesystem::path, std::string> knowledge_home_dir();

// SHA-256 (lower-case hex) of "{path}:{mtime}:{size}": the path as text (invalid UTF-8 as
// U+FFFD), the modification time in whole seconds since 1970 (0 when unreadable or earlier).
std::string file_fingerprint(const std::filesystem::path& path, std::uint64_t size);
// The same, reading the size from the file; the error is the file system's message.
std::expected<std::string, std::string> file_fingerprint(const std::filesystem::path& path);

// The reply of a library detection.
struct LibraryStatus {
  bool available = false;
  std::optional<std::string> library_path;
  std::optional<std::string> library_fingerprint;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const LibraryStatus& status);

// "data:{mime};base64,{content}".
std::string data_url(std::string_view mime, std::string_view bytes);

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

} // namespace vellumark::sources