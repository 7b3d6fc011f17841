#pragma once
// Google Drive, read-only: one folder's page (or a Drive search), the items shared with the
// user, one file's metadata, and a file's content written to disk, either exported from a Google
// document in a chosen type or downloaded as it is stored.

#include "accounts/cloud_file_records.hpp"
#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "utils/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumark::google {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

// One file resource as Drive sends it.
struct DriveApiFile {
  std::string id;
  std::string name;
  std::string mime_type;
  std::optional<std::string> size; // a decimal text
  std::optional<std::string> modified_time;
  std::optional<std::vector<std::string>> parents;
  std::optional<std::string> web_view_link;
  std::optional<std::string> icon_link;
  std::optional<std::string> thumbnail_link;
};

struct DriveApiFileList {
  std::optional<std::vector<DriveApiFile>> files;
  std::optional<std::string> next_page_token;
};

std::expected<DriveApiFile, std::string> read_drive_api_file(std::string_view body);
std::expected<DriveApiFileList, std::string> read_drive_api_file_list(std::string_view body);
accounts::DriveFile to_drive_file(const DriveApiFile& file);

inline constexpr std::string_view kDriveFileFields =
    "id,name,mimeType,size,modifiedTime,parents,webViewLink,iconLink,thumbnailLink";

// The Drive query for a folder's children that are not in the trash; "root" (exactly) and no
// folder both mean the top of My Drive.
std::string folder_children_query(const std::optional<std::string>& folder_id);

// One file's metadata, as `get_drive_file` answers it.
std::expected<accounts::DriveFile, std::string>
fetch_drive_file(handler::AppHandle& app, std::string_view account_id, std::string_view file_id);

using DownloadLimits = utils::DownloadLimits;

// What was written to the path.
struct DriveDownload {
  std::uint64_t bytes = 0;
};

// A Google document exported as `mime_type`, written to `path` as it arrives (beside it first,
// then swapped in; a failure leaves `path` as it was).
std::expected<DriveDownload, std::string>
export_drive_file(handler::AppHandle& app, std::string_view account_id, std::string_view file_id,
                  std::string_view mime_type, const std::filesystem::path& path,
                  const DownloadLimits& limits = {});
// A stored (binary) file's content, written the same way.
std::expected<DriveDownload, std::string>
download_drive_file(handler::AppHandle& app, std::string_view account_id, std::string_view file_id,
                    const std::filesystem::path& path, const DownloadLimits& limits = {});

struct ListDriveFilesArgs {
  std::string account_id;
  std::optional<std::string> folder_id;
  std::optional<std::string> query;
  std::optional<std::string> page_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &ListDriveFilesArgs::account_id),
                      handler::arg("folderId", &ListDriveFilesArgs::folder_id),
                      handler::arg("query", &ListDriveFilesArgs::query),
                      handler::arg("pageToken", &ListDriveFilesArgs::page_token)};
  }
};

// Commands.
Reply list_drive_files(const ListDriveFilesArgs& args, handler::AppHandle& app);

struct ListSharedDriveFilesArgs {
  std::string account_id;
  std::optional<std::string> page_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &ListSharedDriveFilesArgs::account_id),
                      handler::arg("pageToken", &ListSharedDriveFilesArgs::page_token)};
  }
};

Reply list_shared_drive_files(const ListSharedDriveFilesArgs& args, handler::AppHandle& app);

struct GetDriveFileArgs {
  std::string account_id;
  std::string file_id;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &GetDriveFileArgs::account_id),
                      handler::arg("fileId", &GetDriveFileArgs::file_id)};
  }
};

Reply get_drive_file(const GetDriveFileArgs& args, handler::AppHandle& app);

} // namespace vellumark::google
