#pragma once
// Cloud-file item strings: "cloud://{provider}/{account}/{item}" for Google Drive and OneDrive
// files, "cloud://microsoft/{account}/onenote/{page}" for OneNote pages and the older
// "gdrive://{account}/{item}".

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::utils {

inline constexpr std::string_view kCloudPrefix = "cloud://";
inline constexpr std::string_view kGdrivePrefix = "gdrive://";

struct CloudFileUriParts {
  std::string provider; // "google" or "microsoft"
  std::string account_id;
  // Everything after the account's "/", as written: may contain "/", and a OneNote page keeps
  // its identifier percent-encoded ("onenote/0-abc%21").
  std::string item_id;
  bool operator==(const CloudFileUriParts&) const = default;
};

std::optional<CloudFileUriParts> parse_cloud_file_uri(std::string_view text);

} // namespace vellumark::utils
