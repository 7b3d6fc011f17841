/*
 * Covers the check that Markdown clean-up changed nothing but white space and line endings.
 * Normalised text must equal the canonical form exactly, and a skeleton, the text with all white
 * space removed, serves to describe what else changed. When a check fails an error is logged, and
 * a skeleton warning follows only if an environment switch is on. That switch is read once per
 * process, which decides how the last tests are set up.
 */
#include "pack/output/content_integrity.hpp"
#include "pack/stages/local_files.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vellumark::pack {
namespace {

TEST(IntegrityNormalisation, Cases) {
  // CRLF becomes LF, white space at line ends goes, including a no-break space, and a run of blank
  // lines shrinks to one. At the end of the text no blank line is left, so "a\n\n" becomes "a\n".
  // A final newline is not added where there was none, a carriage return inside a line stays, and
  // leading indentation is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"\n\nx", "\nx"},
      {"a  \n\tb\t", "a\n\tb"},
      {"a\n\n", "a\n"},
      {"\n", "\n"},
      {"", ""},
      {"x \xC2\xA0\ny", "x\ny"},
      {"a\rb\r\n", "a\rb\n"},
      {"x\r", "x"},
      {"\r\n\r\n", "\n"},
      {"\n\n\n", "\n"},
      {"  \n \nz \n\n", "\nz\n"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(normalize_markdown_integrity(in), out) << in;
}

TEST(IntegrityValidation, AcceptsCanonicalAndRefusesOthers) {
  const std::string text = "# T  \r\n\r\n\r\nbody\t\n";
  // An empty result means accepted; a refusal carries the reason. The two texts in the next check
  // have the same skeleton, yet the added line break is refused because the comparison is with the
  // exact canonical form.
  EXPECT_FALSE(validate_markdown_normalization_integrity(text, normalize_markdown_integrity(text)));
  EXPECT_EQ(validate_markdown_normalization_integrity("word", "wo\nrd"),
            "normalized output does not match canonical normalize(before)");
  EXPECT_EQ(integrity_content_skeleton("a b\u3000c\n"), "abc");
  // Bytes of invalid sequences stay; a white-space character right after one is still removed.
  EXPECT_EQ(integrity_content_skeleton("a\xE2\x80 b\xF0\xE2\x80\x80x\xC2"), "a\xE2\x80"
                                                                            "b\xF0x\xC2");
  // U+00A0 and U+0085 count as white space and are removed, but the zero width space U+200B does
  // not and stays.
  EXPECT_EQ(integrity_content_skeleton("\xC2\xA0\xC2\x85z\xE2\x80\x8B"), "z\xE2\x80\x8B");
}

TEST(IntegrityValidation, SkeletonComparisonAgreesWithBuiltSkeletons) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a b", "ab"},
      {"a b", "a c"},
      {"ab ", " a\u3000b\n"},
      {"", " \n\t"},
      {"", "x"},
      {"x", ""},
      {"ab", "abc"},
      {"a\xE2\x80 b", "a\xE2\x80"
                      "b"},
      {"\xC2\xA0z", "z"},
      {"z\xE2\x80\x8B", "z"},
      {"\r\n# T\r\n", "# T"},
      // Long runs of ASCII, with white space in them and characters of more than one byte after
      // them.
      {"the first line of it  \n\nthe second line\n", "the first line of it\nthe second line"},
      {"the first line of it  \n\nthe second line\n", "the first line of it\nthe second lime"},
      {"twelve bytes\xC2\xA0"
       "and more text",
       "twelve bytesand more text"},
      {"twelve bytes\xC2\xA0"
       "and more text",
       "twelve bytes\xC2\x41"
       "and more text"},
      {"seven b\xC2\xA0 tail of the line", "seven b tail of the line"},
      {"abcdefgh        ijklmnop", "abcdefghijklmnop"},
      {"abcdefgh        ijklmnop", "abcdefghijklmnoq"},
  };
  for (const auto& [a, b] : pairs) {
    // The expected answer comes from the built skeletons, so the pairs need no verdict of their
    // own, and the direct comparison cannot drift from the definition of a skeleton.
    EXPECT_EQ(same_content_skeleton(a, b),
              integrity_content_skeleton(a) == integrity_content_skeleton(b))
        << a << " | " << b;
  }
}

TEST(IntegritySwitch, Values) {
  // Surrounding spaces and letter case are ignored.
  for (const char* on : {"1", "on", " Yes ", "TRUE"})
    EXPECT_TRUE(parse_skeleton_switch(std::string(on)));
  // Whatever is not a recognised word means off, and so do an unset variable and a value that is
  // not valid UTF-8.
  for (const char* off : {"2", "enabled", "", "no"})
    EXPECT_FALSE(parse_skeleton_switch(std::string(off)));
  EXPECT_FALSE(parse_skeleton_switch(std::nullopt));
  EXPECT_FALSE(parse_skeleton_switch(std::string("\xFF")));
}

TEST(IntegritySwitch, OffMeansNoMessage) {
  // The test environment does not set the switch.
  ASSERT_FALSE(skeleton_warn_enabled());
  // The skeletons do differ here, so the missing message is due to the switch alone.
  EXPECT_FALSE(optional_skeleton_mismatch_message("abc", "xyz"));
}

// A failed check is an error line; the skeleton warning follows it only when the switch asks.
TEST(IntegritySwitch, AFailedCheckIsAnErrorLineAndNoWarningWhenSwitchedOff) {
  std::vector<std::string> lines;
  utils::set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  pack::log_normalization_failure("/x/a.md", "abc", "xyz", "skeleton mismatch");
  utils::set_log_sink_for_tests(nullptr);
  // Comparing the whole list also proves that no warning line followed the error, although "abc"
  // and "xyz" have different skeletons.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[ERROR] [integrity] normalization invariant failed for \"/x/a.md\": "
                       "skeleton mismatch"}));
}

// The switch is read once per process: the switched-on case runs in a process of its own, where
// nothing has read it before.
TEST(IntegritySwitchDeathTest, SwitchedOnAFailedCheckAlsoLogsTheSkeletonWarning) {
  // The threadsafe style starts the test program afresh for the child. A plain fork would inherit
  // the switch value already read by earlier tests, and the setenv call would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error and requires the error line before
  // the warning. The skeleton of "a b\r\nc" is "abc" with length 3, and "abcd" has length 4, hence
  // the 3 and 4 in the message.
  EXPECT_EXIT(
      {
        setenv("VELLUMARK_INTEGRITY_WARN_SKELETON", " Yes ", 1);
        pack::log_normalization_failure("/x/a.md", "a b\r\nc", "abcd", "skeleton mismatch");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "normalization invariant failed.*\n\\[WARN\\] \\[integrity\\] non-whitespace content "
      "skeleton changed \\(len 3 \u2192 4\\)");
}

} // namespace
} // namespace vellumark::pack
