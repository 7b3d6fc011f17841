/*
 * Turns file records and listing pages into JSON objects whose keys keep the order of assignment,
 * and reads sizes that arrive as decimal text. A listing converts its files one by one through the
 * overload for a single file.
 */
#include "accounts/cloud_file_records.hpp"

#include "utils/json.hpp"

#include <charconv>

namespace vellumark::accounts {
namespace {

using nlohmann::ordered_json;

using utils::json::or_null;

} // namespace

ordered_json to_json(const DriveFile& file) {
  ordered_json out;
  out["id"] = file.id;
  out["name"] = file.name;
  out["mime_type"] = file.mime_type;
  out["size"] = or_null(file.size);
  out["modified_time"] = or_null(file.modified_time);
  out["parents"] = file.parents;
  out["web_view_link"] = or_null(file.web_view_link);
  out["icon_link"] = or_null(file.icon_link);
  out["thumbnail_link"] = or_null(file.thumbnail_link);
  return out;
}

ordered_json to_json(const DriveFileList& list) {
  ordered_json out;
  auto files = ordered_json::array();
  for (const auto& file : list.files)
    files.push_back(to_json(file));
  out["files"] = std::move(files);
  out["next_page_token"] = or_null(list.next_page_token);
  // Tests for presence, not for zero: a count of 0 is still written.
  if (list.omitted_count)
    out["omitted_count"] = *list.omitted_count;
  return out;
}

std::optional<std::int64_t> parse_decimal_size(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9')
      return std::nullopt;
  // Read with the sign in place so that the smallest value is in range.
  std::string signed_text = negative ? "-" : "";
  // A leading plus is left out here because from_chars accepts only a minus. "+42" is read as
  // "42", while "+-42" has already failed the digit check.
  signed_text.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Out-of-range text ends here: 9223372036854775808 is one too large and gives no size, but with
  // a minus it fits.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size())
    return std::nullopt;
  return value;
}

} // namespace vellumark::accounts
