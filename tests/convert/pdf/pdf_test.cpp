#include "convert/pdf/pdf.hpp"

#include "convert/parsing.hpp"
#include "convert/pdf/pdf_poppler.hpp"
#include "convert/sandbox/conversion_budget.hpp"

#include "support/convert_results.hpp"
#include "support/pdf_writer.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::convert {
namespace {

using testing::build_pdf;
using testing::decompression_bomb_page;
using testing::encrypted;
using testing::expect_same_result;
using testing::image_paint;
using testing::page;
using testing::PdfFont;
using testing::PdfPage;
using testing::TempDir;
using testing::text_at;
using testing::to_unicode_cmap;
using testing::with_object_streams;

const std::string kFailedMarkdown =
    "# Conversion Failed\n\n- Original filename: {}\n- Status: failed\n- Error code: "
    "PdfExtractionFailed\n- Reason: PDF extraction failed. The file may be encrypted, corrupted, "
    "or use an unsupported encoding.\n";

ConvertArgs full_profile() {
  ConvertArgs a;
  a.profile = "llm_full";
  return a;
}

ConvertArgs body_profile() {
  return ConvertArgs{};
}

ConvertFileResult convert(const TempDir& dir, const std::string& name, const std::string& pdf,
                          const ConvertArgs& args = body_profile()) {
  return convert_pdf_file_to_result(dir.write(name, pdf), args);
}

std::string sentence(int n) {
  return "Page " + std::to_string(n) + " carries a full sentence";
}

// `missing` pages show only their number; the others carry a sentence.
std::string pages_pdf(int total, const std::vector<int>& missing, bool broken_missing = false) {
  std::vector<PdfPage> pages;
  for (int i = 1; i <= total; ++i) {
    const bool is_missing = std::find(missing.begin(), missing.end(), i) != missing.end();
    PdfPage p = page(text_at(72, 700, is_missing ? std::to_string(i) : sentence(i)));
    p.broken = is_missing && broken_missing;
    pages.push_back(p);
  }
  return build_pdf(pages);
}

const OutcomePartial& partial(const ConvertFileResult& r) {
  return std::get<OutcomePartial>(r.outcome);
}

TEST(PdfConverter, TextLayerConvertsWithFrontMatter) {
  TempDir dir;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  ConvertArgs args = full_profile();
  args.file_id = "file-1";
  args.author_id = "author-1";
  const auto r = convert(dir, "Clients/Acme/Board Minutes 2024.pdf", pages_pdf(3, {}), args);

  EXPECT_FALSE(r.conversion_issue);
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  const auto& ok = std::get<OutcomeSuccess>(r.outcome);
  EXPECT_TRUE(ok.warnings.empty());
  EXPECT_EQ(ok.markdown, r.markdown);
  ASSERT_TRUE(ok.page_accounting);
  EXPECT_EQ(ok.page_accounting->total_pages, 3u);
  EXPECT_EQ(ok.page_accounting->repaired_streams, 0u);
  for (const auto& y : ok.page_accounting->pages) {
    EXPECT_EQ(y.non_whitespace_chars, 25u) << y.page_number; // "Page 1 carries a full sentence"
    EXPECT_GT(y.content_bytes, 0u);
  }
  EXPECT_FALSE(ok.page_accounting->extraction_issue());

  const std::string body = sentence(1) + "\n\n" + sentence(2) + "\n\n" + sentence(3);
  const std::string farthest = "region-" + slugify_bounded(std::next(dir.path().begin())->string());
  EXPECT_EQ(r.markdown,
            "---\ntitle: Board Minutes 2024\nsource_file: Board Minutes 2024.pdf\n"
            "converted_on: '2023-11-14 22:13:20'\ndocument_type: pdf\ntags:\n- pdf\n"
            "- needs_review\n- region-acme\n- " +
                farthest +
                "\n- source-board-minutes-2024\nsummary: Board Minutes 2024 (PDF); ~18 words; "
                "1 section\ngenerated_by_vellumark: true\ngenerator: Vellumark\n"
                "generated_on: '2023-11-14 22:13:20'\n---\n\n# Board Minutes 2024\n\n" +
                body);
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].section_id, "file-1:0");

  // The body profile is the text alone.
  EXPECT_EQ(convert(dir, "plain.pdf", pages_pdf(3, {})).markdown, body);
}

