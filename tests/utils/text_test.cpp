#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <iterator>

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
  // What follows a run of ASCII of any length is still looked at.
  for (std::size_t at = 0; at < 70; ++at) {
    const std::string run(at, 'a');
    const std::string tail(40, 'b');
    EXPECT_FALSE(is_valid_utf8(run + "\xFF" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(run + "\xC3")) << at;
    EXPECT_TRUE(is_valid_utf8(run + "\xC3\xA9" + tail)) << at;
  }
}

// A view is judged by its own bytes only: valid ASCII views of every length, cut out of a buffer
// whose next byte would start a two-byte sequence, stay valid.
TEST(Utf8, ValidityStopsAtTheEndOfTheView) {
  std::string buffer(100, 'a');
  buffer += "\xC3";
  for (std::size_t len = 0; len <= 100; ++len) {
    const std::string_view view(buffer.data() + (100 - len), len);
    EXPECT_TRUE(is_valid_utf8(view)) << len;
    EXPECT_EQ(lossy_utf8(view), view) << len;
  }
}

TEST(Utf8, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("\xC3\xA9"), 1u);
  EXPECT_EQ(count_chars("a\xF0\x9F\x98\x80z"), 3u);
  // Long texts of many-byte characters, and one byte more or less.
  std::string long_text;
  for (int i = 0; i < 20000; ++i)
    long_text += i % 3 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80";
  EXPECT_EQ(count_chars(long_text), 20000u);
  EXPECT_EQ(count_chars(long_text + "x"), 20001u);
  EXPECT_EQ(count_chars(std::string_view(long_text).substr(1)), 19999u);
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
  // A word is counted once wherever it starts and however many blocks of bytes it spans.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string run(at, 'a'), spaces(at, ' '), tail(40, 'b');
    const std::size_t before = at > 0 ? 1 : 0;
    EXPECT_EQ(count_words(run + tail), 1u) << at;
    EXPECT_EQ(count_words(run + " " + tail), before + 1) << at;
    EXPECT_EQ(count_words(run + nbsp + tail), before + 1) << at;
    EXPECT_EQ(count_words(spaces + tail + spaces), 1u) << at;
    EXPECT_EQ(count_words(run + "\xC3\xA9" + tail), 1u) << at;
  }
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

// The inlined byte test must agree with decoding and asking the property, at every lead byte,
// for every second byte and the third bytes that matter, and on truncated input.
TEST(Whitespace, ByteLengthAgreesWithDecodingEverywhere) {
  const unsigned char thirds[] = {0x00, 0x41, 0x7F, 0x80, 0x85, 0x8A, 0x8B, 0x9F, 0xA0,
                                  0xA7, 0xA8, 0xA9, 0xAA, 0xAF, 0xB0, 0xBF, 0xC2, 0xE2};
  auto decoded = [](std::string_view s) -> std::size_t {
    std::size_t j = 0;
    const char32_t cp = decode_utf8_at(s, j);
    return is_unicode_whitespace(cp) ? j : 0;
  };
  for (int b0 = 0; b0 < 256; ++b0) {
    const std::string one(1, static_cast<char>(b0));
    ASSERT_EQ(unicode_whitespace_length(one, 0), decoded(one)) << b0;
    for (int b1 = 0; b1 < 256; ++b1) {
      const std::string two = one + static_cast<char>(b1);
      ASSERT_EQ(unicode_whitespace_length(two, 0), decoded(two)) << b0 << " " << b1;
      for (unsigned char b2 : thirds) {
        const std::string three = two + static_cast<char>(b2);
        ASSERT_EQ(unicode_whitespace_length(three, 0), decoded(three))
            << b0 << " " << b1 << " " << static_cast<int>(b2);
      }
    }
  }
}

// Counting words and listing them are separate loops; over random text they must agree.
TEST(Whitespace, WordCountAgreesWithTheWordsListed) {
  const std::string pieces[] = {
      "a",    "bc",      " ",        "\t",           "\n",           "\r",
      "\x0b", "\x0c",    "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "\xC3\xA9",
      "\xFF", "\xE2\x80"};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Short and long texts, some mostly ASCII.
    const int count = round % 2 ? 12 : 60;
    const std::size_t kinds = round % 3 ? std::size(pieces) : 8;
    for (int k = 0; k < count; ++k) {
      seed = seed * 1664525u + 1013904223u;
      text += pieces[(seed >> 16) % kinds];
    }
    ASSERT_EQ(count_words(text), split_whitespace(text).size()) << text;
    const auto starts = std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    ASSERT_EQ(count_chars(text), static_cast<std::size_t>(starts)) << text;
  }
  // Every ASCII byte at each place of a short word.
  for (int c = 0; c < 0x80; ++c) {
    for (std::size_t at = 0; at < 8; ++at) {
      std::string text = "abcdefgh";
      text[at] = static_cast<char>(c);
      ASSERT_EQ(count_words(text), split_whitespace(text).size()) << c << " at " << at;
    }
  }
}

TEST(Text, DebugQuoteEscapesLikeErrorMessagesShowPaths) {
  EXPECT_EQ(debug_quote("/tmp/a.txt"), "\"/tmp/a.txt\"");
  EXPECT_EQ(debug_quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
}

} // namespace
} // namespace vellumark::utils
