/*
 * Runs the object-level PDF functions on small documents built in memory, so each case controls
 * its filters, encryption and operators exactly. Most cases load a document and read one set of
 * decode signals per page; the repair case also changes the loaded document and then reloads the
 * bytes it produced. The text inspection and fallback extraction take the raw PDF bytes directly.
 * Nothing is shared between tests, and an empty optional stands for input that could not be used.
 */
#include "convert/pdf/pdf_objects.hpp"

#include "support/pdf_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::convert {
namespace {

using testing::build_pdf;
using testing::encrypted;
using testing::image_paint;
using testing::page;
using testing::PdfPage;
using testing::text_at;
using testing::with_object_streams;

// A failed load is recorded here and gives an empty vector, so callers must check the size before
// indexing.
std::vector<PdfPageYield> signals_of(const std::string& pdf) {
  auto doc = load_pdf_object_document(pdf);
  EXPECT_TRUE(doc);
  if (!doc)
    return {};
  return pdf_page_decode_signals_from_doc(*doc);
}

PdfPage indirect_page(const std::string& text) {
  PdfPage p;
  p.content = text_at(72, 700, text);
  p.indirect_filter = true;
  return p;
}

TEST(ResolveIndirectStreamFilters, RepairsEveryStreamOnce) {
  const std::string plain = build_pdf(
      {indirect_page("First page"), page(text_at(72, 700, "Second")), indirect_page("Third page")});
  for (const bool object_streams : {false, true}) {
    const std::string pdf = object_streams ? with_object_streams(plain) : plain;
    const auto before = signals_of(pdf);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_TRUE(before[0].indirect_filter && before[0].decode_failure);
    EXPECT_FALSE(before[1].indirect_filter || before[1].decode_failure);
    EXPECT_TRUE(before[2].indirect_filter && before[2].decode_failure);

    auto doc = load_pdf_object_document(pdf);
    ASSERT_TRUE(doc);
    // The repair works on the loaded document in place, so the signals are read again from the
    // same `doc` below. Only pages 1 and 3 have an indirect filter, hence two repaired streams.
    const auto repair = resolve_indirect_stream_filters(*doc);
    ASSERT_TRUE(repair) << object_streams;
    EXPECT_EQ(repair->repaired_streams, 2u);
    for (const auto& page : pdf_page_decode_signals_from_doc(*doc)) {
      EXPECT_FALSE(page.indirect_filter || page.decode_failure) << page.page_number;
    }
    // The written-back document reads as repaired on its own.
    for (const auto& page : signals_of(repair->bytes)) {
      EXPECT_FALSE(page.indirect_filter || page.decode_failure) << page.page_number;
    }
  }
}

TEST(ResolveIndirectStreamFilters, NothingToRepair) {
  PdfPage compressed = page(text_at(72, 700, "Hello"));
  compressed.compress = true;
  const std::string pdf = build_pdf({compressed});
  auto doc = load_pdf_object_document(pdf);
  ASSERT_TRUE(doc);
  // With nothing to repair the result is empty and the document stays unmarked as modified.
  EXPECT_FALSE(resolve_indirect_stream_filters(*doc));
  EXPECT_FALSE(doc->modified);
  EXPECT_FALSE(load_pdf_object_document(std::string_view("not a pdf at all")));
}

TEST(PdfPageDecodeSignals, SizesAndFailures) {
  // ASCIIHexDecode skips whitespace and ends at `>`, so both streams decode to nothing. 39 spaces
  // plus `>` make 40 raw bytes, which counts as a failure below, while 20 does not.
  const std::string blank_hex_40 = std::string(39, ' ') + ">";
  const std::string blank_hex_20 = std::string(19, ' ') + ">";
  PdfPage empty_40, empty_20, two, broken;
  empty_40.streams = {{" /Filter /ASCIIHexDecode", blank_hex_40}};
  empty_20.streams = {{" /Filter /ASCIIHexDecode", blank_hex_20}};
  // A page's streams are added up: 1000 + 250 = 1250 bytes. Being unfiltered they do yield bytes,
  // so blank content alone is no failure.
  two.streams = {{"", std::string(1000, ' ')}, {"", std::string(250, ' ')}};
  broken.broken = true;
  const auto signals = signals_of(build_pdf({empty_40, empty_20, two, broken}));
  ASSERT_EQ(signals.size(), 4u);
  const struct {
    std::uint64_t bytes;
    bool failure;
  } expected[] = {{40, true}, {20, false}, {1250, false}, {64, true}};
  for (std::size_t i = 0; i < signals.size(); ++i) {
    EXPECT_EQ(signals[i].page_number, i + 1);
    EXPECT_EQ(signals[i].content_bytes, expected[i].bytes) << i;
    EXPECT_EQ(signals[i].decode_failure, expected[i].failure) << i;
    EXPECT_FALSE(signals[i].indirect_filter);
    EXPECT_EQ(signals[i].non_whitespace_chars, 0u);
  }
  // The load must still succeed here, since `signals_of` would otherwise record a failure; a
  // document without pages simply has no signals.
  EXPECT_TRUE(signals_of(build_pdf({})).empty());
}

TEST(PdfPageDecodeSignals, EncryptedWithEmptyPasswordReadsDecrypted) {
  PdfPage pg = page(text_at(72, 700, "Secret but openable"));
  // Compressed streams must be decrypted before they can be inflated, so a skipped decryption
  // would show as a decode failure.
  pg.compress = true;
  const std::string pdf = encrypted(build_pdf({pg, pg, pg}), "");
  const auto signals = signals_of(pdf);
  ASSERT_EQ(signals.size(), 3u);
  for (const auto& s : signals) {
    EXPECT_GT(s.content_bytes, 0u);
    EXPECT_FALSE(s.decode_failure);
  }
  // A real user password does not open.
  const std::string locked = encrypted(build_pdf({pg}), "hunter2");
  EXPECT_FALSE(load_pdf_object_document(locked));
}

// The result has three states: true for no shown text, false for shown text, and empty for
// unreadable input. `EXPECT_FALSE` on it checks for the empty state, not for false.
TEST(InspectPdfTextOperators, TellsScansFromText) {
  EXPECT_EQ(inspect_pdf_text_operators(build_pdf({page(image_paint())})), true);
  EXPECT_EQ(inspect_pdf_text_operators(build_pdf({})), true);
  // One page that shows text decides for the whole document, even if the string is only spaces.
  EXPECT_EQ(
      inspect_pdf_text_operators(build_pdf({page(image_paint()), page(text_at(72, 700, "   "))})),
      false);
  EXPECT_EQ(inspect_pdf_text_operators(build_pdf({page("BT [(a)] TJ ET")})), false);
  // An unreadable page ends the inspection, even before a page with text.
  PdfPage broken;
  broken.broken = true;
  EXPECT_FALSE(inspect_pdf_text_operators(build_pdf({broken, page(text_at(1, 1, "x"))})));
  EXPECT_FALSE(inspect_pdf_text_operators("garbage"));
}

TEST(ExtractPdfTextFallback, ReadsShownStrings) {
  const auto text = extract_pdf_text_fallback(build_pdf({
      page("BT [(Hel) -20 (lo)] TJ ET"),
      page("BT (Total:) Tj 10 0 Td (42) Tj ET"),
      page("BT (line one) Tj (line two) ' ( ) ' ET"),
      page("BT 1 2 (spaced) \" <FEFF00480069> Tj ET"),
      page(image_paint()),
  }));
  ASSERT_TRUE(text);
  // The small TJ adjustment adds no space, but the Td move does. The `'` operator starts a new
  // line, and the one showing a blank string leaves no trace. The hex string is UTF-16BE behind
  // its byte order mark: 0048 0069 is "Hi". The image page adds no separator.
  EXPECT_EQ(*text, "Hello\n\nTotal: 42\n\nline one\nline two\n\nspacedHi");
}

TEST(ExtractPdfTextFallback, SkipsUnreadablePagesAndEmptyDocuments) {
  PdfPage broken;
  broken.broken = true;
  // Unlike the inspection, extraction passes over an unreadable page and keeps the rest, without a
  // blank line in its place.
  EXPECT_EQ(extract_pdf_text_fallback(build_pdf({broken, page(text_at(1, 1, "kept"))})), "kept");
  // No text gives an empty optional rather than an empty string.
  EXPECT_FALSE(extract_pdf_text_fallback(build_pdf({page(image_paint())})));
  EXPECT_FALSE(extract_pdf_text_fallback(build_pdf({})));
  EXPECT_FALSE(extract_pdf_text_fallback("%PDF-1.4 truncated"));
}

} // namespace
} // namespace vellumark::convert
