/*
 * Reads OneDrive items and OneNote pages through Graph, as text held in memory or as a download to
 * a path. Each network operation first starts a Graph call for the account and stops with that
 * call's error if it fails. Conversion takes two steps: one function picks the kind and extension
 * from the file record without any network use, and its result then tells the second function
 * which of the two downloads to run. Both downloads share one helper and differ only in URL and
 * failure texts.
 */
#include "microsoft/drive_content.hpp"

#include "accounts/oauth_pkce.hpp"
#include "microsoft/drive_listings.hpp"
#include "microsoft/graph_client.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

namespace vellumark::microsoft {

namespace {

using accounts::percent_encode;

// Only the id is percent-encoded. `rest` is appended as it stands, so it must already be valid in
// a URL and bring its own leading "/" or "?".
std::string drive_item_url(std::string_view item_id, std::string_view rest) {
  return graph_url(fmt::format("/v1.0/me/drive/items/{}{}", percent_encode(item_id), rest));
}

std::string onenote_page_url(std::string_view page_id, std::string_view rest) {
  return graph_url(fmt::format("/v1.0/me/onenote/pages/{}{}", percent_encode(page_id), rest));
}

// Takes the failure by value so that its text can be moved out; any kind other than Forbidden
// passes through with its text unchanged.
std::string reword_forbidden(utils::Failure failure, std::string_view what) {
  if (failure.kind != utils::FailureKind::Forbidden)
    return std::move(failure.text);
  return fmt::format("{} forbidden (403). {}", what, failure.text);
}

// How each OneDrive download words its failures.
struct DownloadTexts {
  std::string_view send;       // "{}: {}" with the client's message
  std::string_view read;       // the same, while the body arrived
  std::string_view status_log; // the logged line: status, URL, body
  std::string_view no_body;    // the body shown when it could not be read
  std::string_view forbidden;  // "{}" with the truncated body
  std::string_view status;     // "{}: {}"-style: status, truncated body
};

// The first and fourth texts are used literally, while the other three are format patterns read at
// run time. The compiler cannot check those, so their placeholders must match the arguments given
// in `download_to`; one placeholder too many makes fmt throw.
constexpr DownloadTexts kContentTexts{
    "OneDrive download request failed",
    "OneDrive download read body",
    "[ERROR] Microsoft Graph HTTP {} OneDrive content URL={} body={}",
    "",
    "Permission denied (403) for this OneDrive file. {}",
    "OneDrive download HTTP {}: {}"};
constexpr DownloadTexts kPdfTexts{"Microsoft Graph request failed",
                                  "Microsoft Graph read body",
                                  "[ERROR] Microsoft Graph HTTP {} URL={} body={}",
                                  "(no body)",
                                  "Permission denied (403). {}",
                                  "Microsoft Graph HTTP {}: {}"};

std::expected<std::uint64_t, std::string>
download_to(std::string_view account_id, const std::string& url, const std::filesystem::path& path,
            const utils::DownloadLimits& limits, const DownloadTexts& texts) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  auto download = graph_download_to_path(call->access_token, url, path, limits);
  // An error here means that the exchange itself broke down. A reply with a refusing status still
  // arrives as a value and is sorted out by `ok()` below.
  if (!download) {
    // `sent` tells a request that never went out from one that failed while its reply was being
    // read.
    return std::unexpected(fmt::format("{}: {}", download.error().sent ? texts.read : texts.send,
                                       download.error().message));
  }
  if (download->ok())
    return download->bytes;
  // Only an absent body is replaced by `no_body`; one that was read but is empty stays empty.
  const std::string body = download->error_body.value_or(std::string(texts.no_body));
  const std::string status = graph_status_text(download->status);
  // The log line gets the whole body, whereas the returned messages carry it through
  // `truncate_body`.
  utils::log_raw(fmt::format(fmt::runtime(texts.status_log), status, url, body));
  // Must come before the general return, which would otherwise word a 403 like any other status.
  if (download->status == 403)
    return std::unexpected(fmt::format(fmt::runtime(texts.forbidden), truncate_body(body)));
  return std::unexpected(fmt::format(fmt::runtime(texts.status), status, truncate_body(body)));
}

} // namespace

std::expected<MicrosoftDriveItemFile, std::string>
fetch_microsoft_drive_item_as_drive_file(std::string_view account_id, std::string_view item_id) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  auto body = graph_request_text(call->client, call->access_token,
                                 drive_item_url(item_id, "?" + std::string(kDriveSelect)));
  if (!body)
    return std::unexpected(body.error());
  auto single = read_drive_item_single(*body);
  if (!single)
    return std::unexpected("Parse OneDrive item: " + single.error());
  // Worked out before the item is moved from. Inside the braced list below it would run after the
  // move, since initialisers are evaluated left to right.
  const bool package = graph_item_has_onenote_package(single->item);
  return MicrosoftDriveItemFile{graph_drive_item_to_drive_file(std::move(single->item), "root"),
                                package};
}