TEST(PdfConverter, BodyWithItsOwnHeadingGetsNoSecond) {
  TempDir dir;
  const auto r = convert(dir, "report.pdf", build_pdf({page(text_at(72, 700, "# Annual Report"))}),
                         full_profile());
  EXPECT_TRUE(r.markdown.ends_with("---\n\n# Annual Report")) << r.markdown;
  EXPECT_EQ(r.markdown.find("# report"), std::string::npos);
}

TEST(PdfConverter, PagesWithoutText) {
  const std::string no_layer =
      " of {} pages produced no extractable text (no extractable text layer on those pages); "
      "extracted content is incomplete";
  struct Case {
    const char* name;
    int total;
    std::vector<int> missing;
    bool broken;
    std::optional<std::string> reason; // nothing: not partial
    std::optional<std::string> issue;
  };
  const Case cases[] = {
      {"3 of 10",
       10,
       {8, 9, 10},
       false,
       "3 of 10 pages produced no extractable text (no extractable text layer on those pages); "
       "extracted content is incomplete",
       "pages_missing_text"},
      {"3 of 10, broken filter",
       10,
       {2, 5, 9},
       true,
       "3 of 10 pages produced no extractable text (content-stream decode failure); extracted "
       "content is incomplete",
       "content_stream_decode_failure"},
      {"3 of 15 is not more than a fifth", 15, {1, 2, 3}, false, std::nullopt, std::nullopt},
      {"fewer than 5 pages", 4, {1, 2, 3}, false, std::nullopt, std::nullopt},
      {"no page with text", 5, {1, 2, 3, 4, 5}, false, std::nullopt, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto r = convert(dir, "doc.pdf", pages_pdf(c.total, c.missing, c.broken));
    const auto* accounting = std::visit(
        [](const auto& o) -> const std::optional<PdfPageAccounting>* {
          if constexpr (requires { o.page_accounting; })
            return &o.page_accounting;
          return nullptr;
        },
        r.outcome);
    ASSERT_TRUE(accounting && *accounting) << c.name;
    EXPECT_EQ((*accounting)->total_pages, static_cast<std::uint64_t>(c.total)) << c.name;
    EXPECT_EQ((*accounting)->extraction_issue(), c.issue) << c.name;
    if (!c.reason) {
      EXPECT_EQ(status_of(r), ConversionStatus::Success) << c.name;
      EXPECT_FALSE(r.conversion_issue) << c.name;
      continue;
    }
    ASSERT_EQ(status_of(r), ConversionStatus::Partial) << c.name;
    EXPECT_EQ(r.conversion_issue, "partial_pdf") << c.name;
    EXPECT_EQ(partial(r).reason, *c.reason) << c.name;
    EXPECT_EQ(partial(r).warnings, std::vector<std::string>{*c.reason}) << c.name;
    EXPECT_EQ(partial(r).code, ConversionErrorCode::EmptyTextLayer);
    EXPECT_NE(r.markdown.find(sentence(1).substr(0, 4)), std::string::npos); // text kept
  }
}

TEST(PdfConverter, LowSignalOnlyInLargeFiles) {
  TempDir dir;
  for (const auto& [padding, low] : {std::pair{38'000u, false}, std::pair{58'000u, true}}) {
    const std::string pdf = build_pdf({page(text_at(72, 700, "Quarterly results draft"))}, padding);
    const auto r = convert(dir, "q.pdf", pdf);
    ASSERT_EQ(status_of(r), low ? ConversionStatus::Partial : ConversionStatus::Success)
        << pdf.size();
    if (low) {
      EXPECT_EQ(r.conversion_issue, "partial_pdf");
      EXPECT_EQ(partial(r).reason, "PDF extraction is low-signal (3 words)");
      EXPECT_TRUE(partial(r).warnings.empty());
      EXPECT_EQ(r.markdown, "Quarterly results draft");
    }
  }
}

TEST(PdfConverter, EmptyTextIsImageOnlyOrNoText) {
  TempDir dir;
  const struct {
    std::string pdf, issue, body, summary;
  } cases[] = {
      {build_pdf({page(image_paint()), page(image_paint())}), "image_only_pdf",
       "This PDF appears to contain only scanned images. OCR is required.",
       "summary: scan (PDF); ~11 words; 1 section\n"},
      {build_pdf({page(text_at(72, 700, "   "))}), "no_extractable_pdf_text",
       "No extractable text was found in this PDF.", "summary: scan (PDF); ~8 words; 1 section\n"},
  };
  for (const auto& c : cases) {
    const auto r = convert(dir, "scan.pdf", c.pdf, full_profile());
    EXPECT_EQ(r.conversion_issue, c.issue);
    ASSERT_EQ(status_of(r), ConversionStatus::Partial);
    EXPECT_EQ(partial(r).reason, "PDF produced empty text extraction");
    EXPECT_EQ(partial(r).code, ConversionErrorCode::EmptyTextLayer);
    EXPECT_TRUE(partial(r).warnings.empty());
    ASSERT_TRUE(partial(r).page_accounting);
    EXPECT_TRUE(r.markdown.ends_with("---\n\n# scan\n\n" + c.body)) << r.markdown;
    EXPECT_NE(r.markdown.find(c.summary), std::string::npos);
  }
}

TEST(PdfConverter, UnreadableFilesFail) {
  TempDir dir;
  std::string whole = pages_pdf(6, {});
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"notes.pdf", "These are plain notes, not a PDF."},
      {"truncated.pdf", whole.substr(0, whole.size() * 6 / 10)},
      {"locked.pdf", encrypted(whole, "hunter2")},
  };
  for (const auto& c : cases) {
    for (const auto& args : {body_profile(), full_profile()}) {
      const auto r = convert(dir, c.name, c.bytes, args);
      EXPECT_EQ(r.conversion_issue, "pdf_extraction_failed") << c.name;
      ASSERT_EQ(status_of(r), ConversionStatus::Failed) << c.name;
      EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).code, ConversionErrorCode::PdfExtractionFailed);
      EXPECT_EQ(r.markdown, fmt::format(fmt::runtime(kFailedMarkdown), c.name)) << c.name;
    }
  }
  // A missing file fails the same way.
  const auto missing = convert_pdf_file_to_result(dir / "absent.pdf", body_profile());
  EXPECT_EQ(missing.conversion_issue, "pdf_extraction_failed");
}

