// Web pages and books in a whole build, driven through the command table: the sources are added
// and listed as the page does, then the pack is built and its knowledge documents read.

#include "convert/sandbox/conversion_budget.hpp"
#include "store/database.hpp"
#include "store/metadata.hpp"
#include "support/book_fixtures.hpp"
#include "support/home_fixture.hpp"
#include "support/http_server.hpp"
#include "support/sanitizers.hpp"
#include "support/table_call.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call_ok;
using ::testing::HasSubstr;
using ::testing::Not;

class KnowledgeBuild : public testing::HomeTest {
protected:
  void SetUp() override {
    HomeTest::SetUp();
    server_.server().Get("/article", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Field Notes</title>"
                      "<meta name=\"author\" content=\"Wren Writer\"></head>"
                      "<body><p>Birds of the northern marsh.</p></body></html>",
                      "text/html");
    });
    server_.server().Get("/scripted", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><script>render()</script></body></html>", "text/html");
    });
    // Two pages larger than the share of a build's own process: six MiB of short elements, and
    // six MiB of prose.
    server_.server().Get("/elements", [](const httplib::Request&, httplib::Response& res) {
      std::string page = "<html><body>";
      while (page.size() < (6u << 20))
        page += "<p>a</p>";
      res.set_content(page, "text/html");
    });
    server_.server().Get("/prose", [](const httplib::Request&, httplib::Response& res) {
      std::string page = "<html><head><title>Long Notes</title></head><body><p>";
      while (page.size() < (6u << 20))
        page += "The marsh birds keep to the reeds through the long winter. ";
      res.set_content(page + "</p><p>The last line of the notes.</p></body></html>", "text/html");
    });
    server_.start();
    project_ = call_ok("create_project", json::object())["project_id"];
  }

  std::string add_web(const std::string& path) {
    return call_ok("upsert_online_source",
                   {{"projectId", project_}, {"url", server_.url(path)}})["id"];
  }
  void select(const std::vector<std::string>& items) {
    call_ok("update_project", {{"projectId", project_}, {"updates", {{"selected_paths", items}}}});
  }
  fs::path pack() {
    return library() / store::read_project_metadata(project_)->internal_folder_name;
  }
  std::string read(const fs::path& p) { return utils::read_file(p).value_or("<missing>"); }
  json web_row(const std::string& id) {
    for (const auto& row : call_ok("list_online_sources", {{"projectId", project_}}))
      if (row["id"] == id)
        return row;
    return nullptr;
  }

  testing::TestHttpServer server_;
  std::string project_;
};

