#pragma once
// The Calibre library in the home folder ("Calibre Library/metadata.db"): its detection and
// fingerprint, the per-project cache of its books in the project store, and the resolution of a
// selected book to its file for the pack build. Calibre's catalogue is only ever read.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "sources/knowledge_sources.hpp"
#include "sources/scan_local_path.hpp"
#include "store/connection.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::sources {

struct CalibreBookRecord {
  std::string library_fingerprint;
  std::int64_t book_id = 0;
  std::string title;
  std::string authors;
  std::optional<std::string> pubdate;
  std::optional<std::int64_t> page_count;
  std::optional<std::string> cover_data_url;
  std::optional<std::vector<std::string>> formats;
};
nlohmann::ordered_json to_json(const CalibreBookRecord& record);

std::expected<LibraryStatus, std::string> detect_calibre();
// The project's cached list while the catalogue is unchanged, else a rescan that replaces the
// cache in one transaction.
std::expected<std::vector<CalibreBookRecord>, std::string>
list_calibre_books_of(const std::string& project_id);

// `relative` joined to `library`, when it names a place inside the library folder: relative,
// without "..", and inside it once links are resolved. Catalogue texts are outside input.
std::optional<std::filesystem::path> path_inside_library(const std::filesystem::path& library,
                                                         std::string_view relative);

// cover.jpg, cover.jpeg or cover.png of the book folder, as a data URL.
std::optional<std::string> detect_cover_data_url(const std::filesystem::path& library,
                                                 std::string_view book_path);

// The file of a book in the library at `library` by the build's format preference (epub, pdf,
// docx, txt, md). The error is the message the build logs for the item.
std::expected<std::filesystem::path, std::string>
resolve_calibre_book_file(const std::filesystem::path& library, std::int64_t book_id,
                          std::string_view title, std::string_view authors,
                          bool convert_markdown_sources);

// The selected books ("calibre://{fingerprint}/{id}") that the project's cached book list holds
// with formats, none of which the build converts (a MOBI-only book): each as an unsupported item
// named by its title. A book the list does not hold, or a list that cannot be read, is left to
// the build, which says what it finds.
std::vector<UnsupportedFileInfo>
calibre_books_without_convertible_format(const std::string& project_id,
                                         const std::vector<std::string>& calibre_uris,
                                         bool convert_markdown_sources);

KnowledgeReply detect_calibre_library(const handler::NoArgs& args, handler::AppHandle& app);
KnowledgeReply list_calibre_books(const handler::ProjectArgs& args, handler::AppHandle& app);

} // namespace vellumark::sources