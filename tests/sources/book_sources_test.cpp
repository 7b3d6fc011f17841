/*
 * Exercises the Calibre and Digital Editions book sources on small libraries built in a test home
 * folder, partly through the command table and partly by calling path and markup helpers directly.
 * A listing scans files into the project's database, and later listings are checked against those
 * rows, so several tests look at the command's result and the stored rows side by side. Changing a
 * file's modification time is how the tests make a source look changed. The project has to be
 * seeded before a listing or override is requested for it.
 */
#include "sources/calibre.hpp"
#include "sources/epub_library.hpp"
#include "store/database.hpp"
#include "support/book_fixtures.hpp"
#include "support/home_fixture.hpp"
#include "support/store_fixture.hpp"
#include "support/table_call.hpp"
#include "utils/paths.hpp"
#include "utils/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace vellumark::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call_error;
using testing::call_ok;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kProject = "p1";

// calibre() and editions() only build paths and create nothing, so a library stays absent until a
// test writes into its folder.
class BookSources : public testing::HomeTest {
protected:
  // This override replaces the base SetUp, so the base version has to be called by hand; it runs
  // before the project is seeded.
  void SetUp() override {
    HomeTest::SetUp();
    store::store_testing::seed_project(kProject);
  }
  fs::path calibre() const { return home_.path() / "Calibre Library"; }
  fs::path editions() const { return home_.path() / "Documents" / "Digital Editions"; }
  json list_calibre() { return call_ok("list_calibre_books", {{"projectId", kProject}}); }
  json list_epubs() { return call_ok("list_epub_books", {{"projectId", kProject}}); }
  // Reads the fingerprint from the project's state row. A project without such a row gives
  // nullopt, so comparing two results shows whether a scan was recorded in between.
  std::optional<std::string> state_fingerprint() {
    auto db = store::open_database(kProject);
    auto fp = db->query_row(
        "SELECT library_fingerprint FROM calibre_library_state WHERE project_id = ?",
        [](const store::Statement& s) { return s.text(0); }, std::string(kProject));
    return fp ? std::optional<std::string>(*fp) : std::nullopt;
  }
  // Moves the modification time into the past and leaves the contents alone. A test can thus make
  // a file look changed at once, without waiting for the file system clock to advance.
  static void age(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
};

// --- Calibre --------------------------------------------------------------------------------

TEST_F(BookSources, CalibreDetectionReportsMissingUnreadableAndPresentLibraries) {
  // A missing library is an ordinary state: available is false but error stays null, and the
  // listing is empty instead of failing.
  json status = call_ok("detect_calibre_library", json::object());
  EXPECT_EQ(status, json::parse(R"({"available":false,"library_path":null,
                                   "library_fingerprint":null,"error":null})"));
  EXPECT_TRUE(list_calibre().empty());

  // A file that exists but is no database is told apart from a missing one by its path and an
  // error text in the status. The listing still succeeds with no books.
  home_.write("Calibre Library/metadata.db", "this is not a database, only some text bytes");
  status = call_ok("detect_calibre_library", json::object());
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["library_path"], (calibre() / "metadata.db").string());
  EXPECT_THAT(status["error"].get<std::string>(), StartsWith("Cannot open Calibre database: "));
  EXPECT_TRUE(list_calibre().empty());

  fs::remove(calibre() / "metadata.db");
  testing::write_calibre_catalogue(calibre(), {});
  status = call_ok("detect_calibre_library", json::object());
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["library_fingerprint"].get<std::string>().size(), 64u);
}