TEST_F(KnowledgeBuild, PagesAndBooksBecomeKnowledgeDocumentsAndFailuresAreListed) {
  // Web pages: one that converts (its author from the card's refresh), one missing, one that
  // needs a script.
  const std::string article = add_web("/article");
  call_ok("refresh_online_source_metadata", {{"projectId", project_}, {"sourceId", article}});
  const std::string missing = add_web("/missing");
  const std::string scripted = add_web("/scripted");

  // A Calibre book, listed once so that the project knows the library.
  testing::CalibreBookSpec cal;
  cal.title = "Marsh Atlas";
  cal.authors = {"Cal Author"};
  cal.path = "Cal Author/Marsh Atlas (1)";
  cal.formats = {{"EPUB", "Marsh Atlas"}};
  const fs::path calibre = home_.path() / "Calibre Library";
  testing::write_calibre_catalogue(calibre, {cal});
  testing::EpubSpec cal_book;
  cal_book.title = "Marsh Atlas";
  cal_book.chapter_text = "Maps of every reed bed.";
  testing::write_bytes(calibre / cal.path / "Marsh Atlas.epub", testing::epub_bytes(cal_book));
  const json cal_books = call_ok("list_calibre_books", {{"projectId", project_}});
  ASSERT_EQ(cal_books.size(), 1u);
  const std::string cal_item =
      "calibre://" + cal_books[0]["library_fingerprint"].get<std::string>() + "/1";

  // Two EPUB books in the Digital Editions folder; one is removed after it was listed, the other
  // has a replacement file.
  const fs::path editions = home_.path() / "Documents" / "Digital Editions";
  testing::EpubSpec kept;
  kept.title = "Heron Days";
  kept.creators = {"Ed Heron"};
  testing::write_bytes(editions / "heron.epub", testing::epub_bytes(kept));
  testing::EpubSpec gone;
  gone.title = "Lost Book";
  testing::write_bytes(editions / "lost.epub", testing::epub_bytes(gone));
  const json epubs = call_ok("list_epub_books", {{"projectId", project_}});
  ASSERT_EQ(epubs.size(), 2u);
  auto epub_item = [](const json& b) {
    return "epub://" + b["library_fingerprint"].get<std::string>() + "/" +
           b["epub_id"].get<std::string>();
  };
  const std::string heron = epub_item(epubs[0]);
  const std::string lost = epub_item(epubs[1]);
  ASSERT_EQ(epubs[1]["title"], "Lost Book");
  testing::EpubSpec replacement = kept;
  replacement.chapter_text = "The readable copy of the heron book.";
  testing::write_bytes(home_.path() / "copies" / "heron.epub", testing::epub_bytes(replacement));
  call_ok("set_epub_override",
          {{"projectId", project_},
           {"epubUri", heron},
           {"overrideFilePath", (home_.path() / "copies/heron.epub").string()}});
  fs::remove(editions / "lost.epub");

  const std::string stale_cal = "calibre://" + std::string(64, '0') + "/1";
  const std::string stale_epub =
      "epub://" + epubs[0]["library_fingerprint"].get<std::string>() + "/no-such-book";
  select({"web://" + article, "web://" + missing, "web://" + scripted, cal_item, stale_cal, heron,
          lost, stale_epub});

  EXPECT_EQ(call_ok("vellumark_project", {{"projectId", project_}}), nullptr);

  // The documents of what converted.
  const fs::path individual = pack() / "individual";
  const std::string page = read(individual / "field-notes.md");
  EXPECT_THAT(page, HasSubstr("Birds of the northern marsh."));
  EXPECT_THAT(page, HasSubstr("Wren Writer"));
  EXPECT_THAT(read(individual / "marsh-atlas-cal-author.md"), HasSubstr("Maps of every reed bed."));
  EXPECT_THAT(read(individual / "heron-days-ed-heron.md"),
              HasSubstr("The readable copy of the heron book."));

  // The page that was fetched is marked; the one that failed is not.
  EXPECT_EQ(web_row(article)["paywall_status"], "none");
  EXPECT_EQ(web_row(article)["last_fetch_status"], "ok");
  EXPECT_EQ(web_row(missing)["last_fetch_status"], "never");

  const std::string knowledge = read(pack() / "combined" / "knowledge.md");
  EXPECT_THAT(knowledge, HasSubstr("Birds of the northern marsh."));
  EXPECT_THAT(knowledge, HasSubstr("Maps of every reed bed."));
  EXPECT_THAT(knowledge, HasSubstr("The readable copy of the heron book."));
  EXPECT_THAT(knowledge, HasSubstr("## Conversion failures"));
  EXPECT_THAT(knowledge, Not(HasSubstr("paywalls")));
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"web://" + missing, "network_error: curl returned HTTP 404 Not Found"},
      {"web://" + scripted, "dynamic_js_render_required: This page appears to rely on JavaScript"},
      {stale_cal, "the book is no longer in the Calibre book list"},
      {lost, "Book: Lost Book \xE2\x80\x94 Ann Author: file missing or unsupported: " +
                 (editions / "lost.epub").string()},
      {stale_epub, "the book is no longer in the EPUB book list"},
  };
  for (const auto& [item, reason] : failures)
    EXPECT_THAT(knowledge, HasSubstr("### " + item + "\n\n" + reason)) << item;

  const std::string index = read(pack() / "combined" / "knowledge-index.md");
  EXPECT_THAT(index, HasSubstr("## Books"));
  EXPECT_THAT(index, HasSubstr("  - Source URI: " + cal_item));
  EXPECT_THAT(index, HasSubstr("  - Author: Ed Heron"));
  EXPECT_THAT(index, HasSubstr("## Web Sources"));
  EXPECT_THAT(index, HasSubstr("  - URL: " + server_.url("/article")));
  EXPECT_THAT(index, Not(HasSubstr(lost)));

  // Built again, every page and book keeps the name of its document.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(individual))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto first = names();
  EXPECT_EQ(call_ok("vellumark_project", {{"projectId", project_}}), nullptr);
  EXPECT_EQ(names(), first);
}

