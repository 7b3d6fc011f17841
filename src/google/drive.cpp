/*
 * Talks to the Drive API for one account at a time and turns its replies into the application's
 * own records. Each request first obtains an access token, then goes one of two ways: metadata is
 * read as JSON through the Decode specializations and mapped by to_drive_file, while file content
 * is written straight to a path by fetch_to_path. The commands at the end only choose the query or
 * file and the set of error texts. Nothing is kept between calls, so a caller that wants the next
 * page has to pass the page token back.
 */
#include "google/drive.hpp"

#include "accounts/google_auth.hpp"
#include "accounts/oauth_pkce.hpp"
#include "google/google_api.hpp"
#include "google/reply_reading.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

namespace vellumark::utils::json {

using vellumark::google::DriveApiFile;
using vellumark::google::DriveApiFileList;
using vellumark::google::finished;

// The specialization stands ahead of the functions below because it must be declared before
// read_reply uses it for this type. No read is checked on its own; finished turns the reader and
// the filled record into the result at the end.
template <> struct Decode<DriveApiFile> {
  static constexpr std::string_view expected = "struct DriveApiFile";
  static std::expected<DriveApiFile, std::string> from(Node n) {
    ObjectReader r(n, expected);
    DriveApiFile out;
    out.id = r.required<std::string>("id");
    out.name = r.required<std::string>("name");
    out.mime_type = r.required<std::string>("mimeType");
    // Drive sends the size as a JSON string, and leaves it out for items such as folders, so it is
    // read as optional text and made a number in to_drive_file.
    out.size = r.optional<std::string>("size");
    out.modified_time = r.optional<std::string>("modifiedTime");
    out.parents = r.optional<std::vector<std::string>>("parents");
    out.web_view_link = r.optional<std::string>("webViewLink");
    out.icon_link = r.optional<std::string>("iconLink");
    out.thumbnail_link = r.optional<std::string>("thumbnailLink");
    return finished(r, std::move(out));
  }
};

// Each element of "files" is decoded by the specialization above. A reply without "files" is
// accepted, and list_page answers it as an empty page.
template <> struct Decode<DriveApiFileList> {
  static constexpr std::string_view expected = "struct DriveApiFileList";
  static std::expected<DriveApiFileList, std::string> from(Node n) {
    ObjectReader r(n, expected);
    DriveApiFileList out;
    out.files = r.optional<std::vector<DriveApiFile>>("files");
    out.next_page_token = r.optional<std::string>("nextPageToken");
    return finished(r, std::move(out));
  }
};

} // namespace vellumark::utils::json