TEST_F(BookSources, CalibreListingReadsTheCatalogueThenServesItsCache) {
  // The book beta is written first and names PDF before EPUB, so the sorted books and formats
  // expected below cannot come from the order of insertion.
  testing::CalibreBookSpec two_authors;
  two_authors.id = 7;
  two_authors.title = "beta";
  two_authors.path = "Ann/beta (7)";
  two_authors.authors = {"Ann", "Bob"};
  two_authors.formats = {{"PDF", "beta"}, {"EPUB", "beta"}};
  two_authors.pages = 321;
  testing::CalibreBookSpec no_author;
  no_author.id = 3;
  no_author.title = "Alpha";
  no_author.path = "Unknown/Alpha (3)";
  no_author.authors = {};
  no_author.formats = {};
  testing::write_calibre_catalogue(calibre(), {two_authors, no_author});
  home_.write("Calibre Library/Ann/beta (7)/cover.jpg", "JPEG");
  // With both covers present the JPEG one wins; the other book shows that a PNG is used when it
  // stands alone. The expected URLs carry the file bytes in base64: the three bytes of PNG become
  // UE5H without padding, the four of JPEG become SlBFRw== with two padding signs.
  home_.write("Calibre Library/Ann/beta (7)/cover.png", "PNG");
  home_.write("Calibre Library/Unknown/Alpha (3)/cover.png", "PNG");

  const json books = list_calibre();
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0]["title"], "Alpha");
  EXPECT_EQ(books[0]["authors"], "");
  EXPECT_EQ(books[0]["page_count"], nullptr);
  EXPECT_EQ(books[0]["formats"], json::array());
  EXPECT_EQ(books[0]["cover_data_url"], "data:image/png;base64,UE5H");
  EXPECT_EQ(books[1]["book_id"], 7);
  EXPECT_EQ(books[1]["authors"], "Ann, Bob");
  EXPECT_EQ(books[1]["pubdate"], "2001-02-03T00:00:00+00:00");
  EXPECT_EQ(books[1]["page_count"], 321);
  EXPECT_EQ(books[1]["formats"], json::parse(R"(["epub","pdf"])"));
  EXPECT_EQ(books[1]["cover_data_url"], "data:image/jpeg;base64,SlBFRw==");

  // While the catalogue is unchanged the cache answers, a damaged formats column included.
  store::store_testing::exec_in(kProject, "UPDATE calibre_books SET formats_json = 'nope' WHERE "
                                          "book_id = 7");
  json cached = list_calibre();
  // Damaged JSON in the column turns into null for that one field and leaves the rest of the
  // listing intact. It also proves that the answer came from the stored rows, since a rescan would
  // have restored the formats.
  EXPECT_EQ(cached[1]["formats"], nullptr);
  EXPECT_EQ(cached[0], books[0]);

  // Calibre writing its catalogue changes the fingerprint: the cache is replaced.
  const auto old_fp = state_fingerprint();
  // The new time, 100 seconds back, is enough to force a rescan although the catalogue's contents
  // are the same. The old fingerprint has to be read before this point, because the next listing
  // overwrites it.
  age(calibre() / "metadata.db", 100);
  const json rescanned = list_calibre();
  EXPECT_EQ(rescanned[1]["formats"], json::parse(R"(["epub","pdf"])"));
  EXPECT_NE(state_fingerprint(), old_fp);
  auto db = store::open_database(kProject);
  // Rows of the earlier scan must be deleted, not just passed over, or each change of the
  // catalogue would leave another set behind.
  auto stale = db->query_row(
      "SELECT COUNT(*) FROM calibre_books WHERE library_fingerprint = ?",
      [](const store::Statement& s) { return s.int64(0); }, *old_fp);
  EXPECT_EQ(*stale, 0);
}

// A rescan that fails part-way leaves the earlier cache and its state row as they were, instead
// of a state row that claims a scan which never finished.
TEST_F(BookSources, CalibreRescanThatFailsLeavesTheEarlierCacheWhole) {
  testing::CalibreBookSpec book;
  testing::write_calibre_catalogue(calibre(), {book});
  ASSERT_EQ(list_calibre().size(), 1u);
  const auto fp = state_fingerprint();

  // The new catalogue holds the same book plus one whose title is null, which makes the scan fail.
  // Ageing the file gives it another modification time, so that the listing rescans instead of
  // answering from the cache.
  fs::remove(calibre() / "metadata.db");
  testing::CalibreBookSpec untitled;
  untitled.id = 2;
  untitled.title = std::nullopt;
  testing::write_calibre_catalogue(calibre(), {book, untitled});
  age(calibre() / "metadata.db", 50);
  EXPECT_THAT(call_error("list_calibre_books", {{"projectId", kProject}}),
              StartsWith("Failed to read calibre title: "));
  EXPECT_EQ(state_fingerprint(), fp);
  auto db = store::open_database(kProject);
  // The one book of the first scan must still be stored under the unchanged fingerprint, so state
  // row and book rows keep matching.
  auto rows = db->query_row(
      "SELECT COUNT(*) FROM calibre_books WHERE library_fingerprint = ?",
      [](const store::Statement& s) { return s.int64(0); }, *fp);
  EXPECT_EQ(*rows, 1);
}