TEST(PdfConverter, EmptyUserPasswordIsNotADecodeFailure) {
  TempDir dir;
  std::vector<PdfPage> pages;
  for (int i = 1; i <= 6; ++i) {
    PdfPage p = page(text_at(72, 700, i <= 3 ? sentence(i) : std::to_string(i)));
    p.compress = true;
    pages.push_back(p);
  }
  for (const bool object_streams : {false, true}) {
    std::string pdf = encrypted(build_pdf(pages), "");
    if (object_streams)
      pdf = with_object_streams(pdf);
    const auto r = convert(dir, "open.pdf", pdf);
    ASSERT_EQ(status_of(r), ConversionStatus::Partial);
    EXPECT_EQ(partial(r).reason,
              "3 of 6 pages produced no extractable text (no extractable text layer on those "
              "pages); extracted content is incomplete");
    for (const auto& y : partial(r).page_accounting->pages) {
      EXPECT_FALSE(y.decode_failure || y.indirect_filter) << y.page_number;
    }
    EXPECT_NE(r.markdown.find(sentence(3)), std::string::npos);
  }
}

TEST(PdfConverter, IndirectFiltersAreRepairedBeforeExtraction) {
  TempDir dir;
  std::vector<PdfPage> pages;
  for (int i = 1; i <= 5; ++i) {
    PdfPage p = page(text_at(72, 700, sentence(i)));
    p.indirect_filter = i % 2 == 1;
    pages.push_back(p);
  }
  const auto r = convert(dir, "indirect.pdf", build_pdf(pages));
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  const auto& accounting = *std::get<OutcomeSuccess>(r.outcome).page_accounting;
  EXPECT_EQ(accounting.repaired_streams, 3u);
  for (const auto& y : accounting.pages) {
    EXPECT_TRUE(y.has_text()) << y.page_number;
    EXPECT_FALSE(y.indirect_filter || y.decode_failure) << y.page_number;
  }
}

TEST(PdfConverter, SlideFootersAppearOnce) {
  TempDir dir;
  std::vector<PdfPage> pages;
  for (int i = 1; i <= 10; ++i) {
    pages.push_back(page(
        text_at(72, 500, "Slide " + std::to_string(i) + " talks about topic " + std::to_string(i)) +
        text_at(72, 40, "Confidential - Example Corp 2024", 9)));
  }
  const auto r = convert(dir, "deck.pdf", build_pdf(pages, 0));
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  const std::string footer = "Confidential - Example Corp 2024";
  const auto first = r.markdown.find(footer);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(r.markdown.find(footer, first + 1), std::string::npos) << r.markdown;
  EXPECT_NE(r.markdown.find("Slide 10 talks about topic 10"), std::string::npos);
}