// Only when no knowledge item gave a document does the knowledge document consist of the
// failures; it names them, not a guess at the cause.
TEST_F(KnowledgeBuild, AllFailedKnowledgeDocumentListsTheRealReasons) {
  const std::string missing = add_web("/missing");
  select({"web://" + missing});
  EXPECT_EQ(call_ok("vellumark_project", {{"projectId", project_}}), nullptr);
  const std::string knowledge = read(pack() / "combined" / "knowledge.md");
  EXPECT_THAT(knowledge, HasSubstr("No knowledge content could be extracted"));
  EXPECT_THAT(knowledge, HasSubstr("network_error: curl returned HTTP 404 Not Found"));
  EXPECT_THAT(knowledge, Not(HasSubstr("paywalls")));
}

// An EPUB that cannot be converted still gets a document that points to the override.
TEST_F(KnowledgeBuild, UnconvertibleEpubGetsAFailureDocumentWithTheHint) {
  const fs::path editions = home_.path() / "Documents" / "Digital Editions";
  testing::EpubSpec locked;
  locked.title = "Locked";
  // Protected the way a store's copy is: the reader cannot take its text.
  locked.members = {{"META-INF/encrypted.xml", "<encrypted/>"}};
  testing::write_bytes(editions / "locked.epub", testing::epub_bytes(locked));
  const json epubs = call_ok("list_epub_books", {{"projectId", project_}});
  ASSERT_EQ(epubs.size(), 1u);
  const std::string item = "epub://" + epubs[0]["library_fingerprint"].get<std::string>() + "/" +
                           epubs[0]["epub_id"].get<std::string>();
  select({item});
  EXPECT_EQ(call_ok("vellumark_project", {{"projectId", project_}}), nullptr);
  const std::string doc = read(pack() / "individual" / "locked-ann-author.md");
  EXPECT_THAT(doc, HasSubstr("# Locked\n\n**Conversion failed.**\n\n"));
  EXPECT_THAT(doc, HasSubstr("use the Books UI to select an alternate file for this `epub://"));
  EXPECT_THAT(read(pack() / "combined" / "knowledge.md"),
              HasSubstr("### " + item + "\n\nBook: Locked \xE2\x80\x94 Ann Author: "));
}

// A large page is walked in a child held to the budget: one that needs more memory fails alone
// with the reason, and a large ordinary page beside it gives its document.
TEST_F(KnowledgeBuild, ALargePagePastItsBudgetFailsAloneWithTheReason) {
  if (testing::kUnderSanitizerAllocator)
    GTEST_SKIP() << testing::kBudgetOutcomesNeedTheOrdinaryAllocator;
  struct LowerBudget {
    convert::ConversionBudget before = convert::default_conversion_budget();
    LowerBudget() { convert::set_default_conversion_budget({std::chrono::seconds(30), 48u << 20}); }
    ~LowerBudget() { convert::set_default_conversion_budget(before); }
  } lower;
  const std::string bomb = add_web("/elements");
  const std::string long_page = add_web("/prose");
  const std::string article = add_web("/article");
  select({"web://" + bomb, "web://" + long_page, "web://" + article});
  EXPECT_EQ(call_ok("vellumark_project", {{"projectId", project_}}), nullptr);
  // The knowledge document, whole or in parts.
  std::string knowledge;
  for (const auto& e : fs::directory_iterator(pack() / "combined")) {
    if (e.path().filename().string().starts_with("knowledge"))
      knowledge += read(e.path());
  }
  EXPECT_THAT(knowledge, HasSubstr("corrupt_document: HTML conversion needed more than its "
                                   "memory budget of 48 MB and was stopped."));
  EXPECT_THAT(knowledge, HasSubstr("The last line of the notes."));
  EXPECT_THAT(knowledge, HasSubstr("Birds of the northern marsh."));
}

} // namespace
} // namespace vellumark::pack