namespace vellumark::google {

namespace {

using accounts::percent_encode;

// The three texts of a set stand for a call that failed, a refused status and a reply that could
// not be read. The middle one takes two values, the status and the body, so the number of
// placeholders has to stay as it is.
constexpr CallTexts kListTexts{"Failed to list Drive files: {}", "List Drive files failed: {} - {}",
                               "Failed to parse Drive file list: {}"};
constexpr CallTexts kSharedTexts{"Failed to list shared Drive files: {}",
                                 "List shared Drive files failed: {} - {}",
                                 "Failed to parse shared Drive file list: {}"};
constexpr CallTexts kFileTexts{"Failed to get Drive file: {}", "Get Drive file failed: {} - {}",
                               "Failed to parse Drive file: {}"};
constexpr CallTexts kExportTexts{"Failed to export Drive file: {}",
                                 "Export Drive file failed: {} - {}",
                                 "Failed to read exported Drive file: {}"};
constexpr CallTexts kDownloadTexts{"Failed to download Drive file: {}",
                                   "Download Drive file failed: {} - {}",
                                   "Failed to read downloaded Drive file: {}"};

// Kept in plain form, because list_page percent-encodes the whole query.
constexpr std::string_view kSharedQuery = "sharedWithMe = true and trashed = false";

// A Drive query string literal: quoted, with backslashes and quotes escaped.
std::string drive_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // The text "it's" becomes 'it\'s'. Backslashes need the same care: an unescaped one at the end
    // would swallow the closing quote and change the meaning of the query.
    if (c == '\\' || c == '\'')
      out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The id is encoded so that a reserved character in it cannot end the path segment or start a
// query.
std::string file_url(std::string_view file_id) {
  return drive_api_base() + "/files/" + percent_encode(file_id);
}

// Shared by both listings, which differ only in the query and the error texts. It fetches one page
// of at most 100 entries and does not follow the next page token itself.
Reply list_page(handler::AppHandle& app, const std::string& account_id, const std::string& q,
                const std::optional<std::string>& page_token, const CallTexts& texts) {
  auto token = accounts::get_valid_access_token(app, account_id);
  if (!token)
    return std::unexpected(token.error());
  // The "fields" parameter limits the reply to what it names, so nextPageToken has to be listed
  // beside the file fields; without it paging would stop after the first page.
  std::string url = fmt::format("{}/files?q={}&fields=files({}),nextPageToken"
                                "&orderBy=folder,name&pageSize=100",
                                drive_api_base(), percent_encode(q), kDriveFileFields);
  if (page_token)
    url += "&pageToken=" + percent_encode(*page_token);
  auto reply = get_record(bearer_get(url, std::move(*token)), read_drive_api_file_list);
  if (!reply)
    return std::unexpected(describe(reply.error(), texts));
  accounts::DriveFileList page;
  if (reply->files) {
    for (const auto& file : *reply->files)
      page.files.push_back(to_drive_file(file));
  }
  // Drive leaves the token out on the last page, and the empty optional passes that on to the
  // caller.
  page.next_page_token = std::move(reply->next_page_token);
  return accounts::to_json(page);
}

// Common path of export and download, which differ only in URL and error texts. It returns the
// number of bytes written, not the content.
std::expected<DriveDownload, std::string>
fetch_to_path(handler::AppHandle& app, std::string_view account_id, std::string url,
              const std::filesystem::path& path, const DownloadLimits& limits,
              const CallTexts& texts) {
  auto token = accounts::get_valid_access_token(app, account_id);
  if (!token)
    return std::unexpected(token.error());
  auto request = bearer_get(std::move(url), std::move(*token));
  // The limits are part of the request, so they have to be set before http_download runs.
  utils::apply_download_limits(request, limits);
  auto download = utils::http_download(request, path);
  if (!download)
    return std::unexpected(describe(failure_of(download.error()), texts));
  // A download can complete as a call and still be refused by Drive, for example with a 404. That
  // case is reported with the status and the error body, which is made valid UTF-8 before it
  // enters a message.
  if (!download->ok()) {
    return std::unexpected(describe(CallFailure{CallFailure::Stage::status,
                                                {},
                                                download->status_text(),
                                                utils::lossy_utf8(download->error_body)},
                                    texts));
  }
  return DriveDownload{download->bytes};
}

} // namespace

std::expected<DriveApiFile, std::string> read_drive_api_file(std::string_view body) {
  return read_reply<DriveApiFile>(body);
}

std::expected<DriveApiFileList, std::string> read_drive_api_file_list(std::string_view body) {
  return read_reply<DriveApiFileList>(body);
}

// The optional fields stay unset when Drive did not send them, except parents, which becomes an
// empty list.
accounts::DriveFile to_drive_file(const DriveApiFile& file) {
  accounts::DriveFile out;
  out.id = file.id;
  out.name = file.name;
  out.mime_type = file.mime_type;
  if (file.size)
    out.size = accounts::parse_decimal_size(*file.size);
  out.modified_time = file.modified_time;
  out.parents = file.parents.value_or(std::vector<std::string>{});
  out.web_view_link = file.web_view_link;
  out.icon_link = file.icon_link;
  out.thumbnail_link = file.thumbnail_link;
  return out;
}

// The id "a1" gives "'a1' in parents and trashed = false". Ids go through drive_literal because
// they become part of the query's syntax; the "root" alias is written directly.
std::string folder_children_query(const std::optional<std::string>& folder_id) {
  const std::string folder =
      !folder_id || *folder_id == "root" ? "'root'" : drive_literal(*folder_id);
  return folder + " in parents and trashed = false";
}

std::expected<accounts::DriveFile, std::string>
fetch_drive_file(handler::AppHandle& app, std::string_view account_id, std::string_view file_id) {
  auto token = accounts::get_valid_access_token(app, account_id);
  if (!token)
    return std::unexpected(token.error());
  // These are the fields list_page asks for too, so a file looks the same whether it is listed or
  // fetched alone.
  const std::string url = file_url(file_id) + "?fields=" + std::string(kDriveFileFields);
  auto reply = get_record(bearer_get(url, std::move(*token)), read_drive_api_file);
  if (!reply)
    return std::unexpected(describe(reply.error(), kFileTexts));
  return to_drive_file(*reply);
}

// The MIME type is encoded because it holds a slash and may hold a plus sign, as in
// "image/svg+xml".
std::expected<DriveDownload, std::string>
export_drive_file(handler::AppHandle& app, std::string_view account_id, std::string_view file_id,
                  std::string_view mime_type, const std::filesystem::path& path,
                  const DownloadLimits& limits) {
  return fetch_to_path(app, account_id,
                       file_url(file_id) + "/export?mimeType=" + percent_encode(mime_type), path,
                       limits, kExportTexts);
}

std::expected<DriveDownload, std::string>
download_drive_file(handler::AppHandle& app, std::string_view account_id, std::string_view file_id,
                    const std::filesystem::path& path, const DownloadLimits& limits) {
  // With alt=media the same address answers the file's content instead of its metadata.
  return fetch_to_path(app, account_id, file_url(file_id) + "?alt=media", path, limits,
                       kDownloadTexts);
}

Reply list_drive_files(const ListDriveFilesArgs& args, handler::AppHandle& app) {
  const auto& account = args.account_id;
  const auto& folder = args.folder_id;
  const auto& query = args.query;
  const auto& page_token = args.page_token;
  // A given query replaces the folder query entirely: folder_id is then ignored and no "trashed =
  // false" is added, so the caller's query has to exclude the trash itself if that is wanted.
  const std::string q = query ? *query : folder_children_query(folder);
  return list_page(app, account, q, page_token, kListTexts);
}

Reply list_shared_drive_files(const ListSharedDriveFilesArgs& args, handler::AppHandle& app) {
  const auto& account = args.account_id;
  const auto& page_token = args.page_token;
  return list_page(app, account, std::string(kSharedQuery), page_token, kSharedTexts);
}

// Adds only the JSON form to fetch_drive_file, whose error text is passed on unchanged.
Reply get_drive_file(const GetDriveFileArgs& args, handler::AppHandle& app) {
  const auto& account = args.account_id;
  const auto& file_id = args.file_id;
  auto file = fetch_drive_file(app, account, file_id);
  if (!file)
    return std::unexpected(file.error());
  return accounts::to_json(*file);
}

} // namespace vellumark::google