TEST(PdfConverter, TwoColumnPagesReadColumnByColumn) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 30; ++i) {
    const double y = 740 - 20 * i;
    // Both columns of one row are drawn together, so the stream order is row by row.
    content += text_at(72, y, "Left" + std::to_string(i) + " alpha beta gamma", 10);
    content += text_at(320, y, "Right" + std::to_string(i) + " delta epsilon zeta", 10);
  }
  const auto r = convert(dir, "columns.pdf", build_pdf({page(content)}));
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  const auto last_left = r.markdown.find("Left29");
  const auto first_right = r.markdown.find("Right0");
  ASSERT_NE(last_left, std::string::npos);
  ASSERT_NE(first_right, std::string::npos);
  EXPECT_LT(last_left, first_right) << r.markdown;
  // The lines of a column are one paragraph; the columns are two.
  EXPECT_NE(r.markdown.find("Left0 alpha beta gamma Left1 alpha beta gamma"), std::string::npos)
      << r.markdown;
  EXPECT_NE(r.markdown.find("Left29 alpha beta gamma\n\nRight0"), std::string::npos);
}

// Two columns of words shown one string at a time, with the word gaps made by moving the text
// position (as groff and many typesetters do) instead of by space characters.
std::string two_column_pdf(int gap) {
  std::string content;
  for (int i = 0; i < 30; ++i) {
    const double y = 740 - 20 * i;
    content += fmt::format("BT /F1 10 Tf 72 {} Td [(alpha){}(beta){}(gamma){}(left{})] TJ ET\n", y,
                           gap, gap, gap, i);
    content += fmt::format("BT /F1 10 Tf 320 {} Td [(delta){}(epsilon){}(zeta){}(right{})] TJ ET\n",
                           y, gap, gap, gap, i);
  }
  return build_pdf({page(content)});
}

TEST(PdfConverter, WordsPlacedApartKeepTheirSpaces) {
  TempDir dir;
  const auto r = convert(dir, "placed.pdf", two_column_pdf(-300));
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  // The laid-out text is chosen: the left column first.
  EXPECT_NE(r.markdown.find("alpha beta gamma left0 alpha beta gamma left1"), std::string::npos)
      << r.markdown;
  EXPECT_LT(r.markdown.find("left29"), r.markdown.find("delta")) << r.markdown;
  EXPECT_EQ(r.markdown.find("alphabeta"), std::string::npos);
}

TEST(PdfConverter, LaidOutTextWithTooFewWordsIsRejected) {
  // Gaps of an eighth of the font size: the extractor's plain text has spaces there, the layout
  // takes them for kerning, so the laid-out text has a quarter of the words and the plain text
  // is kept.
  TempDir dir;
  const auto r = convert(dir, "kerned.pdf", two_column_pdf(-125));
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  EXPECT_NE(r.markdown.find("alpha beta gamma left0"), std::string::npos) << r.markdown;
  EXPECT_EQ(r.markdown.find("alphabeta"), std::string::npos);
}

