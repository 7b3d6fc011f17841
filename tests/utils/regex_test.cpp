#include "utils/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellumark::utils {
namespace {

TEST(Regex, ClassesAreUnicodeAware) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\s$)", "\u2003", true},        // em space is white space
      {R"(^\d$)", "\u0663", true},        // Arabic-Indic three is a digit
      {R"(\bber\b)", "\u00fcber", false}, // ü is a word character
      {"(?i)^\u00c9T\u00c9$", "\u00e9t\u00e9", true},
      {R"((?s)a.b)", "a\nb", true},
      {R"(a.b)", "a\nb", false},
      {R"((?m)^x$)", "a\nx\nb", true},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern);
    EXPECT_EQ(re.matches(c.subject), c.matches) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, FindReportsGroupsAndUnsetGroups) {
  const Regex re(R"((a)|(b))");
  const std::string subject = "xxb";
  const auto m = re.find(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 2u);
  EXPECT_EQ(m->end(), 3u);
  EXPECT_FALSE(m->group(subject, 1));
  EXPECT_EQ(m->group(subject, 2), "b");
  EXPECT_FALSE(re.find(subject, 3));
  EXPECT_FALSE(re.find(subject, 99));
}

TEST(Regex, ReplaceAllIsOneLeftToRightPass) {
  const Regex digits(R"(\d+)");
  const auto doubled = digits.replace_all("a1b22c", [](std::string_view s, const RegexMatch& m) {
    return std::string(*m.group(s, 0)) + std::string(*m.group(s, 0));
  });
  EXPECT_EQ(doubled, "a11b2222c");
  // Non-overlapping: "aaa" holds one match of "aa", and the rest stays.
  EXPECT_EQ(Regex("aa").remove_all("aaa"), "a");
  // Empty matches keep every character, multi-byte ones whole.
  EXPECT_EQ(Regex("x*").replace_all("\u00e9\u00e9",
                                    [](std::string_view, const RegexMatch&) { return "-"; }),
            "-\u00e9-\u00e9-");
}

TEST(Regex, InvalidSubjectsAndRunawayMatchesFindNothing) {
  const Regex any(".");
  EXPECT_FALSE(any.find("\xff"));
  EXPECT_EQ(any.remove_all("\xff"), "\xff");
  // Exponential backtracking stops at the match limit instead of running for ever.
  const Regex runaway(R"(^(a+)+$)");
  EXPECT_FALSE(runaway.find(std::string(40, 'a') + "b"));
}

TEST(Regex, PatternThatDoesNotCompileThrows) {
  EXPECT_THROW(Regex("(unclosed"), std::logic_error);
}

} // namespace
} // namespace vellumark::utils
