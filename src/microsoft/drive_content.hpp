#pragma once
// One selected OneDrive item or OneNote page as the pack build reads it: its metadata as a cloud
// file record, and its content, written to a file the build converts. OneDrive content is
// downloaded as stored or, for a presentation, as the PDF rendition Graph makes of it; a OneNote
// page is read as its HTML. Every operation obtains the account's token itself.

#include "accounts/cloud_file_records.hpp"
#include "microsoft/content_kind.hpp"
#include "microsoft/graph_records.hpp"
#include "utils/http.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::microsoft {

// A OneDrive item as a cloud file (parent "root"), and whether it is a OneNote notebook package.
struct MicrosoftDriveItemFile {
  accounts::DriveFile file;
  bool is_onenote_package = false;
};

std::expected<MicrosoftDriveItemFile, std::string>
fetch_microsoft_drive_item_as_drive_file(std::string_view account_id, std::string_view item_id);

// The page's title and last-modified time; a refusal reads "OneNote page metadata forbidden
// (403). {}".
std::expected<GraphOnenotePageDetail, std::string>
fetch_microsoft_onenote_page_detail(std::string_view account_id, std::string_view page_id);

// The page as HTML text; a refusal reads "OneNote page content forbidden (403). {}".
std::expected<std::string, std::string>
fetch_microsoft_onenote_page_html(std::string_view account_id, std::string_view page_id);

// The item's stored content, written to `path`; the number of bytes written.
std::expected<std::uint64_t, std::string>
download_microsoft_drive_item_bytes(std::string_view account_id, std::string_view item_id,
                                    const std::filesystem::path& path,
                                    const utils::DownloadLimits& limits = {});
// The item converted to PDF by Graph, written to `path`.
std::expected<std::uint64_t, std::string>
download_microsoft_drive_item_as_pdf(std::string_view account_id, std::string_view item_id,
                                     const std::filesystem::path& path,
                                     const utils::DownloadLimits& limits = {});

// How a OneDrive file is fetched for conversion, and the extension of the fetched file; an item
// that cannot be converted (a OneNote package, an unknown kind, no extension to be had) gives
// the reason instead.
struct MicrosoftConversionFetch {
  MicrosoftContentKind kind = MicrosoftContentKind::OtherFile;
  std::string extension; // lower case, without the dot
};
std::expected<MicrosoftConversionFetch, std::string>
microsoft_conversion_fetch_for(const accounts::DriveFile& file, bool is_onenote_package);

// The file's content in the form `fetch` names, written to `path`: the stored bytes, or the PDF
// rendition of a presentation.
std::expected<std::uint64_t, std::string> fetch_microsoft_drive_item_bytes_for_conversion(
    std::string_view account_id, const accounts::DriveFile& file,
    const MicrosoftConversionFetch& fetch, const std::filesystem::path& path,
    const utils::DownloadLimits& limits = {});

} // namespace vellumark::microsoft