TEST_F(BookSources, CatalogueTextsCannotNameAPlaceOutsideTheLibrary) {
  const fs::path library = calibre();
  fs::create_directories(library / "Ann" / "Book (1)");
  fs::create_directories(home_.path() / "outside");
  // The link itself lies in the library but leads out of it, so a check of the text alone would
  // accept it. It has to be resolved before the comparison.
  fs::create_directory_symlink(home_.path() / "outside", library / "escape");
  struct Case {
    std::string relative;
    bool inside;
  };
  // Book.epub is never created here, so a path may be inside without existing. Ann/../../outside
  // enters Ann, returns to the library and then climbs to the home folder, so it is refused.
  // Ann/.. ends at the library folder itself, which does not count as inside it either.
  const std::vector<Case> cases = {
      {"Ann/Book (1)", true},
      {"Ann/Book (1)/Book.epub", true},
      {"", false},
      {"/etc", false},
      {"../outside", false},
      {"Ann/../../outside", false},
      {"Ann/..", false},
      {"escape/secret.epub", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_inside_library(library, c.relative).has_value(), c.inside) << c.relative;

  // A cover really exists in the outside folder, so the empty results come from the path check and
  // not from a missing image.
  home_.write("outside/cover.jpg", "SECRET");
  EXPECT_FALSE(detect_cover_data_url(library, "escape"));
  EXPECT_FALSE(detect_cover_data_url(library, "../outside"));
}

TEST_F(BookSources, CalibreBookFileFollowsTheFormatPreference) {
  testing::CalibreBookSpec both;
  // PDF is named first and both files exist on disk, yet the EPUB is expected: the preference
  // decides, not the order in the catalogue.
  both.formats = {{"PDF", "book"}, {"EPUB", "book"}};
  both.path = "Ann/Book (1)";
  testing::CalibreBookSpec pdf_only = both;
  pdf_only.id = 2;
  pdf_only.formats = {{"PDF", "book"}};
  pdf_only.path = "Ann/Pdf (2)";
  // This book keeps the path of the first one, whose folder holds an EPUB and a PDF. It is still
  // refused, because the formats named in the catalogue count and not the files found in the
  // folder.
  testing::CalibreBookSpec mobi = both;
  mobi.id = 3;
  mobi.formats = {{"MOBI", "book"}, {"AZW3", "book"}};
  // The formats are supported here, so the path that climbs out of the library is what makes the
  // lookup fail.
  testing::CalibreBookSpec climbing = both;
  climbing.id = 4;
  climbing.path = "../../elsewhere";
  testing::write_calibre_catalogue(calibre(), {both, pdf_only, mobi, climbing});
  home_.write("Calibre Library/Ann/Book (1)/book.epub", "x");
  home_.write("Calibre Library/Ann/Book (1)/book.pdf", "x");
  home_.write("Calibre Library/Ann/Pdf (2)/book.pdf", "x");

  // The book is found by its id. T and A match no title or author given above and turn up in the
  // text of the error for book 3.
  EXPECT_EQ(resolve_calibre_book_file(calibre(), 1, "T", "A", false).value(),
            calibre() / "Ann/Book (1)/book.epub");
  EXPECT_EQ(resolve_calibre_book_file(calibre(), 2, "T", "A", false).value(),
            calibre() / "Ann/Pdf (2)/book.pdf");
  EXPECT_EQ(resolve_calibre_book_file(calibre(), 3, "T", "A", false).error(),
            "no supported formats found for calibre book T (A)");
  EXPECT_THAT(resolve_calibre_book_file(calibre(), 4, "T", "A", false).error(),
              StartsWith("calibre book path outside the library: "));
  // No book has id 99, so the lookup of its path fails and the error names the id.
  EXPECT_THAT(resolve_calibre_book_file(calibre(), 99, "T", "A", false).error(),
              StartsWith("resolve calibre book path for 99: "));
}

TEST_F(BookSources, WithoutAHomeFolderBothLibrariesFail) {
  ::unsetenv("HOME");
  // Without a home folder there is no place to search, so detection is an error here, unlike the
  // missing library that is reported as available false.
  EXPECT_EQ(call_error("detect_calibre_library", json::object()),
            "Could not determine home directory");
  EXPECT_EQ(call_error("detect_ade_library", json::object()), "Could not determine home directory");
}

// --- Digital Editions -----------------------------------------------------------------------

TEST_F(BookSources, EpubFolderIsFoundOnlyWithBooksAtMostOneLevelDown) {
  EXPECT_EQ(call_ok("detect_ade_library", json::object())["available"], false);
  EXPECT_TRUE(list_epubs().empty());

  // This book lies two folders below Digital Editions, too deep to count, so that folder is passed
  // over and My Digital Editions is reported instead.
  testing::write_bytes(editions() / "a" / "b" / "deep.epub", testing::epub_bytes({}));
  const fs::path mine = home_.path() / "Documents" / "My Digital Editions";
  // The extension is matched without regard to case. The file named just .epub in the same folder
  // is left out of the list, as a name that starts with its only dot has no extension.
  testing::write_bytes(mine / "sub" / "Book.EPUB", testing::epub_bytes({}));
  testing::write_bytes(mine / ".epub", "x");
  json status = call_ok("detect_ade_library", json::object());
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["library_path"], mine.string());
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(list_epubs_shallow(mine), std::vector<fs::path>{mine / "sub" / "Book.EPUB"});
}

