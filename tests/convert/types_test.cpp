#include "convert/types.hpp"

#include "utils/sha256.hpp"

#include <gtest/gtest.h>

namespace vellumark::core {
namespace {

TEST(SingleSection, NeedsBothIdentifiers) {
  EXPECT_TRUE(
      build_single_section(std::string("f"), std::nullopt, 3u, std::string("h"), "x").empty());
  EXPECT_TRUE(
      build_single_section(std::nullopt, std::string("a"), 3u, std::string("h"), "x").empty());
  const auto s = build_single_section(std::string("f"), std::string("a"), 3u, std::nullopt, "x");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].section_id, "f:0");
  EXPECT_EQ(s[0].author_id, "a");
  EXPECT_EQ(s[0].file_version, 3u);
  EXPECT_EQ(s[0].section_hash, utils::sha256_hex("x"));
}

TEST(SingleSection, GivenHashIsKeptAndCountsAreCharacters) {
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
  const std::vector<std::pair<int, std::uint32_t>> cases = {
      {0, 0}, {1, 2}, {3, 4}, {4, 6}, {300, 400}};
  for (const auto& [n, est] : cases)
    EXPECT_EQ(token_estimate(words(n)), est) << n;
}

TEST(FailureBody, ByteForByte) {
  EXPECT_EQ(failure_body("/x/report.xml", ConversionErrorCode::CorruptDocument, "bad xml"),
            "# Conversion Failed\n\n- Original filename: report.xml\n- Status: failed\n- Error "
            "code: CorruptDocument\n- Reason: bad xml\n");
  EXPECT_EQ(
      failure_body("/x/\xFF.pdf", ConversionErrorCode::PdfExtractionFailed, "r", "unknown.pdf"),
      "# Conversion Failed\n\n- Original filename: unknown.pdf\n- Status: failed\n- Error "
      "code: PdfExtractionFailed\n- Reason: r\n");
}

TEST(StatusFields, WrittenAndReadAsSerialisedStrings) {
  nlohmann::ordered_json j;
  write_status_fields(OutcomeSuccess{"m", {}, {}}, j);
  EXPECT_EQ(j.dump(), R"({"status":"success","error_code":null})");
  nlohmann::ordered_json p;
  write_status_fields(OutcomePartial{"m", {}, "r", {}, ConversionErrorCode::EmptyTextLayer}, p);
  EXPECT_EQ(p.dump(), R"({"status":"partial","error_code":"empty_text_layer"})");
  EXPECT_EQ(parse_conversion_status("failed").value(), ConversionStatus::Failed);
  EXPECT_EQ(parse_conversion_error_code("network_error").value(),
            ConversionErrorCode::NetworkError);
  for (const char* bad : {"Success", "ok", ""}) {
    const auto r = parse_conversion_status(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("unknown variant"), std::string::npos);
  }
  EXPECT_FALSE(parse_conversion_error_code("CorruptDocument"));
}

} // namespace
} // namespace vellumark::core
