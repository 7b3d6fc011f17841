// Builds of selections that hold files made to hurt: each ends with a clear word about the file
// or a bounded document for it, and every other file of the selection still makes its document.
#include "convert/sandbox/conversion_budget.hpp"
#include "pack/output/consent.hpp"
#include "sources/scan_local_path.hpp"
#include "support/bomb_fixtures.hpp"
#include "support/book_fixtures.hpp"
#include "support/build_commands.hpp"
#include "support/sanitizers.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BuildCommands;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::payloads;
using testing::stages;

class HostileFiles : public BuildCommands {
protected:
  // A file of `size` bytes of which none is written: the build must not read it to skip it.
  fs::path sparse_file(const std::string& rel, std::uintmax_t size) {
    const fs::path p = home_.write(rel, "");
    fs::resize_file(p, size);
    return p;
  }
  std::string document(const std::string& id, const std::string& name) {
    return utils::read_file(pack_folder(id) / "individual" / name).value_or("");
  }
  std::string combined_files(const std::string& id) {
    return utils::read_file(pack_folder(id) / "combined" / "files.md").value_or("");
  }
};

TEST_F(HostileFiles, FilesOverTheSizeLimitAreReportedTooLargeAndTheRestIsBuilt) {
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/notes.txt", "Notes that must stay in the pack.");
  sparse_file("Docs/huge.txt", std::uintmax_t{2} << 30);
  sparse_file("Docs/just over.csv", sources::kMaxSourceFileBytes + 1);
  const std::string id = new_project({docs.string()});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  auto events = app_.take();
  EXPECT_THAT(stages(events), Contains("finalizing|Converted 1 file (2 skipped)"));
  auto unsupported = payloads(events, "sv://progress-unsupported");
  std::sort(unsupported.begin(), unsupported.end(),
            [](const json& a, const json& b) { return a["file_name"] < b["file_name"]; });
  EXPECT_THAT(unsupported, ElementsAre(json{{"file_name", "huge.txt"},
                                            {"file_type", "txt"},
                                            {"reason", "File exceeds 200MB limit"}},
                                       json{{"file_name", "just over.csv"},
                                            {"file_type", "csv"},
                                            {"reason", "File exceeds 200MB limit"}}));
  EXPECT_THAT(individual_names(id), ElementsAre("notes.md"));
  EXPECT_THAT(combined_files(id), HasSubstr("Notes that must stay in the pack."));
  EXPECT_EQ(logs_containing("File exceeds 200MB limit").size(), 2u);

  // Selected on its own, the file is named as too large, not taken for an empty selection.
  const std::string alone = new_project({(docs / "huge.txt").string()});
  built = call("vellumark_project", {{"projectId", alone}});
  ASSERT_TRUE(built) << built.error();
  events = app_.take();
  EXPECT_THAT(stages(events),
              Contains("finalizing|No files produced output (all files were skipped or "
                       "unsupported)"));
  EXPECT_THAT(payloads(events, "sv://progress-unsupported"),
              ElementsAre(json{{"file_name", "huge.txt"},
                               {"file_type", "txt"},
                               {"reason", "File exceeds 200MB limit"}}));
}

// Names with a line feed, quotes, backslashes and dots (one that would climb out of its folder
// were its backslashes taken for separators), in a folder selected through "..": each file has
// its own document inside the pack, under its own name.
TEST_F(HostileFiles, OddFileNamesKeepTheirNamesAndTheirDocumentsStayInThePack) {
  const std::vector<std::string> names = {
      "line\nbreak.txt", "say \"hi\".txt", "it's.txt", "back\\slash.csv",
      "..\\..\\up.txt",  "a..b.txt",       "-.txt"};
  for (std::size_t i = 0; i < names.size(); ++i)
    home_.write("Docs/names/" + names[i], "Text of file " + std::to_string(i) + ".");
  fs::create_directories(home_.path() / "Docs/sub");
  // The dotted one counts as hidden inside the folder: it is selected on its own.
  const std::string id = new_project({(home_.path() / "Docs/sub/../names").string(),
                                      (home_.path() / "Docs/names/..\\..\\up.txt").string()});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  auto events = app_.take();
  EXPECT_THAT(stages(events), Contains("finalizing|Converted 7 files (0 skipped)"));
  EXPECT_TRUE(payloads(events, "vellumark-error").empty());

  const auto documents = individual_names(id);
  ASSERT_EQ(documents.size(), names.size());
  std::string all;
  for (const auto& d : documents) {
    EXPECT_TRUE(d.ends_with(".md")) << d;
    EXPECT_EQ(d.find_first_of("/\\\n\"'"), std::string::npos) << d;
    all += document(id, d);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_THAT(all, HasSubstr("    uri: " + yaml_quote(names[i]) + "\n")) << names[i];
    EXPECT_THAT(combined_files(id), HasSubstr("Text of file " + std::to_string(i) + "."));
  }

  // Nothing was written outside the selection, the application's folder and the library.
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    if (!e.is_regular_file())
      continue;
    const std::string rel = fs::relative(e.path(), home_.path()).string();
    EXPECT_TRUE(rel.starts_with("Docs/names/") || rel.starts_with(".local/share/Vellumark/") ||
                rel.starts_with("Documents/Vellumark Library/"))
        << rel;
  }
}