TEST_F(BookSources, EpubListingReadsPackagesAndCoversAndSkipsALinkedDuplicate) {
  testing::EpubSpec full;
  full.title = "beta";
  // The blank creator is dropped before the names are joined, which gives "Ann, Bob" without an
  // empty place between them.
  full.creators = {"Ann", "  ", "Bob"};
  // The first page count is not a number and is skipped, so the second one, +12, gives 12.
  full.metadata_lines = "    <dc:date>2020-05-01</dc:date>\n"
                        "    <meta name=\"calibre:pages\" content=\"abc\"/>\n"
                        "    <meta name=\"calibre:pages\" content=\"+12\"/>\n"
                        "    <meta name=\"cover\" content=\"old\"/>\n";
  // Two covers compete: the metadata points at old.jpg, while the manifest marks the other image
  // as cover-image, and that mark wins. Its item has no media type, so image/png has to come from
  // the file name, whose extension is in upper case.
  full.manifest_lines =
      "    <item id=\"old\" href=\"old.jpg\" media-type=\"image/jpeg\"/>\n"
      "    <item id=\"img\" href=\"images/cover.PNG\" properties=\"cover-image\"/>\n";
  full.members = {{"OEBPS/images/cover.PNG", "PNGDATA"}, {"OEBPS/old.jpg", "JPG"}};
  testing::write_bytes(editions() / "beta.epub", testing::epub_bytes(full));
  // A file that is not a zip archive stays in the listing, with its file name as the title,
  // Unknown as the author and no cover.
  testing::write_bytes(editions() / "broken.epub", "not a zip");
  testing::EpubSpec alpha;
  alpha.title = "alpha";
  testing::write_bytes(editions() / "shelf" / "alpha.epub", testing::epub_bytes(alpha));
  // The same file reached through a link is the same book.
  fs::create_symlink(editions() / "beta.epub", editions() / "beta-link.epub");

  const json books = list_epubs();
  // Four directory entries give three books, since the link and beta.epub lead to the same file.
  // The books come sorted by title, which puts the one from the subfolder first.
  ASSERT_EQ(books.size(), 3u) << books.dump();
  EXPECT_EQ(books[0]["title"], "alpha");
  EXPECT_EQ(books[1]["title"], "beta");
  EXPECT_EQ(books[1]["authors"], "Ann, Bob");
  EXPECT_EQ(books[1]["pubdate"], "2020-05-01");
  EXPECT_EQ(books[1]["page_count"], 12);
  EXPECT_EQ(books[1]["cover_data_url"], "data:image/png;base64,UE5HREFUQQ==");
  EXPECT_EQ(books[2]["title"], "broken");
  EXPECT_EQ(books[2]["authors"], "Unknown");
  EXPECT_EQ(books[2]["cover_data_url"], nullptr);
  const std::string id = books[1]["epub_id"];
  // The cover is also stored as a file in the project folder. Its name carries the book's id and
  // an extension that follows the image type, here png in lower case.
  const fs::path cover =
      *utils::get_project_dir(kProject) / "knowledge_covers" / ("epub_" + id + ".png");
  EXPECT_EQ(utils::read_file(cover).value_or(""), "PNGDATA");
  EXPECT_FALSE(logs_containing("same file as a book already listed").empty());

  // Listing again changes nothing; a changed file is a new book.
  EXPECT_EQ(list_epubs(), books);
  age(editions() / "beta.epub", 30);
  const json after = list_epubs();
  // The contents of beta.epub are the same and it keeps its place in the list, but the new
  // modification time alone changes its id.
  EXPECT_NE(after[1]["epub_id"], id);
  auto db = store::open_database(kProject);
  // The row under the old id has to go, or the same file would be stored as two books.
  auto old_row = db->query_row(
      "SELECT COUNT(*) FROM epub_books WHERE epub_id = ?",
      [](const store::Statement& s) { return s.int64(0); }, id);
  EXPECT_EQ(*old_row, 0);
}

