/*
 * Serves two list commands, one for a OneDrive folder and one for OneNote pages, and both take the
 * same path. request_listing_page fetches the text of the first page or of the page a token names,
 * a reader from graph_records decodes it, the items are reshaped into rows, and the result is
 * turned into JSON. Graph's next link goes out as the next page token, so that token is a full
 * address which the caller hands back unchanged. A failure in the fetch or the decoding ends the
 * command with one error text and no partial list.
 */
#include "microsoft/drive_listings.hpp"

#include "accounts/mail_records.hpp"
#include "accounts/oauth_pkce.hpp"
#include "microsoft/graph_client.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

namespace vellumark::microsoft {

nlohmann::ordered_json to_json(const MicrosoftOneNotePageRow& row) {
  nlohmann::ordered_json out;
  out["id"] = row.id;
  out["title"] = row.title;
  out["display_label"] = row.display_label;
  return out;
}

nlohmann::ordered_json to_json(const MicrosoftOneNotePageListResult& result) {
  nlohmann::ordered_json out;
  out["pages"] = accounts::to_json_array(result.pages);
  out["next_page_token"] = utils::json::or_null(result.next_page_token);
  return out;
}

bool graph_item_has_onenote_package(const GraphDriveItem& item) {
  // Either test is enough. "Notes.ONE" lowers to "notes.one" and matches by name even without a
  // package facet; other names need the package type.
  if (utils::ascii_lower(item.name).ends_with(".one"))
    return true;
  return item.package && item.package->type && utils::ascii_lower(*item.package->type) == "onenote";
}

accounts::DriveFile graph_drive_item_to_drive_file(GraphDriveItem item, std::string_view parent) {
  accounts::DriveFile f;
  f.id = std::move(item.id);
  f.name = std::move(item.name);
  // An empty folder object still marks a folder; only an absent or null facet does not. It is
  // tested before the file facet, so it wins should both be present.
  if (item.folder && !item.folder->is_null())
    f.mime_type = "application/vnd.microsoft.graph.folder";
  else if (item.file && item.file->mime_type)
    f.mime_type = std::move(*item.file->mime_type);
  else
    f.mime_type = "application/octet-stream";
  f.size = item.size;
  f.modified_time = std::move(item.last_modified_date_time);
  f.parents = {parent.empty() || parent == "root" ? std::string("root") : std::string(parent)};
  return f;
}

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_drive_children(const ListMicrosoftDriveChildrenArgs& args, handler::AppHandle&) {
  const auto& account = args.account_id;
  const auto& folder = args.folder_id;
  const auto& page_token = args.page_token;

  // With a page token this address goes unused, because the token already carries the query of its
  // own page.
  std::string first_page =
      folder == "root"
          ? graph_url(fmt::format("/v1.0/me/drive/root/children?$top=200&{}", kDriveSelect))
          : graph_url(fmt::format("/v1.0/me/drive/items/{}/children?$top=200&{}",
                                  accounts::percent_encode(folder), kDriveSelect));
  auto body = request_listing_page(account, page_token, std::move(first_page),
                                   "Invalid OneDrive page token (expected full nextLink URL)");
  if (!body)
    return std::unexpected(std::move(body.error().text));
  auto page = read_drive_item_list(*body);
  if (!page)
    return std::unexpected("Parse OneDrive children: " + page.error());

  accounts::DriveFileList list;
  // Counts this page alone: 200 items with 3 notebooks among them give 197 files and an omitted
  // count of 3.
  std::uint32_t omitted = 0;
  for (auto& item : page->value) {
    if (graph_item_has_onenote_package(item)) {
      ++omitted;
      continue;
    }
    // The item is moved away here, so the notebook test has to come first.
    list.files.push_back(graph_drive_item_to_drive_file(std::move(item), folder));
  }
  list.next_page_token = std::move(page->next_link);
  list.omitted_count = omitted;
  return accounts::to_json(list);
}

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_onenote_pages_flat(const ListMicrosoftOnenotePagesFlatArgs& args,
                                  handler::AppHandle&) {
  const auto& account = args.account_id;
  const auto& page_token = args.page_token;

  auto body = request_listing_page(
      account, page_token,
      graph_url("/v1.0/me/onenote/pages?$top=100&$select=id,title&$expand=parentSection"),
      "Invalid OneNote page token (expected full nextLink URL)");
  if (!body) {
    // Only a refusal by status 403 gets the advice about the permission; other failures keep their
    // own text.
    if (body.error().kind == utils::FailureKind::Forbidden) {
      return std::unexpected("OneNote permission denied (403). Ensure Notes.Read is granted and "
                             "re-connect the account. " +
                             body.error().text);
    }
    return std::unexpected(std::move(body.error().text));
  }
  auto page = read_onenote_page_list(*body);
  if (!page)
    return std::unexpected("Parse OneNote pages: " + page.error());

  MicrosoftOneNotePageListResult result;
  for (auto& item : page->value) {
    MicrosoftOneNotePageRow row;
    row.id = std::move(item.id);
    // Replaces an absent title only; an empty one stays empty.
    row.title = item.title.value_or("Untitled page");
    const std::string section = item.parent_section && item.parent_section->display_name
                                    ? *item.parent_section->display_name
                                    : std::string("Section");
    // Needs the title set above. With neither a title nor a section name the label reads "Section
    // — Untitled page".
    row.display_label = section + " \u2014 " + row.title;
    result.pages.push_back(std::move(row));
  }
  result.next_page_token = std::move(page->next_link);
  return to_json(result);
}

} // namespace vellumark::microsoft