TEST(PdfConverter, LibraryMessagesNeverReachStderr) {
  TempDir dir;
  std::string whole = pages_pdf(6, {2}, true);
  ::testing::internal::CaptureStderr();
  convert(dir, "a.pdf", whole.substr(0, whole.size() / 2));
  convert(dir, "b.pdf", encrypted(whole, "pw"));
  convert(dir, "c.pdf", whole);
  convert(dir, "d.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A damaged cross-reference table makes the extractor scan the file for its objects and size its
// table by the largest number it finds: a file of a few hundred bytes could name object 9,000,025
// and cost seconds and hundreds of megabytes. Such a file is refused before the extractor meets it
// (and read by the fallback), while numbers a file of its size can hold still open.
TEST(PdfTextExtractor, ObjectNumbersBeyondWhatTheFileCanHoldAreRefused) {
  const auto damaged = [](const std::string& number) {
    return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages " + number + " 0 R >> endobj\n" + number +
           " 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
           "4 0 obj << /Length 20 >> stream\nBT (Hello) Tj ET\nendstream endobj\n"
           "trailer << /Root 1 0 R >>\nstartxref\n99999\n%%EOF\n";
  };
  struct Case {
    std::string number;
    bool opens;
  };
  for (const Case& c : std::vector<Case>{{"2", true},
                                         {"60000", true},
                                         {"00009000025", false},
                                         {"90000025", false},
                                         {"99999999999999999999999", false}}) {
    SCOPED_TRACE(c.number);
    const std::string pdf = damaged(c.number);
    auto doc = PdfTextDocument::open(pdf);
    EXPECT_EQ(doc.has_value(), c.opens);
    if (doc) {
      EXPECT_GE(doc->page_count(), 0);
    }
    TempDir dir;
    const ConvertFileResult r = convert(dir, "damaged.pdf", pdf);
    EXPECT_FALSE(r.markdown.empty());
  }
}

TEST(PdfTextExtractor, PositionsOfShownStrings) {
  // Helvetica: H 722, e 556, l 222, o 556 per 1000 units.
  const std::string pdf = build_pdf({page(
      text_at(72, 700, "Hello", 12) + "BT /F1 10 Tf 2 0 0 2 100 300 Tm [(Hel) -20 (lo)] TJ ET")});
  auto doc = PdfTextDocument::open(pdf);
  ASSERT_TRUE(doc);
  auto pages = extract_pdf_spatial_word_runs_from_doc(*doc);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  const auto& p = (*pages)[0];
  EXPECT_EQ(p.page_number, 1u);
  EXPECT_EQ(p.page_width, 612);
  EXPECT_EQ(p.page_height, 792);
  ASSERT_EQ(p.runs.size(), 3u);
  EXPECT_EQ(p.runs[0].text, "Hello");
  EXPECT_NEAR(p.runs[0].x, 72, 1e-9);
  EXPECT_NEAR(p.runs[0].y, 92, 1e-9);
  EXPECT_NEAR(p.runs[0].width, 2.278 * 12, 1e-6);
  EXPECT_EQ(p.runs[1].text, "Hel");
  EXPECT_NEAR(p.runs[1].y, 492, 1e-9);
  EXPECT_NEAR(p.runs[1].width, 1.5 * 20, 1e-6); // scaled font size 20
  EXPECT_EQ(p.runs[2].text, "lo");
  EXPECT_NEAR(p.runs[2].x, 100 + 30 + 0.4, 1e-6); // kerning of 20/1000 at size 20

  // The single pass gives the same runs and the same page texts.
  PdfWordPositionOutput receiver;
  bool ok = false;
  auto text = doc->plain_text_and_positions(receiver, {}, ok);
  ASSERT_TRUE(text && ok);
  ASSERT_EQ(receiver.pages.size(), 1u);
  EXPECT_EQ(receiver.pages[0].runs.size(), 3u);
  auto plain = doc->plain_text();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pages, text->pages);
  EXPECT_EQ(plain->whole, text->whole);
}

TEST(PdfConverter, RepeatedBodySentenceIsNotAFooter) {
  // A sentence in the body of 13 of 14 pages stays on every one; the running header and footer
  // appear once.
  const std::string body = "The committee reviewed the annual budget in detail.";
  std::vector<PdfPage> pages;
  for (int i = 1; i <= 14; ++i) {
    std::string content = text_at(72, 760, "Annual Report of the Example Society", 9);
    content += text_at(72, 600, "Section " + std::to_string(i) + " opens with its own words");
    if (i != 7)
      content += text_at(72, 560, body);
    content += text_at(72, 520, "Section " + std::to_string(i) + " closes with other words");
    content += text_at(72, 40, "Confidential - Example Society 2024", 9);
    pages.push_back(page(content));
  }
  TempDir dir;
  const auto r = convert(dir, "report.pdf", build_pdf(pages));
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = r.markdown.find(needle); at != std::string::npos;
         at = r.markdown.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(body), 13u) << r.markdown;
  EXPECT_EQ(count("Annual Report of the Example Society"), 1u);
  EXPECT_EQ(count("Confidential - Example Society 2024"), 1u);
}

