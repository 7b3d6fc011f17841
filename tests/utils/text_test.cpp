#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace vellumark::utils {
namespace {

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"x\xE2\x82", "x\xEF\xBF\xBD"},
      // Surrogates encoded in UTF-8 are invalid: each byte is replaced.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong encoding of '/'.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A literal U+FFFD stays as it is.
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
  EXPECT_FALSE(is_valid_utf8("a\xFF"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Utf8, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("\xC3\xA9"), 1u);
  EXPECT_EQ(count_chars("a\xF0\x9F\x98\x80z"), 3u);
  EXPECT_EQ(truncate_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
}

TEST(Whitespace, UnicodePropertyDrivesTrimAndWords) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85";
  EXPECT_EQ(trim(nbsp + " a b\t" + ideographic), "a b");
  EXPECT_EQ(trim(nel + "x" + nel), "x");
  // Zero-width space is not white space.
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_EQ(count_words("one" + nbsp + "two\u2003three\n\nfour"), 4u);
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("   "), 0u);
  const auto w = split_whitespace(" a  bb ");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], "bb");
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_unicode_whitespace(U'\u200B'));
  EXPECT_FALSE(is_unicode_whitespace(U'\u180E'));
}

TEST(Text, DebugQuoteEscapesLikeErrorMessagesShowPaths) {
  EXPECT_EQ(debug_quote("/tmp/a.txt"), "\"/tmp/a.txt\"");
  EXPECT_EQ(debug_quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
}

} // namespace
} // namespace vellumark::utils
