#pragma once
// OneDrive folders as pages of cloud files (OneNote notebooks left out and counted, since their
// pages are picked from the OneNote list) and the account's OneNote pages as one flat list, each
// labelled with its section.

#include "accounts/cloud_file_records.hpp"
#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "microsoft/graph_records.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumark::microsoft {

// The fields of a OneDrive item that every listing and lookup asks for.
inline constexpr std::string_view kDriveSelect =
    "$select=id,name,size,lastModifiedDateTime,file,folder,package,parentReference";

struct MicrosoftOneNotePageRow {
  std::string id;
  std::string title;
  std::string display_label; // "{section} — {title}"
};

struct MicrosoftOneNotePageListResult {
  std::vector<MicrosoftOneNotePageRow> pages;
  std::optional<std::string> next_page_token;
};

nlohmann::ordered_json to_json(const MicrosoftOneNotePageRow& row);
nlohmann::ordered_json to_json(const MicrosoftOneNotePageListResult& result);

// A name ending in ".one" (ASCII case ignored), or a package of type "onenote".
bool graph_item_has_onenote_package(const GraphDriveItem& item);
// `parent` is the folder the item was listed in; empty or "root" gives the parent "root".
accounts::DriveFile graph_drive_item_to_drive_file(GraphDriveItem item, std::string_view parent);

struct ListMicrosoftDriveChildrenArgs {
  std::string account_id;
  std::string folder_id;
  std::optional<std::string> page_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &ListMicrosoftDriveChildrenArgs::account_id),
                      handler::arg("folderId", &ListMicrosoftDriveChildrenArgs::folder_id),
                      handler::arg("pageToken", &ListMicrosoftDriveChildrenArgs::page_token)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_drive_children(const ListMicrosoftDriveChildrenArgs& args, handler::AppHandle& app);

struct ListMicrosoftOnenotePagesFlatArgs {
  std::string account_id;
  std::optional<std::string> page_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &ListMicrosoftOnenotePagesFlatArgs::account_id),
                      handler::arg("pageToken", &ListMicrosoftOnenotePagesFlatArgs::page_token)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_onenote_pages_flat(const ListMicrosoftOnenotePagesFlatArgs& args,
                                  handler::AppHandle& app);

} // namespace vellumark::microsoft