// Real documents, read as a person reads them (pdftotext reads them the same way).
TEST(PdfConverter, RealDocumentsReadInTheirOrder) {
  const auto body_of = [](const std::string& name) {
    return convert_pdf_file_to_result(std::string(VELLUMARK_FIXTURES_DIR) + "/pdf/" + name,
                                      body_profile())
        .markdown;
  };
  const auto count = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  };
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::size_t>> counts; // text and how often it appears
  };
  const std::string arabic = "\u0627\uFEE7\uFEEE\u0627\u0639 \u0627\uFCCB\uFEC4\uFEEE\u0637 "
                             "\u0627\uFEDF\uFECC\uFEAE\uFE91\uFEF4\uFE94";
  const Case cases[] = {
      {"tracemonkey.pdf",
       {// A column's sentence read on in its own column, not in the code listing beside it.
        {"speculates that the path and typing will be exactly as they were", 1},
        {"speculates that the path and 1", 0},
        // The lines of a paragraph joined, and a word hyphenated at a line end made whole.
        {"is available, traditional compilers need to emit generic code that can handle all "
         "possible type combinations at runtime. We present an alternative compilation technique",
         1},
        {"al- ternative", 0},
        {"al-\n", 0}}},
      {"standard_fonts.pdf",
       {// The last body line of twelve pages, though it repeats, is body text.
        {"The quick brown fox jumps over the lazy dog", 12},
        // The running header at the top of every page, apart from the body, appears once.
        {"by Nicola Asuni - Tecnick.com", 1},
        {"page 14 / 14", 1}}},
      {"ArabicCIDTrueType.pdf",
       {// Four lines, each its own, without the embedding marks around them.
        {arabic + "\n\n" + arabic + "\n\n" + arabic + "\n\n" + arabic, 1},
        {"\u202B", 0},
        {"\u202C", 0}}},
  };
  for (const auto& c : cases) {
    const auto text = body_of(c.file);
    for (const auto& [needle, n] : c.counts)
      EXPECT_EQ(count(text, needle), n) << c.file << ": " << needle;
  }
}

TEST(PdfConverter, EmptyOwnerPasswordOpensAes256) {
  // AES-256 (revision 6) under a PDF 1.4 header; the empty password is its owner password.
  TempDir dir;
  const auto bytes = utils::read_file(std::string(VELLUMARK_FIXTURES_DIR) + "/pdf/pr6531_2.pdf");
  ASSERT_TRUE(bytes);
  const auto r = convert(dir, "pr6531_2.pdf", *bytes);
  ASSERT_EQ(status_of(r), ConversionStatus::Success) << r.markdown;
  EXPECT_EQ(r.markdown, "Bluebeam should be encrypting this.");
}