// 100,000 elements one inside the other: the page gives a document of bounded size, and the file
// next to it is built as ever.
TEST_F(HostileFiles, DeeplyNestedHtmlGivesABoundedDocument) {
  constexpr int kDepth = 100000;
  std::string html = "<html><body>";
  for (int i = 0; i < kDepth; ++i)
    html += "<div>";
  html += "Deep text";
  for (int i = 0; i < kDepth; ++i)
    html += "</div>";
  html += "</body></html>";
  home_.write("Docs/deep.html", html);
  home_.write("Docs/notes.txt", "Notes beside the deep page.");
  const std::string id = new_project({(home_.path() / "Docs").string()});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(payloads(app_.take(), "vellumark-error").empty());
  EXPECT_THAT(individual_names(id), ElementsAre("deep.md", "notes.md"));
  EXPECT_LT(document(id, "deep.md").size(), html.size());
  EXPECT_THAT(combined_files(id), HasSubstr("Notes beside the deep page."));
}

// A bomb of each container kind and a sheet that reads without end, beside an ordinary file of
// each kind: each bomb fails alone with the reason of its budget, and every other file converts.
TEST_F(HostileFiles, ContainersPastTheirBudgetFailAloneAndTheRestConvert) {
  if (testing::kUnderSanitizerAllocator)
    GTEST_SKIP() << testing::kBudgetOutcomesNeedTheOrdinaryAllocator;
  struct LowerBudget {
    convert::ConversionBudget before = convert::default_conversion_budget();
    LowerBudget() { convert::set_default_conversion_budget({std::chrono::seconds(3), 96u << 20}); }
    ~LowerBudget() { convert::set_default_conversion_budget(before); }
  } lower;
  home_.write("Docs/notes.txt", "Notes beside the bombs.");
  home_.write("Docs/report.docx", testing::docx_package(testing::docx_document_xml(testing::w_para(
                                      testing::w_run("The one line of the report.")))));
  home_.write("Docs/figures.xlsx", testing::ordinary_workbook());
  home_.write("Docs/book.epub", testing::epub_bytes({}));
  home_.write("Docs/paragraphs.docx", testing::document_of_repeated("<w:p/>  ", 200));
  home_.write("Docs/strings.xlsx", testing::workbook_of_repeated_strings("<si><t></t></si>", 200));
  home_.write("Docs/chapters.epub", testing::book_of_repeated("<p>a</p>", 200));
  home_.write("Docs/endless.xlsx", testing::workbook_of_repeated_cells("<x/>", 250));
  home_.write("Docs/wide.csv", testing::wide_table(20'000, 200'000));
  home_.write("Docs/regions.csv", "region,total\nNorth,17\n");
  const std::string id = new_project({(home_.path() / "Docs").string()});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  const auto events = app_.take();
  EXPECT_EQ(payloads(events, "vellumark-complete").size(), 1u);
  const struct {
    const char* document;
    const char* text;
  } expected[] = {
      {"notes.md", "Notes beside the bombs."},
      {"report.md", "The one line of the report."},
      {"figures.md", "| North | 17.5 |"},
      {"book.md", "The chapter of the book."},
      {"paragraphs.md", "- Reason: DOCX conversion took longer than its time budget of 3 s and "
                        "was stopped."},
      {"strings.md", "- Reason: XLSX conversion needed more than its memory budget of 96 MB "
                     "and was stopped."},
      {"chapters.md", "- Reason: EPUB conversion needed more than its memory budget of 96 MB "
                      "and was stopped."},
      {"endless.md", "- Reason: XLSX conversion took longer than its time budget of 3 s and was "
                     "stopped."},
      // Its table fills memory as fast as it takes time: either budget may be the first.
      {"wide.md", "- Reason: CSV conversion "},
      {"wide.md", "budget of "},
      {"regions.md", "| North | 17 |"},
  };
  for (const auto& e : expected)
    EXPECT_THAT(document(id, e.document), HasSubstr(e.text)) << e.document;
  const std::string combined = combined_files(id);
  for (const char* text : {"Notes beside the bombs.", "The one line of the report.",
                           "The chapter of the book.", "XLSX conversion took longer"})
    EXPECT_THAT(combined, HasSubstr(text));
}

