#include "convert/mail/email_text.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(EmailText, StyleBlocksLoseOutlookRules) {
  const Case cases[] = {
      // Only mso- declarations and VML behaviour rules: the element goes, tags included.
      {"a<style type=\"text/css\">p { mso-line-height-rule: exactly; }\n"
       "v\\:* { behavior: url(#default#VML); }</style>b",
       "ab"},
      // Ordinary rules come back one trimmed line each, without the tag's attributes.
      {"<STYLE media=\"all\">\n  p { color: red; }\n\n  td { mso-table-lspace: 0pt; padding: 0; }\n"
       "</style>",
       "<style>p { color: red; }\ntd { padding: 0; }</style>"},
      {"<style></style>x", "x"},
      {"no style here", "no style here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_style_blocks(c.input), c.expected) << c.input;
}

TEST(EmailText, PathologicalStyleSheetStopsAfterBoundedPasses) {
  // Each pass of the empty-rule pattern peels one level of nesting; the passes are bounded, so
  // the deepest levels stay.
  std::string css;
  for (int i = 0; i < 60; ++i)
    css += "a{";
  for (int i = 0; i < 60; ++i)
    css += "}";
  const std::string cleaned = clean_style_block_for_outlook(css);
  EXPECT_TRUE(cleaned.starts_with("<style>a{")) << cleaned;
  EXPECT_LT(cleaned.size(), css.size());
}

TEST(EmailText, ConditionalCommentsAndVmlLines) {
  EXPECT_EQ(remove_ie_conditionals("a<!--[if !mso]><!-->shown<!--<![endif]-->b"), "ab");
  EXPECT_EQ(remove_ie_conditionals("a<!--[IF mso]>x\ny<![endif]-->b<!--[if x]>c"),
            "ab<!--[if x]>c");
  EXPECT_EQ(remove_default_vml_lines("keep\n  <v:shape style=\"behavior:url(#default#VML)\">\r\n"
                                     "also kept\nlast #default#VML"),
            "keep\nalso kept\n");
}

TEST(EmailText, DecodesCharacterReferences) {
  const Case cases[] = {
      {"&#65;&#x42;&#x6a;", "ABj"},
      {"&#xD800;|&#1114112;|&#99999999999;|&#X41;", "&#xD800;|&#1114112;|&#99999999999;|&#X41;"},
      {"&#39;&apos;&quot;&lt;&gt;&nbsp;&amp;", "''\"<> &"},
      {"&amp;lt; &copy;", "&lt; &copy;"},
      {"&#38;lt;", "<"}, // the numeric pass runs first, the named ones see its output
      {"&#x1F600;", "\U0001F600"},
      {"&#\u0663;", "&#\u0663;"}, // a non-ASCII digit matches the pattern but is not a number
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.input;
}

TEST(EmailText, WhiteSpaceNormalisers) {
  EXPECT_EQ(email_normalize_inline_ws("  a \t\n b  "), "a b");
  EXPECT_EQ(email_normalize_inline_ws("\u00a0a\r\n"), "\u00a0a");
  EXPECT_EQ(email_normalize_inline_ws("a\fb"), "a\fb");
  EXPECT_EQ(email_normalize_inline_ws(""), "");

  const Case collapse[] = {
      {"\n\n\nA\n\n\n\nB  \n", "A\n\n\nB"},
      {"A\r\n \r\nB\t", "A\n\nB"},
      {"A\n\n\n\n", "A\n\n"}, // the line feeds of two trailing blank lines stay
      {" \n\n", ""},
      {"", ""},
  };
  for (const auto& c : collapse) {
    EXPECT_EQ(collapse_consecutive_blank_lines(c.input), c.expected) << c.input;
  }

  const Case normalize[] = {
      {"\n\n\nA\n\n\n\nB  \n", "A\n\n\nB"},
      {"---\ntitle: \n---\n\n\n\n\nbody  \n\n", "---\ntitle:\n---\n\n\nbody"},
      {"\u3000A\u3000", "A"},
      {"", ""},
  };
  for (const auto& c : normalize)
    EXPECT_EQ(normalize_markdown(c.input), c.expected) << c.input;
}

TEST(EmailText, LinesFollowLineFeeds) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(text_lines(""), Lines{});
  EXPECT_EQ(text_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(text_lines("a\rb\n\n"), (Lines{"a\rb", ""}));
}

} // namespace
} // namespace vellumark::convert