/*
 * Checks the text functions that condense a document's body into one navigation line. That line
 * joins a hint sentence, the type, the source and size metrics with middle dots, and is held to
 * 200 bytes. The helper steps are tested first, then the assembled line, then the removal of file
 * structure blocks.
 */
#include "navigation_summaries.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumark {
namespace {

TEST(NavigationSummaries, DocTypeNormalisation) {
  EXPECT_EQ(normalize_nav_doc_type(" pdf "), "pdf");
  for (const char* t : {"web", "book", "email", "markdown"}) {
    EXPECT_EQ(normalize_nav_doc_type(t), t);
  }
  // Case matters although outer blanks do not: " pdf " is kept, "PDF" becomes "document".
  for (const char* t : {"PDF", "html", "", "text", "spreadsheet"}) {
    EXPECT_EQ(normalize_nav_doc_type(t), "document") << t;
  }
}

TEST(NavigationSummaries, StripMarkdown) {
  // Only the first link is unwrapped, and an image's exclamation mark stays. A gap between bracket
  // and parenthesis means there is no link.
  const std::pair<const char*, const char*> cases[] = {
      {"**Bold** statement about [the project](notes.md) here",
       "Bold statement about the project here"},
      {"`code`", "code"},
      {"### ", ""},
      {"## # Nested", "Nested"},
      {"![alt](src) and [b](c)", "!alt and [b](c)"},
      {"  many    spaces\there ", "many spaces here"},
      {"[no link] (x)", "[no link] (x)"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(strip_markdown_for_summary(in), out) << in;
  }
}

TEST(NavigationSummaries, HintSkipsMetadataHeadingsFencesAndShortLines) {
  // With no usable line the hint falls back to type and name. "Hello" and "Done." are equally
  // long, yet only the one with closing punctuation is taken. The 259-byte line comes back whole;
  // nav_summary_v1 does the shortening.
  const std::pair<std::string, std::string> cases[] = {
      {"title: x\nauthor: y\n---\n```\nA real sentence inside a fence.\n```\n", "pdf · Doc"},
      {"Note: see below\nHello\n2.0\nDone.", "Done."},
      {"# Introduction\n\nHello world!", "Hello world!"},
      {"# What is this?\nmore", "What is this?"},
      {"Summary: " + std::string(250, 'a'), "Summary: " + std::string(250, 'a')},
      {"", "pdf · Doc"},
  };
  for (const auto& [body, hint] : cases) {
    EXPECT_EQ(nav_body_hint_v1(body, "pdf", "Doc"), hint) << body;
  }
}

TEST(NavigationSummaries, MetricsCountNonBlankCharactersAndLines) {
  // The no-break space and the em space count as blank, leaving a, b, c and d on two lines. The
  // literal is split because c and d are hex digits and would extend the escapes before them.
  const auto [chars, lines] = nav_embed_metrics_v1("a b\r\n\n  \n\xC2\xA0"
                                                   "c\xE2\x80\x83"
                                                   "d\n");
  EXPECT_EQ(chars, 4u);
  EXPECT_EQ(lines, 2u);
}

TEST(NavigationSummaries, SummaryOfTheWorkedExample) {
  const std::string body = "# Quarterly report\n\nRevenue grew by 12% in the third quarter. Costs "
                           "were flat.";
  // The heading is passed over as hint but still counts in the metrics: its 16 non-blank
  // characters plus 48 in the sentences make 64.
  const std::string s = nav_summary_v1(body, "pdf", "Report", "docs/report.pdf");
  EXPECT_EQ(s, "Revenue grew by 12% in the third quarter. Costs were flat. · pdf · "
               "docs/report.pdf · ~64 chars · 2 lines");
  EXPECT_EQ(s.size(), 108u);
}

TEST(NavigationSummaries, LongHintsAndSourcesAreCutToTwoHundredBytes) {
  // A 300-byte sentence with a 50-byte suffix keeps 147 bytes of it.
  const std::string sentence = std::string(299, 'a') + ".";
  const std::string source(14, 's'); // suffix " · pdf · {14} · ~300 chars · 1 lines": 50 bytes
  const std::string s = nav_summary_v1(sentence, "pdf", "N", source);
  ASSERT_EQ(s.size(), 200u);
  EXPECT_EQ(s.substr(0, 150), std::string(147, 'a') + "...");

  // A 180-byte source leaves no room for the hint.
  const std::string long_source(180, 'x');
  // Type, source and metrics alone take 211 bytes, so 197 of them are kept before the dots.
  const std::string t = nav_summary_v1("Short body text here.", "pdf", "N", long_source);
  EXPECT_TRUE(t.starts_with("pdf · "));
  EXPECT_LE(t.size(), 200u);
  EXPECT_TRUE(t.ends_with("..."));
  EXPECT_EQ(t.size(), 200u);

  // Cuts fall between characters.
  std::string accents;
  for (int i = 0; i < 150; ++i) {
    accents += "\xC3\xA9";
  }
  const std::string u = nav_summary_v1(accents + ".", "pdf", "N", "src");
  EXPECT_LE(u.size(), 200u);
  const auto dots = u.find("...");
  ASSERT_NE(dots, std::string::npos);
  // Each accented letter takes two bytes, so an even offset means none was split.
  EXPECT_EQ(dots % 2, 0u);
}

TEST(NavigationSummaries, FileStructureBlocksAreStripped) {
  const std::string block = "# File Structure\nThe following tree shows the full directory "
                            "structure of base folders containing selected files:\n```\nDocs/\n"
                            "└── a.txt\n```\n\n";
  EXPECT_EQ(strip_nav_index_file_structure_block("\n" + block + "# Title"), "# Title");
  EXPECT_EQ(strip_nav_index_file_structure_block(block + block + "Body"), "Body");
  // Without the sentence under the heading the block is not recognized, and even the leading
  // newline stays.
  const std::string without_sentence = "\n# File Structure\n```\nx\n```\n\n# Title";
  EXPECT_EQ(strip_nav_index_file_structure_block(without_sentence), without_sentence);
  const std::string unclosed = "\n# File Structure\nThe following tree shows the full directory "
                               "structure of base folders containing selected files:\n```\nx";
  EXPECT_EQ(strip_nav_index_file_structure_block(unclosed), unclosed);
}

} // namespace
} // namespace vellumark