// Files replaced by FIFOs once they were checked, before they are read: every reader refuses them
// at once instead of waiting for a writer that never comes, and the build goes on.
TEST_F(HostileFiles, AFileReplacedByAFifoAfterTheScanFailsAloneAndTheBuildEnds) {
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/notes.txt", "Notes that must stay in the pack.");
  const std::vector<std::string> names = {"pipe.txt",  "pipe.html", "pipe.docx",
                                          "pipe.epub", "pipe.pdf",  "pipe.xlsx"};
  for (const auto& name : names)
    home_.write("Docs/" + name, "text");
  const std::string id = new_project({docs.string()});
  app_.on_stage = [&](const json& p) {
    if (p["stage"] != "processing")
      return;
    for (const auto& name : names) {
      fs::remove(docs / name);
      ASSERT_EQ(::mkfifo((docs / name).c_str(), 0600), 0);
    }
  };
  auto built = call("vellumark_project", {{"projectId", id}});
  app_.on_stage = nullptr;
  ASSERT_TRUE(built) << built.error();
  const auto events = app_.take();
  EXPECT_THAT(stages(events), Contains("finalizing|Finalizing"));
  EXPECT_THAT(individual_names(id), Contains("notes.md"));
  EXPECT_THAT(combined_files(id), HasSubstr("Notes that must stay in the pack."));
  // The text and HTML readers name the cause; the containers fail as unreadable files.
  std::size_t named = 0;
  for (const auto& doc : individual_names(id))
    named += document(id, doc).find("Not a regular file") != std::string::npos;
  EXPECT_GE(named, 2u);
}

// Names that promise text over content that is not: a PDF goes to the PDF reader, an image and
// random bytes fail with the reason, and text in a single-byte charset is still text.
TEST_F(HostileFiles, BinaryContentUnderATextNameIsNotPutIntoThePack) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources "
      "<< /Font << /F1 5 0 R >> >> >> endobj\n"
      "4 0 obj << /Length 46 >> stream\nBT /F1 12 Tf 20 100 Td (Words of the PDF) Tj ET\nendstream "
      "endobj\n5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
      "trailer << /Root 1 0 R >>\n%%EOF\n";
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string(4000, '\x7f');
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 60000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  const fs::path docs = home_.path() / "Docs";
  home_.write("Docs/report.html", pdf);
  home_.write("Docs/picture.txt", png);
  home_.write("Docs/numbers.csv", noise);
  home_.write("Docs/caf\xc3\xa9.txt", "Un caf\xe9 cr\xe8me, s'il vous pla\xeet.");
  const std::string id = new_project({docs.string()});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  const auto events = app_.take();
  EXPECT_THAT(stages(events), Contains("finalizing|Converted 2 files (2 skipped)"));
  const std::string files = combined_files(id);
  EXPECT_THAT(files, HasSubstr("Words of the PDF"));
  EXPECT_THAT(files, HasSubstr("s'il vous pla"));
  EXPECT_THAT(document(id, "picture.md"),
              HasSubstr("The file's content is not text (a PNG image)"));
  EXPECT_THAT(document(id, "numbers.md"),
              HasSubstr("The file's content is not text (binary data)"));
  EXPECT_EQ(files.find("\x89PNG"), std::string::npos);
  EXPECT_LT(files.size(), 20000u);
}

} // namespace
} // namespace vellumark::pack