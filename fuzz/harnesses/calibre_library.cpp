// The Calibre catalogue ("Calibre Library/metadata.db" in the home folder): its listing into the
// project's cache, the cached listing read back, each listed book resolved to its file, and the
// selected books without a format the build converts. The first byte picks the layout: odd, the
// rest is the whole catalogue file; even, the rest is rows written into a catalogue made here
// (see write_rows). The home folder is the harness's own, with a project store and a small
// library whose one link leads out of it: no cover or book file from outside may be returned.
#include "sources/calibre.hpp"
#include "sources/knowledge_sources.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "support.hpp"
#include "utils/fs.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vellumark;
namespace fs = std::filesystem;

constexpr std::string_view kProject = "fuzzproject";
constexpr std::string_view kOutsideCover = "cover from outside the library";

fs::path g_library;
std::string g_outside_cover_url;

void place(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!utils::write_file(file, bytes))
    __builtin_trap();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return out;
    text.remove_prefix(at + 1);
  }
}

// "\N" is NULL, a decimal integer or a number with a point is that number, anything else text:
// so that a loosely typed catalogue can hold a number where a text is read, and the reverse.
store::SqlValue value_of(std::string_view field) {
  if (field == "\\N")
    return nullptr;
  const char* end = field.data() + field.size();
  std::int64_t integer = 0;
  if (auto r = std::from_chars(field.data(), end, integer); r.ec == std::errc() && r.ptr == end)
    return integer;
  double real = 0;
  if (field.find('.') != std::string_view::npos)
    if (auto r = std::from_chars(field.data(), end, real); r.ec == std::errc() && r.ptr == end)
      return real;
  return field;
}

// Runs one insert; a row the table refuses is left out.
void insert(store::Database& db, std::string_view sql,
            std::initializer_list<store::SqlValue> values) {
  auto stmt = db.prepare(sql);
  if (stmt && stmt->bind_values(std::span<const store::SqlValue>(values.begin(), values.size())))
    (void)stmt->run();
}

// A catalogue with Calibre's tables, typed as Calibre declares them or without declared types,
// and with books.pages, books.page_count or neither; then one row per line of `rows`, fields
// separated by tabs, the first naming the table: "b" books (id, title, pubdate, path, pages),
// "a" authors (id, name), "l" books_authors_link (book, author), "d" data (book, format, name).
void write_rows(const fs::path& file, std::uint8_t layout, std::string_view rows) {
  const bool typed = (layout >> 1) % 2 == 0;
  const int pages_kind = (layout >> 2) % 3;
  const std::string pages_column = pages_kind == 0 ? "pages" : pages_kind == 1 ? "page_count" : "";
  auto db = store::open_connection(file);
  if (!db)
    __builtin_trap();
  const std::string int_type = typed ? " INTEGER" : "";
  const std::string text_type = typed ? " TEXT" : "";
  std::string schema = "CREATE TABLE books (id" + int_type + " PRIMARY KEY, title" + text_type +
                       (typed ? " NOT NULL DEFAULT 'Unknown' COLLATE NOCASE" : "") + ", sort" +
                       text_type + ", pubdate" + (typed ? " TIMESTAMP" : "") + ", path" +
                       text_type + (typed ? " NOT NULL DEFAULT ''" : "") + ", has_cover" +
                       (typed ? " BOOL DEFAULT 0" : "") +
                       (pages_column.empty() ? "" : ", " + pages_column + int_type) +
                       ");"
                       "CREATE TABLE authors (id" +
                       int_type + " PRIMARY KEY, name" + text_type +
                       (typed ? " NOT NULL COLLATE NOCASE" : "") + ", sort" + text_type +
                       ");"
                       "CREATE TABLE books_authors_link (id" +
                       int_type + " PRIMARY KEY, book" + int_type + ", author" + int_type +
                       (typed ? ", UNIQUE(book, author)" : "") +
                       ");"
                       "CREATE TABLE data (id" +
                       int_type + " PRIMARY KEY, book" + int_type + ", format" + text_type +
                       (typed ? " NOT NULL COLLATE NOCASE" : "") + ", uncompressed_size" +
                       int_type + ", name" + text_type + (typed ? " NOT NULL" : "") + ");";
  if (!db->execute_batch(schema))
    __builtin_trap();
  const std::string insert_book =
      pages_column.empty() ? "INSERT INTO books (id, title, pubdate, path) VALUES (?, ?, ?, ?)"
                           : "INSERT INTO books (id, title, pubdate, path, " + pages_column +
                                 ") VALUES (?, ?, ?, ?, ?)";
  for (const std::string_view line : split(rows, '\n')) {
    auto fields = split(line, '\t');
    const std::string_view table = fields.front();
    fields.erase(fields.begin());
    fields.resize(5, "\\N");
    const auto v = [&](std::size_t i) { return value_of(fields[i]); };
    if (table == "b") {
      if (pages_column.empty())
        insert(*db, insert_book, {v(0), v(1), v(2), v(3)});
      else
        insert(*db, insert_book, {v(0), v(1), v(2), v(3), v(4)});
    } else if (table == "a") {
      insert(*db, "INSERT INTO authors (id, name) VALUES (?, ?)", {v(0), v(1)});
    } else if (table == "l") {
      insert(*db, "INSERT INTO books_authors_link (book, author) VALUES (?, ?)", {v(0), v(1)});
    } else if (table == "d") {
      insert(*db, "INSERT INTO data (book, format, name) VALUES (?, ?, ?)", {v(0), v(1), v(2)});
    }
  }
  // One file, as Calibre keeps it: nothing left in a write-ahead log.
  if (!db->execute_batch("PRAGMA journal_mode=DELETE"))
    __builtin_trap();
}

