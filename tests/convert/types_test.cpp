/*
 * Checks the pieces that the converters share for describing a result: the section record, the
 * token estimate, the failure text, the status strings and the test for output that is not text.
 * Most are called directly with literal values. The last test runs the HTML and the local
 * converter on undecodable bytes, to show that the non-text check reaches their outcome, issue and
 * Markdown together.
 */
#include "convert/types.hpp"

#include "convert/text/local.hpp"
#include "convert/web/html.hpp"
#include "convert/web/xml.hpp"

#include "support/temp_dir.hpp"
#include "utils/sha256.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

TEST(SingleSection, NeedsBothIdentifiers) {
  // Without a file id or without an author id there is no section, and the result is an empty
  // list, not an error.
  EXPECT_TRUE(
      build_single_section(std::string("f"), std::nullopt, 3u, std::string("h"), "x").empty());
  EXPECT_TRUE(
      build_single_section(std::nullopt, std::string("a"), 3u, std::string("h"), "x").empty());
  const auto s = build_single_section(std::string("f"), std::string("a"), 3u, std::nullopt, "x");
  ASSERT_EQ(s.size(), 1u);
  // The section id is the file id, a colon and the index 0. As no hash was passed, the SHA-256 of
  // the text is used.
  EXPECT_EQ(s[0].section_id, "f:0");
  EXPECT_EQ(s[0].author_id, "a");
  EXPECT_EQ(s[0].file_version, 3u);
  EXPECT_EQ(s[0].section_hash, utils::sha256_hex("x"));
}

TEST(SingleSection, GivenHashIsKeptAndCountsAreCharacters) {
  // The text has 12 characters but 13 bytes, since é takes two in UTF-8; char_end must be 12. A
  // hash that is passed in is stored as it is, without being compared with the text.
  const auto s = build_single_section(std::string("f"), std::string("a"), std::nullopt,
                                      std::string("not-the-hash"), "caf\xC3\xA9 au lait");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].section_hash, "not-the-hash");
  EXPECT_FALSE(s[0].file_version);
  EXPECT_EQ(s[0].char_start, 0u);
  EXPECT_EQ(s[0].char_end, 12u);
  const auto empty = build_single_section(std::string("f"), std::string("a"), 1u, std::nullopt, "");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].char_end, 0u);
  EXPECT_EQ(empty[0].token_estimate, 0u);
}

TEST(SingleSection, TokenEstimates) {
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += "w ";
    return s;
  };
  // The estimate is four thirds of the word count, rounded up: 4 words give 5.33 and so 6, while
  // 300 give exactly 400.
  const std::vector<std::pair<int, std::uint32_t>> cases = {
      {0, 0}, {1, 2}, {3, 4}, {4, 6}, {300, 400}};
  for (const auto& [n, est] : cases)
    EXPECT_EQ(token_estimate(words(n)), est) << n;
}

TEST(FailureBody, ByteForByte) {
  EXPECT_EQ(failure_body("/x/report.xml", ConversionErrorCode::CorruptDocument, "bad xml"),
            "# Conversion Failed\n\n- Original filename: report.xml\n- Status: failed\n- Error "
            "code: CorruptDocument\n- Reason: bad xml\n");
  // A file name that is not valid UTF-8 cannot be printed, so the last argument takes its place.
  // The first call shows that the folders of the path are left out.
  EXPECT_EQ(
      failure_body("/x/\xFF.pdf", ConversionErrorCode::PdfExtractionFailed, "r", "unknown.pdf"),
      "# Conversion Failed\n\n- Original filename: unknown.pdf\n- Status: failed\n- Error "
      "code: PdfExtractionFailed\n- Reason: r\n");
}

TEST(StatusFields, WrittenAndReadAsSerialisedStrings) {
  nlohmann::ordered_json j;
  // The ordered JSON type keeps insertion order, which makes comparing the dumped string reliable.
  // On success error_code is written as null, not omitted.
  write_status_fields(OutcomeSuccess{"m", {}, {}}, j);
  EXPECT_EQ(j.dump(), R"({"status":"success","error_code":null})");
  nlohmann::ordered_json p;
  write_status_fields(OutcomePartial{"m", {}, "r", {}, ConversionErrorCode::EmptyTextLayer}, p);
  EXPECT_EQ(p.dump(), R"({"status":"partial","error_code":"empty_text_layer"})");
  EXPECT_EQ(parse_conversion_status("failed").value(), ConversionStatus::Failed);
  EXPECT_EQ(parse_conversion_error_code("network_error").value(),
            ConversionErrorCode::NetworkError);
  // Parsing matches the serialised spelling exactly, including its case.
  for (const char* bad : {"Success", "ok", ""}) {
    const auto r = parse_conversion_status(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("unknown variant"), std::string::npos);
  }
  // CorruptDocument is the spelling used in the failure text; the serialised form is in snake
  // case, so it is refused here.
  EXPECT_FALSE(parse_conversion_error_code("CorruptDocument"));
}

TEST(NonTextOutput, MostlyControlOrReplacementCharactersIsNotText) {
  const std::string fffd = "\xEF\xBF\xBD";
  // White space is left out of both counts, and the bad characters must be more than half of the
  // rest. Six control characters beside a and b give 6 of 8 and a reason; 2 of 4 is exactly half
  // and gives none. Control characters include 7F and the range U+0080 to U+009F. Text without
  // countable characters passes.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> reason;
  } cases[] = {
      {"words", "An ordinary sentence of words.", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t\n\r\f", std::nullopt},
      {"replacement characters", fffd + fffd + " " + fffd + "\n" + fffd,
       "Extracted text is mostly not text: 4 of 4 characters are control characters (0) or "
       "replacement characters (4)"},
      {"control characters, a word", std::string("\x01\x02\x03\x04\x1b\x7f ab", 9),
       "Extracted text is mostly not text: 6 of 8 characters are control characters (6) or "
       "replacement characters (0)"},
      {"C1 controls", "\xC2\x80\xC2\x9F x",
       "Extracted text is mostly not text: 2 of 3 characters are control characters (2) or "
       "replacement characters (0)"},
      {"exactly half", "ab\x01" + fffd, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(non_text_reason(c.body), c.reason) << c.name;
}

TEST(NonTextOutput, ConvertersReportItAsPartial) {
  // Bytes that are not UTF-8 in files that say they are.
  const std::string junk(400, '\xFF');
  testing::TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"page.html", "<html><head><meta charset=\"utf-8\"><title>t</title></head><body><p>" + junk +
                        "</p></body></html>"},
      {"notes.txt", junk},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.name, c.bytes);
    ConvertArgs args;
    args.profile = "llm_full";
    // The name in the table picks the converter, so a new HTML case must end in .html.
    const auto r = std::string(c.name).ends_with(".html")
                       ? convert_html_file_to_result(path, args).value()
                       : convert_local_file_to_result(path, args).value();
    ASSERT_EQ(status_of(r), ConversionStatus::Partial) << c.name << ": " << r.markdown;
    EXPECT_EQ(r.conversion_issue, "low_signal_text") << c.name;
    const auto& p = std::get<OutcomePartial>(r.outcome);
    EXPECT_EQ(p.code, ConversionErrorCode::CorruptDocument);
    // Each FF byte becomes one replacement character, hence 400. The total after it is left open,
    // as it also depends on the other text each converter puts out.
    EXPECT_TRUE(p.reason.starts_with("Extracted text is mostly not text: 400 of ")) << p.reason;
    EXPECT_EQ(p.markdown, r.markdown); // kept whole, front matter and all
  }
}

} // namespace
} // namespace vellumark::convert
