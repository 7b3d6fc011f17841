// Conversions held to a time and a memory budget in a child process: an ordinary file of every
// kind converts there exactly as it does in the calling process, and a file made to inflate or
// run without end fails alone with the reason of its kind.
#include "convert/sandbox/conversion_budget.hpp"

#include "convert/office/docx.hpp"
#include "convert/web/epub.hpp"
#include "convert/web/html.hpp"
#include "convert/text/local.hpp"
#include "convert/pdf/pdf.hpp"
#include "convert/office/xlsx.hpp"
#include "convert/web/xml.hpp"

#include "support/bomb_fixtures.hpp"
#include "support/book_fixtures.hpp"
#include "support/convert_results.hpp"
#include "support/docx_fixture.hpp"
#include "support/pdf_writer.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vellumark::convert {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::TempDir;

// The route's converter, as the build calls it in its own process.
Conversion conversion_of(LocalRoute route, const fs::path& path, const ConvertArgs& args) {
  return [=]() -> std::expected<ConvertFileResult, std::string> {
    auto shown = [](auto r) -> std::expected<ConvertFileResult, std::string> {
      if (!r)
        return std::unexpected(r.error().display());
      return std::move(*r);
    };
    switch (route) {
    case LocalRoute::Text:
      return shown(convert_local_file_to_result(path, args));
    case LocalRoute::Html:
      return shown(convert_html_file_to_result(path, args));
    case LocalRoute::Xml:
      return shown(convert_xml_file_to_result(path, args));
    case LocalRoute::Pdf:
      return convert_pdf_file_to_result(path, args);
    case LocalRoute::Docx:
      return convert_docx_file_to_result(path, args);
    case LocalRoute::Xlsx:
      return convert_xlsx_file_to_result(path, args);
    default:
      return convert_epub_file_to_result(path, args);
    }
  };
}

ConvertArgs with_section() {
  ConvertArgs args;
  args.profile = "llm_full";
  args.file_id = "file-1";
  args.author_id = "author-1";
  args.file_version = 3;
  return args;
}

TEST(ConversionBudget, AnOrdinaryFileOfEachKindConvertsAsItDoesInTheCallingProcess) {
  TempDir dir;
  const std::string document = testing::docx_document_xml(
      testing::w_para(testing::w_run("Quarterly report"), "Heading1") +
      testing::w_para(testing::w_run("The figures rose in every region.")));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"notes.txt", "Plain notes of a meeting.\n\nA second paragraph.\n"},
      {"figures.csv", "region,total\nNorth,17\nSouth,23\n"},
      {"page.html", "<html><head><title>A page</title></head><body><h1>Heading</h1><p>Text of "
                    "the page.</p><table><tr><td>a</td><td>b</td></tr></table></body></html>"},
      {"feed.xml", "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>News</title>"
                   "<item><title>First</title><description>The first item.</description></item>"
                   "</channel></rss>"},
      {"report.docx", testing::docx_package(document)},
      {"figures.xlsx", testing::ordinary_workbook()},
      {"book.epub", testing::epub_bytes({})},
      {"letter.pdf", testing::build_pdf({testing::page(
                         testing::text_at(72, 700, "A letter of one page, in one line."))})},
      // Files that do not read as their kind fail alike both ways.
      {"broken.docx", "not an archive"},
      {"broken.xml", "<unclosed"},
      {"binary.txt", std::string("text\0with\xff bytes that are not UTF-8\x80", 37)},
  };
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  const ConvertArgs args = with_section();
  for (const auto& c : cases) {
    const fs::path path = dir.write(c.name, c.bytes);
    const LocalRoute route = classify_local_route(path);
    const auto here = conversion_of(route, path, args)();
    const auto there = convert_within_budget(route, path, args, conversion_of(route, path, args));
    ASSERT_EQ(here.has_value(), there.has_value()) << c.name;
    if (!here) {
      EXPECT_EQ(here.error(), there.error()) << c.name;
      continue;
    }
    testing::expect_same_result(*there, *here, c.name);
  }
  // An error of the converter comes back as the same error.
  const fs::path missing = dir / "missing.txt";
  const auto here = conversion_of(LocalRoute::Text, missing, args)();
  const auto there = convert_within_budget(LocalRoute::Text, missing, args,
                                           conversion_of(LocalRoute::Text, missing, args));
  ASSERT_FALSE(here);
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error(), here.error());
}

