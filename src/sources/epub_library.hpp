#pragma once
// The EPUB files of the Digital Editions folder in the user's documents: detection and
// fingerprint, the per-project book list with covers, the overrides that name a replacement file
// for a book, and what the pack build reads of both. Package files are scanned as text, the way
// the reading programs that write them lay them out; no XML parser is involved.

#include "convert/archive/zip.hpp"
#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "sources/knowledge_sources.hpp"
#include "store/connection.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vellumark::sources {

struct EpubBookRecord {
  std::string library_fingerprint;
  std::string epub_id;
  std::string title;
  std::string authors;
  std::optional<std::string> pubdate;
  std::optional<std::int64_t> page_count;
  std::optional<std::string> cover_data_url;
};
nlohmann::ordered_json to_json(const EpubBookRecord& record);

struct EpubOverrideRecord {
  std::string epub_uri;
  std::string override_file_path;
  std::string updated_at;
};
nlohmann::ordered_json to_json(const EpubOverrideRecord& record);

// EPUB files (extension "epub", any case) of the folder and of its direct subfolders, in the
// file system's order.
std::vector<std::filesystem::path> list_epubs_shallow(const std::filesystem::path& folder);

std::expected<LibraryStatus, std::string> detect_ade();
std::expected<std::vector<EpubBookRecord>, std::string>
list_epub_books_of(const std::string& project_id);

struct EpubMetadata {
  std::string title;
  std::string authors;
  std::optional<std::string> pubdate;
  std::optional<std::int64_t> page_count;
  std::optional<std::string> cover_cache_path;
  std::optional<std::string> cover_data_url;
};
std::expected<EpubMetadata, std::string>
extract_epub_metadata_and_cover(const std::filesystem::path& path, std::string_view epub_id,
                                std::string_view project_id);

// Before the "#", without leading "/", percent-decoded when that gives UTF-8, "\" as "/".
std::string normalize_epub_zip_path(std::string_view name);
// The member's bytes by exact name, else by the first entry whose normalised name matches
// ignoring case; nothing when absent, unreadable or empty.
std::optional<std::string> read_zip_entry_bytes(const convert::ZipArchive& archive,
                                                std::string_view name);
std::optional<std::string> read_zip_text(const convert::ZipArchive& archive, std::string_view name);
std::optional<std::string> find_tag_text(std::string_view text, std::string_view tag);
std::optional<std::string> find_attr(std::string_view text, std::string_view name);
// ("image/png", "png") for ".png", else ("image/jpeg", "jpg").
std::pair<std::string, std::string> guess_mime_from_path(std::string_view name);

std::expected<std::vector<EpubOverrideRecord>, std::string>
list_epub_overrides_of(const std::string& project_id);
std::expected<void, std::string> set_epub_override_of(const std::string& project_id,
                                                      const std::string& epub_uri,
                                                      const std::string& override_file_path);
std::expected<bool, std::string> clear_epub_override_of(const std::string& project_id,
                                                        const std::string& epub_uri);

// What the build reads of a selected book; no row is kNoRowsText.
struct EpubBookTarget {
  std::string file_path;
  std::string title;
  std::string authors;
};
std::expected<EpubBookTarget, std::string> read_epub_book_target(store::Database& db,
                                                                 std::string_view project_id,
                                                                 std::string_view fingerprint,
                                                                 std::string_view epub_id);
// The override file of the exact item string, or nothing.
std::expected<std::optional<std::string>, std::string>
read_epub_override(store::Database& db, std::string_view project_id, std::string_view epub_uri);

KnowledgeReply detect_ade_library(const handler::NoArgs& args, handler::AppHandle& app);
KnowledgeReply list_epub_books(const handler::ProjectArgs& args, handler::AppHandle& app);
KnowledgeReply list_epub_overrides(const handler::ProjectArgs& args, handler::AppHandle& app);

struct SetEpubOverrideArgs {
  std::string project_id;
  std::string epub_uri;
  std::string override_file_path;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &SetEpubOverrideArgs::project_id),
                      handler::arg("epubUri", &SetEpubOverrideArgs::epub_uri),
                      handler::arg("overrideFilePath", &SetEpubOverrideArgs::override_file_path)};
  }
};

KnowledgeReply set_epub_override(const SetEpubOverrideArgs& args, handler::AppHandle& app);

struct ClearEpubOverrideArgs {
  std::string project_id;
  std::string epub_uri;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &ClearEpubOverrideArgs::project_id),
                      handler::arg("epubUri", &ClearEpubOverrideArgs::epub_uri)};
  }
};

KnowledgeReply clear_epub_override(const ClearEpubOverrideArgs& args, handler::AppHandle& app);

} // namespace vellumark::sources