TEST(EpubPackageText, MemberNamesTagsAndAttributes) {
  // The leading slash and the fragment are dropped and %20 becomes a space, which gives the form
  // in which zip members are named.
  EXPECT_EQ(normalize_epub_zip_path("/OEBPS/cover%20image.jpg#x"), "OEBPS/cover image.jpg");
  // Backslashes become slashes. A lone FF byte is not valid UTF-8, so the escape %FF stays as it
  // was written.
  EXPECT_EQ(normalize_epub_zip_path("a\\b%FF.jpg"), "a/b%FF.jpg");
  // The tag is found with or without a namespace prefix, its attributes are skipped and the text
  // is trimmed. Without a closing tag there is no result.
  EXPECT_EQ(find_tag_text("<dc:title id='t'> T </dc:title>", "title"), "T");
  EXPECT_EQ(find_tag_text("<title>Plain</title>", "title"), "Plain");
  EXPECT_EQ(find_tag_text("<dc:title>open", "title"), std::nullopt);
  // The name must match as a whole: data-href ends in href but must not supply the value. A value
  // without its closing quote runs to the end of the text.
  EXPECT_EQ(find_attr("<a data-href='x' href=\"y\">", "href"), "y");
  EXPECT_EQ(find_attr("<a href='unterminated", "href"), "unterminated");
  EXPECT_EQ(guess_mime_from_path("Cover.PNG").first, "image/png");
  // A type that is not recognised falls back to JPEG, for the media type and the extension alike.
  const auto gif = guess_mime_from_path("cover.gif");
  EXPECT_EQ(gif.first, "image/jpeg");
  EXPECT_EQ(gif.second, "jpg");
}

// --- Overrides ------------------------------------------------------------------------------

TEST_F(BookSources, OverridesAreSetReplacedListedAndCleared) {
  const fs::path file = home_.write("copy.pdf", "%PDF");
  const fs::path other = home_.write("other.pdf", "%PDF");
  EXPECT_EQ(call_error("set_epub_override", {{"projectId", kProject},
                                             {"epubUri", "EPUB://fp/1"},
                                             {"overrideFilePath", file.string()}}),
            "Invalid epub_uri (must start with epub://)");
  // The home folder exists but is not a file, and the error is worded as if nothing were there.
  EXPECT_EQ(call_error("set_epub_override", {{"projectId", kProject},
                                             {"epubUri", "epub://fp/1"},
                                             {"overrideFilePath", home_.path().string()}}),
            "Override file does not exist: " + home_.path().string());

  // The clock is fixed to a different day before each write, so that updated_at and the order of
  // the list can be predicted.
  utils::set_clock_for_tests([] { return utils::parse_rfc3339("2025-01-01T00:00:00Z").value(); });
  EXPECT_EQ(call_ok("set_epub_override", {{"projectId", kProject},
                                          {"epubUri", "epub://fp/1"},
                                          {"overrideFilePath", file.string()}}),
            true);
  utils::set_clock_for_tests([] { return utils::parse_rfc3339("2025-01-02T00:00:00Z").value(); });
  EXPECT_EQ(call_ok("set_epub_override", {{"projectId", kProject},
                                          {"epubUri", "epub://fp/2"},
                                          {"overrideFilePath", file.string()}}),
            true);
  // Setting fp/1 again replaces its row instead of adding one. Its date moves from January 1 to
  // January 3, past the January 2 of fp/2, so it is listed first: the newest change leads.
  utils::set_clock_for_tests([] { return utils::parse_rfc3339("2025-01-03T00:00:00Z").value(); });
  EXPECT_EQ(call_ok("set_epub_override", {{"projectId", kProject},
                                          {"epubUri", "epub://fp/1"},
                                          {"overrideFilePath", other.string()}}),
            true);
  utils::set_clock_for_tests(nullptr);
  const json listed = call_ok("list_epub_overrides", {{"projectId", kProject}});
  EXPECT_EQ(listed,
            json::parse(R"([{"epub_uri":"epub://fp/1","override_file_path":")" + other.string() +
                        R"(","updated_at":"2025-01-03T00:00:00+00:00"},
                                {"epub_uri":"epub://fp/2","override_file_path":")" +
                        file.string() + R"(","updated_at":"2025-01-02T00:00:00+00:00"}])"));

  // Clearing reports whether a row was removed. The second call finds none and returns false
  // without an error, and the override of fp/1 stays.
  const json clear = {{"projectId", kProject}, {"epubUri", "epub://fp/2"}};
  EXPECT_EQ(call_ok("clear_epub_override", clear), true);
  EXPECT_EQ(call_ok("clear_epub_override", clear), false);
  EXPECT_EQ(call_ok("list_epub_overrides", {{"projectId", kProject}}).size(), 1u);
}

} // namespace
} // namespace vellumark::sources
