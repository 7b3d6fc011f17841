/*
 * Finds the Calibre catalogue under the knowledge home folder, lists its books for a project and
 * resolves a book to a file that can serve as a source. Listing starts with detection, whose file
 * fingerprint decides whether the rows cached in the project database are returned or rebuilt from
 * the catalogue. The catalogue itself is only opened read-only. Folder and file names taken from
 * it, for covers and book files alike, pass through one check that keeps them inside the library.
 * The check for convertible formats reads the cached rows alone, so it knows only books that an
 * earlier listing stored.
 */
#include "sources/calibre.hpp"

#include "sources/scan_local_path.hpp"
#include "store/schema.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace vellumark::sources {

namespace fs = std::filesystem;

namespace {

fs::path catalogue_path(const fs::path& home) {
  return home / "Calibre Library" / "metadata.db";
}

// The formats a book is built from, in the order they are looked for.
constexpr std::string_view kBookFormats[] = {"epub", "pdf", "docx", "txt", "md"};

std::string path_text(const fs::path& p) {
  return utils::lossy_utf8(p.native());
}

// All or nothing: a missing value, broken JSON, a non-array or a single non-string element gives
// nullopt, so ["epub", 3] yields no list at all. An empty array is a valid, empty list, and
// callers treat the two differently: unknown formats against no files.
std::optional<std::vector<std::string>> parse_formats(const std::optional<std::string>& json) {
  if (!json)
    return std::nullopt;
  // The false turns exceptions off; text that does not parse comes back as a discarded value.
  auto parsed = nlohmann::json::parse(*json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : parsed) {
    if (!v.is_string())
      return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::expected<bool, std::string> books_has_column(store::Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT 1 FROM pragma_table_info('books') WHERE name = ?");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(name); !b)
    return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  return *row;
}

// Takes only rows stored under the given fingerprint, in the same title order as the catalogue
// query in rescan, so a cached listing and a fresh one are sorted alike.
std::expected<std::vector<CalibreBookRecord>, std::string>
read_cache(store::Database& db, const std::string& project_id, const std::string& fingerprint) {
  auto stmt =
      db.prepare("SELECT library_fingerprint, book_id, title, authors, pubdate, page_count, "
                 "cover_data_url, formats_json FROM calibre_books WHERE project_id = ? AND "
                 "library_fingerprint = ? ORDER BY title COLLATE NOCASE ASC");
  if (!stmt)
    return std::unexpected("Failed to read calibre_books cache: " + stmt.error());
  if (auto b = stmt->bind(project_id, fingerprint); !b)
    return std::unexpected("Failed to read calibre_books cache: " + b.error());
  std::vector<CalibreBookRecord> out;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return std::unexpected("Failed to read calibre_books cache: " + more.error());
    if (!*more)
      break;
    CalibreBookRecord r;
    auto fp = stmt->text(0);
    auto id = stmt->int64(1);
    auto title = stmt->text(2);
    auto authors = stmt->text(3);
    auto pubdate = stmt->optional_text(4);
    auto pages = stmt->optional_int64(5);
    auto cover = stmt->optional_text(6);
    auto formats = stmt->optional_text(7);
    // Reports the first column that could not be read, in column order. This must come before the
    // values are dereferenced below. The formats column is left out on purpose, since its failure
    // is tolerated.
    for (const std::string* e :
         {fp ? nullptr : &fp.error(), id ? nullptr : &id.error(), title ? nullptr : &title.error(),
          authors ? nullptr : &authors.error(), pubdate ? nullptr : &pubdate.error(),
          pages ? nullptr : &pages.error(), cover ? nullptr : &cover.error()}) {
      if (e != nullptr)
        return std::unexpected("Failed to read calibre_books cache: " + *e);
    }
    r.library_fingerprint = std::move(*fp);
    r.book_id = *id;
    r.title = std::move(*title);
    r.authors = std::move(*authors);
    r.pubdate = std::move(*pubdate);
    r.page_count = *pages;
    r.cover_data_url = std::move(*cover);
    // A damaged formats column leaves the book listed without formats.
    r.formats = formats ? parse_formats(*formats) : std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

// Gives the formats in lower case, the spelling kBookFormats uses.
std::expected<std::vector<std::string>, std::string> read_formats(store::Database& catalogue,
                                                                  std::int64_t book_id) {
  auto stmt = catalogue.prepare("SELECT format FROM data WHERE book = ? ORDER BY format ASC");
  if (!stmt)
    return std::unexpected("Failed to prepare formats query: " + stmt.error());
  if (auto b = stmt->bind(book_id); !b)
    return std::unexpected("Failed to query formats: " + b.error());
  std::vector<std::string> out;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return std::unexpected("Failed to query formats: " + more.error());
    if (!*more)
      break;
    // A row whose format cannot be read is passed over; it does not fail the scan.
    if (auto format = stmt->text(0))
      out.push_back(utils::ascii_lower(*format));
  }
  return out;
}

// Replaces the project's cache with the catalogue's books. One transaction, the state row
// written last: a failure part-way leaves the earlier cache whole, and a state row never claims
// a scan that did not finish.
std::expected<std::vector<CalibreBookRecord>, std::string>
rescan(store::Database& db, const std::string& project_id, const fs::path& catalogue_file,
       const fs::path& library, const std::string& fingerprint) {
  // The catalogue is opened, inspected and queried before the transaction begins, so one that
  // cannot be used fails without touching the project's database.
  auto catalogue = store::open_readonly_connection(catalogue_file);
  if (!catalogue)
    return std::unexpected("Failed to open Calibre DB: " + catalogue.error());
  auto has_pages = books_has_column(*catalogue, "pages");
  if (!has_pages)
    return std::unexpected("Failed to inspect Calibre schema: " + has_pages.error());
  auto has_page_count = books_has_column(*catalogue, "page_count");
  if (!has_page_count)
    return std::unexpected("Failed to inspect Calibre schema: " + has_page_count.error());
  // Catalogues differ in which column they have; "pages" wins if both exist. With neither, the
  // literal NULL keeps the column positions below unchanged and the count absent. Only these three
  // fixed texts are ever formatted into the SQL.
  const std::string_view pages = *has_pages ? "b.pages" : *has_page_count ? "b.page_count" : "NULL";
  // The left joins keep books without authors; COALESCE turns their null into an empty string,
  // which the non-optional read of column 5 needs. Grouping gives one row per book, so authors "A"
  // and "B" arrive as "A, B".
  auto books = catalogue->prepare(fmt::format(
      "SELECT b.id, b.title, b.pubdate, {} AS page_count, b.path, "
      "COALESCE(GROUP_CONCAT(a.name, ', '), '') AS authors FROM books b "
      "LEFT JOIN books_authors_link l ON l.book = b.id LEFT JOIN authors a ON a.id = l.author "
      "GROUP BY b.id ORDER BY b.title COLLATE NOCASE ASC",
      pages));
  if (!books)
    return std::unexpected("Failed to prepare Calibre books query: " + books.error());

  // Immediate takes the write lock now, so a competing writer shows up here and not at the first
  // insert. Every return before the commit abandons the changes.
  auto tx = db.transaction(store::TransactionKind::immediate);
  if (!tx)
    return std::unexpected("Failed to begin calibre rescan: " + tx.error());
  // Clears the project's rows whatever their fingerprint, so those of earlier catalogue states do
  // not pile up.
  if (auto ok = db.execute("DELETE FROM calibre_books WHERE project_id = ?", project_id); !ok)
    return std::unexpected("Failed to clear cached calibre_books: " + ok.error());
  // Taken once: all rows of a scan and its state row carry the same time.
  const std::string time = utils::now_rfc3339();
  auto insert = db.prepare("INSERT INTO calibre_books (project_id, library_fingerprint, book_id, "
                           "title, authors, pubdate, page_count, cover_data_url, formats_json, "
                           "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert)
    return std::unexpected("Failed to prepare calibre_books insert: " + insert.error());

  std::vector<CalibreBookRecord> out;
  while (true) {
    auto more = books->step();
    if (!more)
      return std::unexpected("Failed to read row: " + more.error());
    if (!*more)
      break;
    // Turns a column's result into an error message, or nullopt when the column was read.
    auto field = [](std::string_view name, const auto& v) -> std::optional<std::string> {
      if (v)
        return std::nullopt;
      return fmt::format("Failed to read calibre {}: {}", name, v.error());
    };
    auto id = books->int64(0);
    auto title = books->text(1);
    auto pubdate = books->optional_text(2);
    auto page_count = books->optional_int64(3);
    auto path = books->text(4);
    auto authors = books->text(5);
    // One unreadable column ends the whole scan, and the values are dereferenced only after this
    // loop.
    for (auto e :
         {field("book_id", id), field("title", title), field("pubdate", pubdate),
          field("page_count", page_count), field("path", path), field("authors", authors)}) {
      if (e)
        return std::unexpected(*e);
    }
    // A second statement on the same connection, run while the books query is still part-way
    // through its rows; SQLite allows this.
    auto formats = read_formats(*catalogue, *id);
    if (!formats)
      return std::unexpected(formats.error());
    // Stored as a JSON array such as ["epub","pdf"], the form parse_formats reads back.
    const std::string formats_json = nlohmann::json(*formats).dump();
    // A book without a usable cover is still stored, with no cover value.
    auto cover = detect_cover_data_url(library, *path);
    if (auto b = insert->bind(project_id, fingerprint, *id, *title, *authors, *pubdate, *page_count,
                              cover, formats_json, time);
        !b)
      return std::unexpected("Failed to insert calibre_books row: " + b.error());
    if (auto ok = insert->run(); !ok)
      return std::unexpected("Failed to insert calibre_books row: " + ok.error());
    // The strings are moved out only now, because the insert above uses them.
    out.push_back(CalibreBookRecord{fingerprint, *id, std::move(*title), std::move(*authors),
                                    std::move(*pubdate), *page_count, std::move(cover),
                                    std::move(*formats)});
  }
  // A project has a single state row: the conflict clause overwrites it with the new fingerprint.
  // The path stored is the library folder, not the catalogue file.
  if (auto ok =
          db.execute("INSERT INTO calibre_library_state (project_id, library_path, "
                     "library_fingerprint, last_scanned_at) VALUES (?, ?, ?, ?) ON "
                     "CONFLICT(project_id) DO UPDATE SET library_path = excluded.library_path, "
                     "library_fingerprint = excluded.library_fingerprint, last_scanned_at = "
                     "excluded.last_scanned_at",
                     project_id, path_text(library), fingerprint, time);
      !ok)
    return std::unexpected("Failed to upsert calibre_library_state: " + ok.error());
  // The list is returned only once it has been stored; a failed commit gives an error even though
  // every book was read.
  if (auto ok = tx->commit(); !ok)
    return std::unexpected("Failed to commit calibre rescan: " + ok.error());
  return out;
}

} // namespace

// The ordered type keeps the keys in the order set here, and every key is present even when its
// value is absent.
nlohmann::ordered_json to_json(const CalibreBookRecord& r) {
  nlohmann::ordered_json j;
  j["library_fingerprint"] = r.library_fingerprint;
  j["book_id"] = r.book_id;
  j["title"] = r.title;
  j["authors"] = r.authors;
  j["pubdate"] = utils::json::or_null(r.pubdate);
  j["page_count"] = utils::json::or_null(r.page_count);
  j["cover_data_url"] = utils::json::or_null(r.cover_data_url);
  j["formats"] = utils::json::or_null(r.formats);
  return j;
}

// Three kinds of outcome: no catalogue gives an untouched status, one that cannot be opened gives
// a status with its path and an error text, and a failed home lookup or fingerprint is an error of
// the call itself. library_path names the metadata.db file, not its folder.
std::expected<LibraryStatus, std::string> detect_calibre() {
  auto home = knowledge_home_dir();
  if (!home)
    return std::unexpected(home.error());
  const fs::path file = catalogue_path(*home);
  std::error_code ec;
  // A check that itself fails, for example for lack of permission, counts as no library.
  if (!fs::exists(file, ec) || ec)
    return LibraryStatus{};
  LibraryStatus status;
  status.library_path = path_text(file);
  {
    // Opened only to learn whether it can be; the block ends the connection before the fingerprint
    // is taken.
    auto db = store::open_readonly_connection(file);
    if (!db) {
      status.error = "Cannot open Calibre database: " + db.error();
      return status;
    }
  }
  auto fingerprint = file_fingerprint(file);
  if (!fingerprint) {
    return std::unexpected(fmt::format("Failed to stat {}: {}", utils::debug_quote(file.string()),
                                       fingerprint.error()));
  }
  // Set only after the path is known and the fingerprint has been read, so an available status
  // carries both.
  status.available = true;
  status.library_fingerprint = std::move(*fingerprint);
  return status;
}

std::expected<std::vector<CalibreBookRecord>, std::string>
list_calibre_books_of(const std::string& project_id) {
  // Detection runs on every call, which is how a changed catalogue is noticed.
  auto status = detect_calibre();
  if (!status)
    return std::unexpected(status.error());
  // No catalogue and one that cannot be opened both give an empty list, not an error.
  if (!status->available)
    return std::vector<CalibreBookRecord>{};
  if (!status->library_path)
    return std::unexpected(std::string("Missing calibre library_path"));
  // The path is that of the catalogue file, so its parent, ".../Calibre Library", is the root that
  // book folders are relative to.
  const fs::path file(*status->library_path);
  if (!file.has_parent_path())
    return std::unexpected(std::string("Invalid calibre db path"));
  const fs::path library = file.parent_path();
  if (!status->library_fingerprint)
    return std::unexpected(std::string("Missing calibre library_fingerprint"));
  const std::string& fingerprint = *status->library_fingerprint;

  auto db = store::open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto cached = db->query_row(
      "SELECT library_fingerprint FROM calibre_library_state WHERE project_id = ?",
      [](const store::Statement& s) { return s.text(0); }, project_id);
  // Having no row is normal: the project was never scanned, and the rescan below follows. Any
  // other failure stops the listing.
  if (!cached && cached.error() != store::kNoRowsText)
    return std::unexpected("Failed to read calibre_library_state: " + cached.error());
  // rescan commits the rows and the state row together, so an equal fingerprint means the cached
  // rows are a complete scan of this catalogue state.
  if (cached && *cached == fingerprint)
    return read_cache(*db, project_id, fingerprint);
  return rescan(*db, project_id, file, library, fingerprint);
}

// Joins a relative path to the library, or gives nullopt if it could lead outside. The text is
// checked first, then the resolved location, since a symbolic link can leave the library without
// any ".." in the path.
std::optional<fs::path> path_inside_library(const fs::path& library, std::string_view relative) {
  const fs::path rel(std::string{relative});
  // Joining an absolute path would discard the library part altogether, so it is refused before
  // any join.
  if (relative.empty() || rel.is_absolute() || rel.has_root_name())
    return std::nullopt;
  // Any ".." is refused, even one that would stay inside, such as "a/../b".
  for (const auto& part : rel)
    if (part == "..")
      return std::nullopt;
  std::error_code ec;
  // Resolves links in the part that exists and keeps the rest as it is, so a file that is not
  // there can still be checked. The root is resolved too, as the library may itself be reached
  // through a link.
  const fs::path root = fs::weakly_canonical(library, ec);
  if (ec)
    return std::nullopt;
  const fs::path joined = fs::weakly_canonical(library / rel, ec);
  if (ec)
    return std::nullopt;
  // Compared component by component, so that "Library2" is not inside "Library".
  auto r = root.begin();
  auto j = joined.begin();
  // Only the root's components have to match. For root "/a/Lib" and "/a/Lib/x/y" the walk compares
  // "/", "a" and "Lib", then stops; what follows lies inside.
  for (; r != root.end(); ++r, ++j) {
    if (r->empty() && std::next(r) == root.end())
      break; // a trailing separator
    if (j == joined.end() || *r != *j)
      return std::nullopt;
  }
  // The path returned is the plain join, not the resolved one, so callers see it under the library
  // as they named it.
  return library / rel;
}

// Tries the names in order and returns the first that can be read, so a cover.jpg wins over a
// cover.png beside it. No outcome here is an error: a refused folder or a missing file just means
// no cover.
std::optional<std::string> detect_cover_data_url(const fs::path& library,
                                                 std::string_view book_path) {
  const auto folder = path_inside_library(library, book_path);
  if (!folder)
    return std::nullopt;
  for (const char* name : {"cover.jpg", "cover.jpeg", "cover.png"}) {
    auto bytes = utils::read_file(*folder / name);
    if (!bytes)
      continue;
    const std::string_view mime =
        std::string_view(name) == "cover.png" ? "image/png" : "image/jpeg";
    return data_url(mime, *bytes);
  }
  return std::nullopt;
}

// Works from the catalogue, not from the cache. The book's formats are matched against
// kBookFormats in that order, so a book held as PDF and EPUB resolves to its EPUB. Title and
// authors serve only the final error message.
std::expected<fs::path, std::string>
resolve_calibre_book_file(const fs::path& library, std::int64_t book_id, std::string_view title,
                          std::string_view authors, bool convert_markdown_sources) {
  const fs::path catalogue_file = library / "metadata.db";
  auto catalogue = store::open_readonly_connection(catalogue_file);
  if (!catalogue) {
    return std::unexpected(fmt::format(
        "open calibre db {}: {}", utils::debug_quote(catalogue_file.string()), catalogue.error()));
  }
  auto book_path = catalogue->query_row(
      "SELECT path FROM books WHERE id = ?", [](const store::Statement& s) { return s.text(0); },
      book_id);
  if (!book_path)
    return std::unexpected(
        fmt::format("resolve calibre book path for {}: {}", book_id, book_path.error()));
  auto stmt = catalogue->prepare("SELECT format, name FROM data WHERE book = ?");
  if (!stmt)
    return std::unexpected("prepare calibre formats query: " + stmt.error());
  if (auto b = stmt->bind(book_id); !b)
    return std::unexpected("query calibre formats: " + b.error());
  // Keyed by lower-case format, with the file name that belongs to it; if a format appears twice,
  // the later row replaces the earlier.
  std::map<std::string, std::string> names;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return std::unexpected("query calibre formats: " + more.error());
    if (!*more)
      break;
    auto format = stmt->text(0);
    if (!format)
      return std::unexpected("query calibre formats: " + format.error());
    auto name = stmt->text(1);
    if (!name)
      return std::unexpected("query calibre formats: " + name.error());
    names[utils::ascii_lower(*format)] = std::move(*name);
  }
  // The first format the book has settles the result: every path past the lookup returns, and a
  // missing file is an error, not a reason to try the next format.
  for (const std::string_view format : kBookFormats) {
    const auto it = names.find(std::string(format));
    if (it == names.end())
      continue;
    // The folder and the file name come from the catalogue: both must stay in the library.
    const std::string folder = *book_path;
    // A folder "Author/Title (7)" and a name "Title - Author" give "Author/Title (7)/Title -
    // Author.epub" under the library.
    auto file = path_inside_library(library, folder + "/" + it->second + "." + std::string(format));
    std::error_code ec;
    if (file && !fs::exists(*file, ec)) {
      // With no file under that name, the stored name is tried without the added extension,
      // through the same check. If that is not there either, the first path is kept and the test
      // for a regular file below reports it.
      if (auto bare = path_inside_library(library, folder + "/" + it->second);
          bare && fs::exists(*bare, ec))
        file = bare;
    }
    if (!file) {
      return std::unexpected(
          fmt::format("calibre book path outside the library: {}",
                      utils::debug_quote(folder + "/" + it->second + "." + std::string(format))));
    }
    // A folder of that name is refused here as well, and whether a Markdown file counts as
    // supported depends on the flag.
    if (!fs::is_regular_file(*file, ec) ||
        !is_supported_source_file(*file, convert_markdown_sources)) {
      return std::unexpected(fmt::format("calibre resolved file missing/unsupported: {}",
                                         utils::debug_quote(file->string())));
    }
    return *file;
  }
  // Reached only when the book has none of the formats in kBookFormats.
  return std::unexpected(
      fmt::format("no supported formats found for calibre book {} ({})", title, authors));
}

// Lists the books known to have no convertible format. It never reports an error: a book whose row
// or formats cannot be read is left out, so absence from the result does not prove that a book can
// be converted.
std::vector<UnsupportedFileInfo>
calibre_books_without_convertible_format(const std::string& project_id,
                                         const std::vector<std::string>& calibre_uris,
                                         bool convert_markdown_sources) {
  std::vector<UnsupportedFileInfo> out;
  if (calibre_uris.empty())
    return out;
  auto db = store::open_database(project_id);
  if (!db)
    return out;
  constexpr std::string_view kScheme = "calibre://";
  for (const auto& uri : calibre_uris) {
    const std::string_view rest = std::string_view(uri).substr(kScheme.size());
    const auto slash = rest.find('/');
    // Without the npos case, npos + 1 would wrap to 0 and the whole rest would be parsed as an id.
    const auto book_id = slash == std::string_view::npos
                             ? std::nullopt
                             : parse_signed_decimal(rest.substr(slash + 1));
    if (!uri.starts_with(kScheme) || !book_id)
      continue;
    // The fingerprint comes from the link, so a link made for an earlier state of the catalogue
    // finds no row once a rescan has replaced the cache, and is skipped.
    auto row = db->query_row(
        "SELECT title, formats_json FROM calibre_books WHERE project_id = ? AND "
        "library_fingerprint = ? AND book_id = ?",
        [](const store::Statement& s)
            -> std::expected<std::pair<std::string, std::optional<std::string>>, std::string> {
          auto title = s.text(0);
          if (!title)
            return std::unexpected(title.error());
          auto formats = s.optional_text(1);
          if (!formats)
            return std::unexpected(formats.error());
          return std::pair{std::move(*title), std::move(*formats)};
        },
        project_id, std::string(rest.substr(0, slash)), *book_id);
    if (!row)
      continue;
    // Unknown formats are skipped, but an empty list goes on: it matches nothing below and is
    // reported as a book with no file.
    const auto formats = parse_formats(row->second);
    if (!formats)
      continue;
    // Markdown counts only when its conversion is switched on: a book held only as "md" is
    // reported when the flag is false and passes when it is true.
    const bool convertible = std::ranges::any_of(*formats, [&](const std::string& f) {
      const std::string format = utils::ascii_lower(f);
      return std::ranges::find(kBookFormats, format) != std::end(kBookFormats) &&
             (format != "md" || convert_markdown_sources);
    });
    if (convertible)
      continue;
    // Joins the formats for the message: "azw3" and "mobi" become "AZW3, MOBI".
    std::string held;
    for (const auto& f : *formats)
      held += (held.empty() ? "" : ", ") + utils::ascii_upper(f);
    out.push_back(UnsupportedFileInfo{row->first, uri, "calibre",
                                      held.empty() ? "no supported formats found (the book has "
                                                     "no file)"
                                                   : "no supported formats found (the book is "
                                                     "only in " +
                                                         held + ")"});
  }
  return out;
}

// A catalogue that cannot be opened is still a normal reply, with its error text in the status;
// the command is refused only when detection itself fails.
KnowledgeReply detect_calibre_library(const handler::NoArgs&, handler::AppHandle&) {
  auto status = detect_calibre();
  if (!status)
    return std::unexpected(status.error());
  return to_json(*status);
}

KnowledgeReply list_calibre_books(const handler::ProjectArgs& args, handler::AppHandle&) {
  return project_listing(args,
                         [](const std::string& project) { return list_calibre_books_of(project); });
}

} // namespace vellumark::sources
