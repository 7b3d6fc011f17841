#pragma once
// Cloud files as the page's file browser sees them, for Google Drive and OneDrive alike: one file
// or folder, and one page of a folder listing. Every key of a file is written, absent values as
// null; a page carries `omitted_count` only when the provider leaves items out (OneDrive).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::accounts {

struct DriveFile {
  std::string id{};
  std::string name{};
  std::string mime_type{};
  std::optional<std::int64_t> size{};
  std::optional<std::string> modified_time{};
  std::vector<std::string> parents{};
  std::optional<std::string> web_view_link{};
  std::optional<std::string> icon_link{};
  std::optional<std::string> thumbnail_link{};
};

struct DriveFileList {
  std::vector<DriveFile> files{};
  std::optional<std::string> next_page_token{};
  std::optional<std::uint32_t> omitted_count{};
};

nlohmann::ordered_json to_json(const DriveFile& file);
nlohmann::ordered_json to_json(const DriveFileList& list);

// A size as Drive writes it (a decimal text): one optional leading sign and digits, within the
// signed 64-bit range; anything else has no size.
std::optional<std::int64_t> parse_decimal_size(std::string_view text);

} // namespace vellumark::accounts
