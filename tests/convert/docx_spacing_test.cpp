#include "convert/docx_spacing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::core {
namespace {

struct SpacingCase {
  std::string input;
  std::string expected;
};

TEST(DocxSpacing, RepairsGluedMarkersQuotesAndComments) {
  const std::vector<SpacingCase> cases = {
      {"**Note**s here", "**Note** s here"},
      {"~~old~~new", "~~old~~ new"},
      // The second pass matches from the closing marker of the first pair.
      {"**a**b**c**d", "**a** b** c** d"},
      {"a,**b**", "a, **b**"},
      {"a,~~b~~", "a, ~~b~~"},
      {"x~~**y**", "x~~ **y**"},
      {"see**(note)**", "see** (note)**"},
      {"(a)**b", "(a)** b"},
      {"He said\u201CHello\u201Dto me", "He said \u201CHello\u201D to me"},
      // The ASCII double quote only ever counts as an opening quote.
      {"say\"hi\"there", "say \"hi \"there"},
      {"a\u2018quoted\u2019 b", "a \u2018quoted\u2019 b"},
      {"\u2018x\u2019 y", "\u2018x\u2019 y"},
      {"useAcme\u2122 today", "use Acme\u2122 today"},
      {"iPhone\u00AE", "i Phone\u00AE"},
      {"buyWidgetPro\u2122now", "buy Widget Pro\u2122now"},
      {"text[COMMENT \u2014 A: b]", "text [COMMENT \u2014 A: b]"},
      {"Plain text, nothing glued.", "Plain text, nothing glued."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_paragraph_spacing(c.input), c.expected) << c.input;
  }
}

TEST(DocxSpacing, ApostropheBetweenLettersStaysInsideTheWord) {
  const std::vector<SpacingCase> cases = {
      {"don\u2019t", "don\u2019t"},
      {"rock\u2019n\u2019roll", "rock\u2019n\u2019roll"},
      {"caf\u00E9\u2019s", "caf\u00E9\u2019s"},
      // Not between two letters: still a closing quote.
      {"the \u201990s", "the \u2019 90s"},
      {"class of\u201999", "class of\u2019 99"},
      {"**Acme**\u2019s", "**Acme**\u2019 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_paragraph_spacing(c.input), c.expected) << c.input;
  }
}

TEST(DocxSpacing, RepeatedRepairStopsAfterEightPasses) {
  // Each pass of the trademark repair splits off one more word, so a long chain is only partly
  // repaired.
  std::string chain = "a";
  for (int i = 0; i < 10; ++i)
    chain += "Bc";
  chain += "\u2122";
  const std::string out = repair_paragraph_spacing(chain);
  std::size_t spaces = 0;
  for (char c : out)
    spaces += c == ' ';
  EXPECT_EQ(spaces, 8u) << out;
}

} // namespace
} // namespace vellumark::core
