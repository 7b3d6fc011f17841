/*
 * Checks repair_paragraph_spacing from two sides: text that must gain a space, and text that must
 * come back unchanged. The first table pairs each input with its repaired form, while the second
 * holds single strings because input and expectation are the same. Many entries of one table
 * differ from an entry of the other by a character or two, so a rule made looser or stricter for
 * one table tends to fail in the other.
 */
#include "convert/office/docx_spacing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::convert {
namespace {

struct SpacingCase {
  std::string input;
  std::string expected;
};

TEST(DocxSpacing, RepairsGluedMarkersQuotesAndComments) {
  const std::vector<SpacingCase> cases = {
      {"**Note:**Next", "**Note:** Next"},
      {"~~old.~~New", "~~old.~~ New"},
      {"**a.**b**c.**d", "**a.** b**c.** d"},
      {"a,**b**", "a, **b**"},
      {"a,~~b~~", "a, ~~b~~"},
      {"**a,**b", "**a,** b"},
      {"~~old.~~**New**", "~~old.~~ **New**"},
      {"**bold**(note)", "**bold** (note)"},
      {"**(a)**b", "**(a)** b"},
      {"He said\u201CHello\u201Dto me", "He said \u201CHello\u201D to me"},
      {"a\u201Cb\u201Cc", "a \u201Cb \u201Cc"},
      {"say\"hi\" there", "say \"hi\" there"},
      {"a\u2018quoted\u2019 b", "a \u2018quoted\u2019 b"},
      {"\u2018Stop!\u2019he said", "\u2018Stop!\u2019 he said"},
      {"\u2018x\u2019 y", "\u2018x\u2019 y"},
      {"text[COMMENT \u2014 A: b]", "text [COMMENT \u2014 A: b]"},
      {"Plain text, nothing glued.", "Plain text, nothing glued."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_paragraph_spacing(c.input), c.expected) << c.input;
  }
}

// What a reader sees as one word, or as an emphasis marker and its text, is never split.
TEST(DocxSpacing, NeverSplitsAWord) {
  // These mark the border of the repairs above. "**Note:**Next" is split after the colon, but
  // "**Note**s here" stays one word; "a,**b**" gains a space, but "1,**000**" stays one number.
  const std::vector<std::string> unchanged = {
      "iPhone\u00AE",
      "useAcme\u2122 today",
      "90\u2019s",
      "the \u201990s",
      "\u201990s",
      "don\u2019t",
      "rock\u2019n\u2019roll",
      "caf\u00E9\u2019s",
      "**Acme**\u2019s",
      "\"hi\"there",
      "say \"hi\"there",
      "**Note**s here",
      "~~old~~new",
      "colo~~u~~r",
      "**a**b**c**d",
      "~~old~~**new**",
      "1,**000**",
      "see**(note)**",
      "x**(y)**",
      "**\u00E9t\u00E9**s",
  };
  for (const auto& text : unchanged) {
    EXPECT_EQ(repair_paragraph_spacing(text), text) << text;
  }
}

} // namespace
} // namespace vellumark::convert