TEST(ConversionBudget, AFileThatNeedsMoreThanAShareConvertsAloneWithTheWholeBudget) {
  TempDir dir;
  // Some thousands of paragraphs: more than a quarter of the budget, less than all of it.
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i)
    body += testing::w_para(testing::w_run("Paragraph " + std::to_string(i) + " of a report."));
  const fs::path path =
      dir.write("long.docx", testing::docx_package(testing::docx_document_xml(body)));
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  const ConvertArgs args = with_section();
  const ConversionBudget budget{milliseconds(60'000),
                                (std::uint64_t{96} << 20) * testing::kSanitizerMemoryFactor};
  const auto there = convert_within_budget(LocalRoute::Docx, path, args,
                                           conversion_of(LocalRoute::Docx, path, args), budget);
  ASSERT_TRUE(there);
  ASSERT_EQ(status_of(*there), ConversionStatus::Success) << there->markdown.substr(0, 400);
  testing::expect_same_result(*there, convert_docx_file_to_result(path, args), "long.docx");
}

// A long table of short rows is ordinary: its conversion needs a few times its size, not a
// record per row on top of it (300,000 rows of 10 bytes in 40 MB).
TEST(ConversionBudget, ALongTableOfShortRowsConvertsWithinAFewTimesItsSize) {
  TempDir dir;
  const ConversionBudget budget{milliseconds(60'000),
                                (std::uint64_t{40} << 20) * testing::kSanitizerMemoryFactor};
  const ConvertArgs args = with_section();
  for (const char sep : {',', '\t'}) {
    std::string table = fmt::format("id{}name{}score\n", sep, sep);
    for (int i = 0; i < 300'000; ++i)
      table += fmt::format("{}{}n{}{}{}\n", i, sep, i % 97, sep, i % 10);
    const fs::path path = dir.write(sep == ',' ? "long.csv" : "long.tsv", table);
    const auto r = convert_within_budget(LocalRoute::Text, path, args,
                                         conversion_of(LocalRoute::Text, path, args), budget);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(status_of(*r), ConversionStatus::Success)
        << path << ": " << r->markdown.substr(0, 300);
    EXPECT_NE(r->markdown.find("| id | name | score |\n| --- | --- | --- |\n| 0 | n0 | 0 |"),
              std::string::npos);
    EXPECT_NE(r->markdown.find("| 299999 | n"), std::string::npos);
  }
}

// So is a long list of short elements: a few words each, not a record with lists of its own and
// a line of text apiece (300,000 elements of 8 bytes in 40 MB).
TEST(ConversionBudget, ALongListOfShortElementsConvertsWithinAFewTimesItsSize) {
  TempDir dir;
  const ConversionBudget budget{milliseconds(60'000),
                                (std::uint64_t{40} << 20) * testing::kSanitizerMemoryFactor};
  std::string xml = "<list>";
  for (int i = 0; i < 300'000; ++i)
    xml += fmt::format("<v>{}</v>", i % 10);
  const fs::path path = dir.write("long.xml", xml + "</list>\n");
  const ConvertArgs args = with_section();
  const auto r = convert_within_budget(LocalRoute::Xml, path, args,
                                       conversion_of(LocalRoute::Xml, path, args), budget);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(status_of(*r), ConversionStatus::Success) << r->markdown.substr(0, 300);
  EXPECT_TRUE(r->markdown.starts_with("# list\n\n## v\n0\n\n## v\n1\n\n## v\n2")) << r->markdown;
  EXPECT_TRUE(r->markdown.ends_with("\n\n## v\n8\n\n## v\n9\n"));
  EXPECT_EQ(r->markdown.size(), 6 + 300'000 * 8 + 1);
}

// What the application writes while a child converts is the application's, not the child's: a
// small table converts while the application rewrites more memory than the child's budget, each
// time the child runs.
TEST(ConversionBudget, WhatTheApplicationWritesMeanwhileIsNotTheChildsUse) {
  TempDir dir;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  const fs::path path = dir.write("crew.csv", "name,role\nCharlie keeper,lighthouse\n");
  const fs::path started = dir / "started";
  const fs::path rewritten = dir / "rewritten";
  const ConvertArgs args = with_section();
  const Conversion table = conversion_of(LocalRoute::Text, path, args);
  const Conversion slow = [&]() -> std::expected<ConvertFileResult, std::string> {
    fs::remove(rewritten);
    (void)utils::write_file(started, "yes");
    for (int i = 0; i < 600'000 && !fs::exists(rewritten); ++i)
      std::this_thread::sleep_for(milliseconds(1));
    return table();
  };
  const std::uint64_t budget_bytes = (std::uint64_t{32} << 20) * testing::kSanitizerMemoryFactor;
  std::vector<char> held(static_cast<std::size_t>(budget_bytes * 3 / 2), 'a');
  std::atomic<bool> done{false};
  std::thread application([&] {
    // Each time a child has started, the application rewrites all it holds, then lets it go on.
    for (char fill = 'b'; !done.load();) {
      if (!fs::exists(started)) {
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      std::fill(held.begin(), held.end(), fill++);
      fs::remove(started);
      (void)utils::write_file(rewritten, "yes");
    }
  });
  const auto r = convert_within_budget(LocalRoute::Text, path, args, slow,
                                       ConversionBudget{milliseconds(600'000), budget_bytes});
  done.store(true);
  application.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(status_of(*r), ConversionStatus::Success) << r->markdown;
  testing::expect_same_result(*r, table().value(), "crew.csv");
}

// Memory the application freed and still maps is the child's use when it reuses it: a child that
// fills it, past its budget, is stopped for memory although its address space does not grow.
TEST(ConversionBudget, ReusingMemoryTheApplicationFreedCountsAsTheChilds) {
  if (testing::kUnderSanitizerAllocator)
    GTEST_SKIP() << testing::kBudgetOutcomesNeedTheOrdinaryAllocator;
  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kFreed = std::size_t{160} << 20;
  // Small blocks, filled, then freed but for the last, which keeps them from the heap's top.
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kFreed / kBlock; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
    std::free(blocks[i]);
  const Conversion fills = [&]() -> std::expected<ConvertFileResult, std::string> {
    std::vector<char*> mine;
    for (std::size_t i = 0; i < (kFreed * 3 / 4) / kBlock; ++i) {
      mine.push_back(static_cast<char*>(std::malloc(kBlock)));
      std::memset(mine.back(), 2, kBlock);
    }
    ConvertFileResult r;
    r.markdown = "filled";
    return r;
  };
  TempDir dir;
  const auto r = convert_within_budget(LocalRoute::Html, dir / "page.html", with_section(), fills,
                                       ConversionBudget{milliseconds(600'000), 64u << 20});
  std::free(blocks.back());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->conversion_issue, "html_memory_budget_exceeded") << r->markdown;
}

// A cancel reaches a conversion running in its child: the child is killed and the item fails
// as cancelled, long before its time budget is spent.
TEST(ConversionBudget, ACancelStopsTheChildAtOnce) {
  TempDir dir;
  const fs::path started = dir / "started";
  const Conversion endless = [&]() -> std::expected<ConvertFileResult, std::string> {
    (void)utils::write_file(started, "yes");
    for (;;)
      ::pause();
  };
  std::thread canceller([&] {
    // Waits for the child to be converting, with a generous limit.
    for (int i = 0; i < 60'000 && !fs::exists(started); ++i)
      std::this_thread::sleep_for(milliseconds(1));
    conversions_cancelled().store(true);
  });
  const ConversionBudget budget{milliseconds(600'000), 256u << 20};
  const auto r =
      convert_within_budget(LocalRoute::Html, dir / "page.html", with_section(), endless, budget);
  canceller.join();
  conversions_cancelled().store(false);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(status_of(*r), ConversionStatus::Failed);
  EXPECT_EQ(r->conversion_issue, "conversion_cancelled");
  EXPECT_EQ(std::get<OutcomeFailed>(r->outcome).reason, "HTML conversion was cancelled.");
}

TEST(ConversionBudget, PastItsBudgetAFileFailsWithTheReasonOfItsKind) {
  TempDir dir;
  const ConversionBudget memory{milliseconds(60'000), 64u << 20};
  const struct {
    const char* name;
    std::string bytes;
    ConversionBudget budget;
    const char* issue;
    const char* reason;
    utils::FailureKind kind = utils::FailureKind::Other; // OverTime past the time budget
  } cases[] = {
      // 200 MiB of empty paragraphs in a document part, in some kilobytes of archive: little
      // memory, long to read.
      {"paragraphs.docx",
       testing::document_of_repeated("<w:p/>  ", 200),
       {milliseconds(1'000), 256u << 20},
       "docx_time_budget_exceeded",
       "DOCX conversion took longer than its time budget of 1 s and was stopped. The file may "
       "be crafted to decompress or loop without end.",
       utils::FailureKind::OverTime},
      // Twelve million empty shared strings.
      {"strings.xlsx", testing::workbook_of_repeated_strings("<si><t></t></si>", 200), memory,
       "xlsx_memory_budget_exceeded",
       "XLSX conversion needed more than its memory budget of 64 MB and was stopped. The file "
       "may be crafted to decompress without end."},
      // A chapter of 200 MiB of short paragraphs.
      {"chapters.epub", testing::book_of_repeated("<p>a</p>", 200), memory,
       "epub_memory_budget_exceeded",
       "EPUB conversion needed more than its memory budget of 64 MB and was stopped. The file "
       "may be crafted to decompress without end."},
      // 400 KB of table that would fill 12 GB.
      {"wide.csv", testing::wide_table(20'000, 200'000), memory, "csv_memory_budget_exceeded",
       "CSV conversion needed more than its memory budget of 64 MB and was stopped. The file "
       "may be crafted to decompress without end."},
      // A sheet of 250 MiB of elements that hold nothing: little memory, long to read.
      {"endless.xlsx",
       testing::workbook_of_repeated_cells("<x/>", 250),
       {milliseconds(1'000), 256u << 20},
       "xlsx_time_budget_exceeded",
       "XLSX conversion took longer than its time budget of 1 s and was stopped. The file may "
       "be crafted to decompress or loop without end.",
       utils::FailureKind::OverTime},
  };
  const ConvertArgs args = with_section();
  for (const auto& c : cases) {
    // ThreadSanitizer's operator new ends the child inside its own report when the address space
    // runs out (see kBudgetOutcomesNeedTheOrdinaryAllocator); AddressSanitizer's aborts, as the
    // extraction library does, which the child reports as its budget.
    if (testing::kUnderThreadSanitizer && std::string_view(c.issue).ends_with("memory_budget_exceeded"))
      continue;
    const fs::path path = dir.write(c.name, c.bytes);
    const LocalRoute route = classify_local_route(path);
    const auto r =
        convert_within_budget(route, path, args, conversion_of(route, path, args), c.budget);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->conversion_issue, c.issue) << c.name;
    EXPECT_EQ(r->issue_kind, c.kind) << c.name;
    ASSERT_EQ(status_of(*r), ConversionStatus::Failed) << c.name << ": " << r->markdown;
    EXPECT_EQ(std::get<OutcomeFailed>(r->outcome).reason, c.reason) << c.name;
    EXPECT_EQ(std::get<OutcomeFailed>(r->outcome).code, ConversionErrorCode::CorruptDocument);
    EXPECT_EQ(r->markdown, failure_body(path, ConversionErrorCode::CorruptDocument, c.reason))
        << c.name;
    ASSERT_EQ(r->sections.size(), 1u) << c.name;
    EXPECT_EQ(r->sections[0].file_version, 3u) << c.name;
  }
}

TEST(ConversionBudget, ContainersTablesAndMarkupGoThroughTheChildAndPlainTextNever) {
  const struct {
    const char* name;
    bool in_child;
  } cases[] = {
      {"a.pdf", true},
      {"a.docx", true},
      {"a.xlsx", true},
      {"a.epub", true},
      {"a.csv", true},
      {"a.tsv", true},
      {"a.html", true},
      {"a.xml", true},
      // One pass over the text, at most the 200 MiB a file may have: the child's budget could
      // not hold the largest, the build's own memory does.
      {"a.txt", false},
      {"a.md", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(converts_within_budget(c.name), c.in_child) << c.name;
}

} // namespace
} // namespace vellumark::convert