std::expected<GraphOnenotePageDetail, std::string>
fetch_microsoft_onenote_page_detail(std::string_view account_id, std::string_view page_id) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  // This request function's error carries a failure kind, which `reword_forbidden` needs to
  // recognise a 403.
  auto body = graph_request_text_failure(
      call->client, call->access_token,
      onenote_page_url(page_id, "?$select=id,title,lastModifiedDateTime"));
  if (!body)
    return std::unexpected(reword_forbidden(body.error(), "OneNote page metadata"));
  auto detail = read_onenote_page_detail(*body);
  if (!detail)
    return std::unexpected("Parse OneNote page detail: " + detail.error());
  return std::move(*detail);
}

std::expected<std::string, std::string>
fetch_microsoft_onenote_page_html(std::string_view account_id, std::string_view page_id) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  auto html = graph_request_text_failure(call->client, call->access_token,
                                         onenote_page_url(page_id, "/content"));
  if (!html)
    return std::unexpected(reword_forbidden(html.error(), "OneNote page content"));
  return std::move(*html);
}

std::expected<std::uint64_t, std::string>
download_microsoft_drive_item_bytes(std::string_view account_id, std::string_view item_id,
                                    const std::filesystem::path& path,
                                    const utils::DownloadLimits& limits) {
  return download_to(account_id, drive_item_url(item_id, "/content"), path, limits, kContentTexts);
}

std::expected<std::uint64_t, std::string>
download_microsoft_drive_item_as_pdf(std::string_view account_id, std::string_view item_id,
                                     const std::filesystem::path& path,
                                     const utils::DownloadLimits& limits) {
  // The query asks Graph for the rendition; the same path without it yields the stored bytes.
  return download_to(account_id, drive_item_url(item_id, "/content?format=pdf"), path, limits,
                     kPdfTexts);
}

std::expected<MicrosoftConversionFetch, std::string>
microsoft_conversion_fetch_for(const accounts::DriveFile& file, bool is_onenote_package) {
  using K = MicrosoftContentKind;
  // The kind decides how the file is fetched, but for stored files the name's own extension still
  // wins: "data.csv" with MIME type application/vnd.ms-excel is a Spreadsheet and keeps "csv".
  const K kind = classify_from_drive_file(file, is_onenote_package);
  switch (kind) {
  case K::WordDocument:
  case K::Spreadsheet:
  case K::OtherFile: {
    std::string extension =
        utils::ascii_lower(utils::extension_utf8(std::filesystem::path(file.name)).value_or(""));
    // Drops leading dots, so ".docx" becomes "docx". If there is nothing but dots, the search
    // gives npos and the erase empties the string, which leads to the MIME type fallback below.
    extension.erase(0, extension.find_first_not_of('.'));
    if (extension.empty()) {
      // Reached when the name offers no extension: "Budget" with a spreadsheetml type gets "xlsx".
      // Word and Spreadsheet kinds always receive one, so only OtherFile can end in the error.
      auto preferred = preferred_extension_for_kind(kind, file.mime_type);
      if (!preferred) {
        return std::unexpected(fmt::format("Could not determine a file extension for '{}' "
                                           "(mime={}).",
                                           file.name, file.mime_type));
      }
      extension = std::move(*preferred);
    }
    return MicrosoftConversionFetch{kind, std::move(extension)};
  }
  // The extension describes the fetched bytes, not the name: "deck.pptx" is downloaded as a PDF
  // and must be converted as one.
  case K::Presentation:
    return MicrosoftConversionFetch{kind, "pdf"};
  case K::OneNotePackage:
    return std::unexpected(std::string(
        "This item is a OneNote package (.one). It is not supported as a drive file \xE2\x80\x94 "
        "pick pages from the OneNote list."));
  case K::Unsupported:
    break;
  }
  return std::unexpected(fmt::format("Unsupported OneDrive item for conversion (mime={}, name={}).",
                                     file.mime_type, file.name));
}

std::expected<std::uint64_t, std::string> fetch_microsoft_drive_item_bytes_for_conversion(
    std::string_view account_id, const accounts::DriveFile& file,
    const MicrosoftConversionFetch& fetch, const std::filesystem::path& path,
    const utils::DownloadLimits& limits) {
  // Only `fetch.kind` is used here; the extension is for the caller. Every kind except
  // Presentation takes the stored bytes, so `fetch` should come from
  // `microsoft_conversion_fetch_for` for the same file, which has already turned away OneNote
  // packages and unsupported items.
  if (fetch.kind == MicrosoftContentKind::Presentation) {
    auto pdf = download_microsoft_drive_item_as_pdf(account_id, file.id, path, limits);
    // A failed rendition ends the fetch; the stored presentation is not downloaded in its place.
    if (!pdf) {
      return std::unexpected(fmt::format(
          "Microsoft Graph export to PDF failed for this presentation ({}). No partial PPTX "
          "support in V1. Future: native PPTX parsing for better structure.",
          pdf.error()));
    }
    return *pdf;
  }
  auto bytes = download_microsoft_drive_item_bytes(account_id, file.id, path, limits);
  // The prefix goes in front of a complete message, for example "OneDrive download failed:
  // Permission denied (403) for this OneDrive file." and then the body.
  if (!bytes)
    return std::unexpected("OneDrive download failed: " + bytes.error());
  return *bytes;
}

} // namespace vellumark::microsoft