bool inside_library(const fs::path& file) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(file, ec);
  const fs::path root = fs::weakly_canonical(g_library, ec);
  const auto rel = resolved.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The project store and the catalogue are synced to disk as their connections close, several
  // times an input: on a memory file system that costs nothing.
  std::error_code shm;
  if (fs::is_directory("/dev/shm", shm))
    ::setenv("TMPDIR", "/dev/shm", 0);
  const fs::path home = fuzz::use_scratch_home();
  g_library = home / "Calibre Library";
  // Book folders as Calibre lays them out, and a link to a folder outside the library.
  place(g_library / "Ann Author/A Book (1)/A Book - Ann Author.epub", "epub");
  place(g_library / "Ann Author/A Book (1)/cover.jpg", "JPEG");
  place(g_library / "Ann Author/Notes (2)/Notes - Ann Author.pdf", "pdf");
  place(g_library / "Ann Author/Notes (2)/Notes - Ann Author.md", "# md");
  place(g_library / "Ann Author/Notes (2)/cover.png", "PNG");
  place(g_library / "Bob/Bare (3)/Bare", "a file without its extension");
  place(home / "outside/cover.jpg", kOutsideCover);
  place(home / "outside/book.epub", "epub from outside");
  std::error_code ec;
  fs::create_directory_symlink(home / "outside", g_library / "out", ec);
  g_outside_cover_url = sources::data_url("image/jpeg", kOutsideCover);

  auto db = store::open_database(kProject);
  if (!db || !db->execute("INSERT INTO projects (project_id, project_name, internal_folder_name, "
                          "created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?3)",
                          kProject, "2024-01-01_0000", "2024-01-01T00:00:00+00:00"))
    __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::pick(data, size);
  if (!in)
    return 0;
  const fs::path catalogue = g_library / "metadata.db";
  std::error_code ec;
  fs::remove(catalogue, ec);
  fs::remove(g_library / "metadata.db-journal", ec);
  if (in->choice % 2 == 1)
    place(catalogue, in->rest);
  else
    write_rows(catalogue, in->choice, in->rest);
  {
    // Every input is scanned afresh, whatever its file's size and time.
    auto db = store::open_database(kProject);
    if (!db || !db->execute("DELETE FROM calibre_library_state"))
      __builtin_trap();
  }

  const auto listed = sources::list_calibre_books_of(std::string(kProject));
  if (!listed)
    return 0;
  // The second listing reads the cache the first one wrote.
  const auto cached = sources::list_calibre_books_of(std::string(kProject));
  if (!cached || cached->size() != listed->size())
    __builtin_trap();

  std::vector<std::string> uris = {"calibre://", "calibre://fp/", "calibre://fp/x1"};
  for (std::size_t i = 0; i < listed->size() && i < 16; ++i) {
    const auto& book = (*listed)[i];
    if (book.cover_data_url == g_outside_cover_url)
      __builtin_trap();
    uris.push_back("calibre://" + book.library_fingerprint + "/" + std::to_string(book.book_id));
    for (const bool markdown : {false, true}) {
      const auto file = sources::resolve_calibre_book_file(g_library, book.book_id, book.title,
                                                           book.authors, markdown);
      if (file && !inside_library(*file))
        __builtin_trap();
    }
  }
  for (const bool markdown : {false, true})
    (void)sources::calibre_books_without_convertible_format(std::string(kProject), uris, markdown);
  return 0;
}
