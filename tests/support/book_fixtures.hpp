/*
 * Builds the inputs of the book tests from small specs whose defaults already describe a usable
 * book, so a test sets just the fields it cares about. `epub_bytes` turns an `EpubSpec` into
 * archive bytes in memory, and `write_bytes` can put them on disk. `write_calibre_catalogue`
 * creates a database for a list of `CalibreBookSpec`, but not the book files it refers to; a test
 * that needs them has to write them itself.
 */
#pragma once
// Small books for the book-source tests: EPUB files zipped here, laid out the way reading
// programs write them (one element per line), and a Calibre catalogue written as a real SQLite
// file with the tables and columns the program reads.

#include "store/connection.hpp"
#include "support/zip_writer.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::testing {

// Values are pasted into the XML as they are, without escaping, so a title with `&` or `<` must
// already be written as an entity. The same freedom lets a test supply markup of its own.
struct EpubSpec {
  std::string title = "A Book";
  std::vector<std::string> creators = {"Ann Author"};
  std::string chapter_text = "The chapter of the book.";
  // Extra lines inside <metadata> and <manifest>.
  std::string metadata_lines;
  // Each line needs its own newline and indentation, since the text is inserted unchanged. Files
  // named here must be supplied through `members`.
  std::string manifest_lines;
  // Extra archive members (name, bytes).
  std::vector<std::pair<std::string, std::string>> members;
  std::string opf_path = "OEBPS/content.opf";
};

inline std::string epub_bytes(const EpubSpec& spec) {
  std::string metadata = "    <dc:title>" + spec.title + "</dc:title>\n";
  for (const auto& c : spec.creators)
    metadata += "    <dc:creator>" + c + "</dc:creator>\n";
  metadata += spec.metadata_lines;
  const std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">\n"
      "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n" +
      metadata +
      "  </metadata>\n"
      "  <manifest>\n"
      "    <item id=\"c\" href=\"ch.xhtml\" media-type=\"application/xhtml+xml\"/>\n" +
      spec.manifest_lines +
      "  </manifest>\n"
      "  <spine>\n    <itemref idref=\"c\"/>\n  </spine>\n"
      "</package>\n";
  const std::string container =
      "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
      "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n  <rootfiles>\n"
      "    <rootfile full-path=\"" +
      spec.opf_path +
      "\" media-type=\"application/oebps-package+xml\"/>\n  </rootfiles>\n</container>\n";
  // The manifest refers to `ch.xhtml` relative to the package file, so the chapter has to lie
  // beside it. `OEBPS/content.opf` gives `OEBPS/ch.xhtml`; a bare `content.opf` has no parent
  // folder and gives `ch.xhtml` at the root, without a leading slash.
  const std::string dir = std::filesystem::path(spec.opf_path).parent_path().string();
  const std::string prefix = dir.empty() ? "" : dir + "/";
  ZipWriter w;
  // The EPUB container format wants `mimetype` as the first member and uncompressed, so this call
  // must stay ahead of the others.
  w.add("mimetype", "application/epub+zip", ZipWriter::Method::Stored);
  w.add("META-INF/container.xml", container);
  w.add(spec.opf_path, opf);
  w.add(prefix + "ch.xhtml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<body><h1>Chapter One</h1><p>" +
            spec.chapter_text + "</p></body></html>");
  for (const auto& [name, bytes] : spec.members)
    w.add(name, bytes);
  return w.finish();
}

// Returns nothing because ASSERT macros need a void function. A failed assertion leaves just this
// helper, so the calling test goes on unless it checks for fatal failures.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(utils::write_file(path, bytes));
}

// `title` and `pages` are optional so that a row can lack them, whereas `path` is declared NOT
// NULL in the table. `path` and the names in `formats` are stored as given, and nothing checks
// that they agree with `id` or `authors`.
struct CalibreBookSpec {
  std::int64_t id = 1;
  std::optional<std::string> title = "A Book";
  std::string path = "Ann Author/A Book (1)";
  std::vector<std::string> authors = {"Ann Author"};
  // (format, file name without extension)
  std::vector<std::pair<std::string, std::string>> formats = {{"EPUB", "A Book - Ann Author"}};
  std::optional<std::int64_t> pages;
};

// A catalogue "metadata.db" in `library` with the given books; `pages_column` adds books.pages.
inline void write_calibre_catalogue(const std::filesystem::path& library,
                                    const std::vector<CalibreBookSpec>& books,
                                    bool pages_column = true) {
  std::filesystem::create_directories(library);
  auto db = store::open_connection(library / "metadata.db");
  ASSERT_TRUE(db) << db.error();
  // The tables are created without IF NOT EXISTS, so a library folder can be filled once; a second
  // call on it fails here.
  ASSERT_TRUE(db->execute_batch(std::string("CREATE TABLE books (id INTEGER PRIMARY KEY, title "
                                            "TEXT, pubdate TEXT, path TEXT NOT NULL") +
                                (pages_column ? ", pages INTEGER" : "") +
                                ");"
                                "CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT);"
                                "CREATE TABLE books_authors_link (book INTEGER, author INTEGER);"
                                "CREATE TABLE data (book INTEGER, format TEXT, name TEXT);"));
  // Author ids run on across books: one with two authors and another with one get 1, 2 and 3. A
  // name shared by two books therefore becomes two author rows, each linked to its own book.
  std::int64_t author_id = 0;
  for (const auto& b : books) {
    // Without the column the insert must not mention it, and any `pages` value in the spec is
    // silently dropped.
    if (pages_column) {
      ASSERT_TRUE(db->execute("INSERT INTO books (id, title, pubdate, path, pages) VALUES (?, ?, "
                              "'2001-02-03T00:00:00+00:00', ?, ?)",
                              b.id, b.title, b.path, b.pages));
    } else {
      ASSERT_TRUE(db->execute("INSERT INTO books (id, title, pubdate, path) VALUES (?, ?, "
                              "'2001-02-03T00:00:00+00:00', ?)",
                              b.id, b.title, b.path));
    }
    for (const auto& a : b.authors) {
      ++author_id;
      ASSERT_TRUE(db->execute("INSERT INTO authors (id, name) VALUES (?, ?)", author_id, a));
      ASSERT_TRUE(db->execute("INSERT INTO books_authors_link (book, author) VALUES (?, ?)", b.id,
                              author_id));
    }
    for (const auto& [format, name] : b.formats)
      ASSERT_TRUE(db->execute("INSERT INTO data (book, format, name) VALUES (?, ?, ?)", b.id,
                              format, name));
  }
  // Calibre keeps its catalogue in one file; nothing may wait in a write-ahead log.
  ASSERT_TRUE(db->execute_batch("PRAGMA journal_mode=DELETE"));
}

} // namespace vellumark::testing