// Non-embedded CID fonts named by their character collection and a predefined character map:
// their text is found only through the language data installed beside the extractor.
TEST(PdfConverter, CidFontsWithPredefinedMapsGiveText) {
  const std::string descendant =
      "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /HeiseiMin-W3 "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> /FontDescriptor "
      "<< /Type /FontDescriptor /FontName /HeiseiMin-W3 /Flags 6 /FontBBox [0 -200 1000 900] "
      "/ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >> >>]";
  const struct {
    const char* name;
    const char* encoding;
    const char* shown; // UCS-2 codes
    const char* text;
  } cases[] = {
      {"horizontal", "UniJIS-UCS2-H", "65e5672c8a9e306e6587", "\u65e5\u672c\u8a9e\u306e\u6587"},
      {"vertical", "UniJIS-UCS2-V", "7e266587", "\u7e26\u6587"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const PdfFont font{"F2",
                       fmt::format("/Type /Font /Subtype /Type0 /BaseFont /HeiseiMin-W3 "
                                   "/Encoding /{} {}",
                                   c.encoding, descendant),
                       ""};
    const std::string pdf =
        build_pdf({page(fmt::format("BT /F2 24 Tf 72 700 Td <{}> Tj ET\n", c.shown))}, 0, {font});
    const auto r = convert(dir, "cid.pdf", pdf);
    ASSERT_EQ(status_of(r), ConversionStatus::Success) << c.name << ": " << r.markdown;
    EXPECT_EQ(r.markdown, c.text) << c.name;
  }
}

// Helvetica whose codes a, b, c, ... stand for the Hebrew letters alef, bet, gimel, ...
PdfFont hebrew_font() {
  std::vector<std::pair<unsigned char, char32_t>> map;
  for (unsigned char c = 'a'; c <= 'z'; ++c)
    map.emplace_back(c, U'\u05D0' + (c - 'a'));
  return {"F2", "/Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding",
          to_unicode_cmap(map)};
}

std::string hebrew(std::string_view placeholders) {
  std::string out;
  for (const char c : placeholders)
    utils::append_utf8(out, c == ' ' ? U' ' : static_cast<char32_t>(U'\u05D0' + (c - 'a')));
  return out;
}

TEST(PdfConverter, RightToLeftColumnsReadInLogicalOrder) {
  // Two columns of Hebrew, each line shown as it is seen (its letters from left to right), the
  // right column first in reading order.
  std::string content;
  auto visual = [](std::string logical) {
    std::reverse(logical.begin(), logical.end());
    return logical;
  };
  for (int i = 0; i < 30; ++i) {
    const double y = 740 - 20 * i;
    const std::string right = "abc def " + std::string(1, static_cast<char>('g' + i % 10));
    const std::string left = "klm nop " + std::string(1, static_cast<char>('g' + i % 10));
    content += fmt::format("BT /F2 10 Tf 330 {} Td ({}) Tj ET\n", y, visual(right));
    content += fmt::format("BT /F2 10 Tf 80 {} Td ({}) Tj ET\n", y, visual(left));
  }
  TempDir dir;
  const auto r = convert(dir, "hebrew.pdf", build_pdf({page(content)}, 0, {hebrew_font()}));
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  const std::string first = hebrew("abc def g");
  // The lines of the column make one paragraph, each in its reading order.
  ASSERT_TRUE(r.markdown.starts_with(first + " " + hebrew("abc def h"))) << r.markdown;
  const auto last_right = r.markdown.rfind(hebrew("abc def"));
  const auto first_left = r.markdown.find(hebrew("klm nop g"));
  ASSERT_NE(first_left, std::string::npos) << r.markdown;
  EXPECT_LT(last_right, first_left);
}

TEST(PdfConverter, RightToLeftWordsDrawnAsSeenReadInLogicalOrder) {
  // An Arabic word with a vowel mark, its glyphs drawn from left to right as they are seen:
  // the last letter first.
  const std::vector<std::pair<unsigned char, char32_t>> map = {
      {'h', U'\u062D'}, {'f', U'\u064E'}, {'b', U'\u0628'}, {'y', U'\u064A'}};
  const PdfFont arabic_font{
      "F3", "/Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding",
      to_unicode_cmap(map)};
  const std::string logical = "\u062D\u064E\u0628\u064A\u0628\u064A";
  const std::string reversed = "\u064A\u0628\u064A\u0628\u064E\u062D";
  // Each glyph placed on its own, the mark over its letter drawn after it.
  const auto placed = [](double x, double y) {
    std::string out;
    for (const char g : std::string("ybybhf")) {
      out += fmt::format("BT /F3 12 Tf {} {} Td ({}) Tj ET\n", x, y, g);
      if (g != 'h')
        x += 6.7;
    }
    return out;
  };
  // One or two columns; each word shown as one string, or (negative) glyph by glyph.
  for (const int columns : {1, 2, -1, -2}) {
    std::string content;
    for (int i = 0; i < 20; ++i) {
      const double y = 740 - 20 * i;
      for (int c = 0; c < std::abs(columns); ++c) {
        const double x = c == 0 ? 330 : 80;
        if (columns > 0) {
          content += fmt::format("BT /F3 12 Tf {} {} Td (ybybfh ybybfh ybybfh) Tj ET\n", x, y);
        } else {
          for (int w = 0; w < 3; ++w)
            content += placed(x + 40 * w, y);
        }
      }
    }
    TempDir dir;
    const auto r = convert(dir, "arabic.pdf", build_pdf({page(content)}, 0, {arabic_font}));
    ASSERT_EQ(status_of(r), ConversionStatus::Success) << columns;
    EXPECT_NE(r.markdown.find(logical), std::string::npos) << columns << "\n" << r.markdown;
    EXPECT_EQ(r.markdown.find(reversed), std::string::npos) << columns << "\n" << r.markdown;
    for (const char* control : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E"})
      EXPECT_EQ(r.markdown.find(control), std::string::npos) << columns;
  }
}

TEST(PdfConverter, MostlyControlCharactersIsLowSignal) {
  // A font whose codes map to control characters, as fonts without a usable character map do.
  std::vector<std::pair<unsigned char, char32_t>> map;
  for (unsigned char c = 'a'; c <= 'z'; ++c)
    map.emplace_back(c, static_cast<char32_t>(c - 'a' + 1));
  map.emplace_back('Z', U'\uFFFD');
  const PdfFont font{"F2",
                     "/Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding",
                     to_unicode_cmap(map)};
  const struct {
    const char* name;
    std::string content;
    bool low_signal;
  } cases[] = {
      {"control characters", "BT /F2 12 Tf 72 700 Td (abcdefghijklmnopqrstuvwxy) Tj ET\n", true},
      {"replacement characters", "BT /F2 12 Tf 72 700 Td (ZZZZZZZZZZZZZZZZZZZZ) Tj ET\n", true},
      {"a few among words",
       text_at(72, 700, "Quarterly results were strong") + "BT /F2 12 Tf 72 680 Td (abcZ) Tj ET\n",
       false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto r = convert(dir, "odd.pdf", build_pdf({page(c.content)}, 0, {font}));
    if (!c.low_signal) {
      EXPECT_EQ(status_of(r), ConversionStatus::Success) << c.name;
      continue;
    }
    ASSERT_EQ(status_of(r), ConversionStatus::Partial) << c.name << ": " << r.markdown;
    EXPECT_EQ(r.conversion_issue, "partial_pdf") << c.name;
    EXPECT_EQ(partial(r).code, ConversionErrorCode::EmptyTextLayer) << c.name;
    EXPECT_TRUE(partial(r).reason.starts_with("Extracted text is mostly not text"))
        << partial(r).reason;
    EXPECT_FALSE(r.markdown.empty()) << c.name; // the text is kept
  }
}

// A PDF converted in a child process held to `budget`.
ConvertFileResult within_budget(const std::filesystem::path& path, const ConvertArgs& args,
                                const ConversionBudget& budget = {}) {
  auto r = convert_within_budget(
      LocalRoute::Pdf, path, args,
      [&]() -> std::expected<ConvertFileResult, std::string> {
        return convert_pdf_file_to_result(path, args);
      },
      budget);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : ConvertFileResult{};
}

TEST(PdfConversionBudget, WithinItsBudgetAFileConvertsAsItWould) {
  TempDir dir;
  const std::string whole = pages_pdf(10, {8, 9, 10}, true);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain.pdf", pages_pdf(3, {})},
      {"partial.pdf", whole},
      {"truncated.pdf", whole.substr(0, whole.size() / 2)},
      {"notes.pdf", "These are plain notes, not a PDF."},
  };
  ConvertArgs args = full_profile();
  args.file_id = "file-1";
  args.author_id = "author-1";
  args.file_version = 4;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  for (const auto& c : cases) {
    const auto path = dir.write(c.name, c.bytes);
    expect_same_result(within_budget(path, args), convert_pdf_file_to_result(path, args), c.name);
  }
}

TEST(PdfConversionBudget, PastItsBudgetAFileFailsWithTheReason) {
  TempDir dir;
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    std::string pdf;
    ConversionBudget budget;
    const char* issue;
    const char* reason;
  } cases[] = {
      // A document three times the size of the budget.
      {"memory",
       build_pdf({page(text_at(72, 700, "Short text"))}, 24u << 20),
       {milliseconds(60'000), 8u << 20},
       "pdf_memory_budget_exceeded",
       "PDF conversion needed more than its memory budget of 8 MB and was stopped. The file may "
       "be crafted to decompress without end."},
      // 16 MiB of spaces to read, 2,000 times over.
      {"time",
       build_pdf({decompression_bomb_page(16, 2000)}),
       {milliseconds(1'000), 256u << 20},
       "pdf_time_budget_exceeded",
       "PDF conversion took longer than its time budget of 1 s and was stopped. The file may be "
       "crafted to decompress or loop without end."},
  };
  for (const auto& c : cases) {
    // The sanitizer's operator new ends the child where the reader's allocation fails, instead
    // of throwing: the child's report of its memory budget needs the ordinary allocator.
    if (testing::kUnderSanitizerAllocator && std::string_view(c.name) == "memory")
      continue;
    const auto path = dir.write(std::string(c.name) + ".pdf", c.pdf);
    const auto r = within_budget(path, body_profile(), c.budget);
    EXPECT_EQ(r.conversion_issue, c.issue) << c.name;
    ASSERT_EQ(status_of(r), ConversionStatus::Failed) << c.name << ": " << r.markdown;
    EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).reason, c.reason) << c.name;
    EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).code, ConversionErrorCode::PdfExtractionFailed);
    EXPECT_NE(r.markdown.find(c.reason), std::string::npos) << r.markdown;
    // The process that asked goes on converting, within the same memory budget. Its time is
    // ample: a small PDF in a forked child can take more than a second on a loaded machine or
    // under a sanitizer.
    const auto after = within_budget(dir.write("next.pdf", pages_pdf(3, {})), body_profile(),
                                     {std::chrono::seconds(60), c.budget.memory_bytes});
    EXPECT_EQ(status_of(after), ConversionStatus::Success) << c.name << ": " << after.markdown;
  }
}

} // namespace
} // namespace vellumark::convert