/*
 * Covers the one-line summaries shown in navigation: a hint taken from the body, then the type,
 * the source and the counts of characters and lines, all held to 200 bytes. The counting is
 * checked against a slow reference that follows the definition step by step, on random and
 * hand-picked text, since a fast counter is most likely to go wrong at word boundaries and on
 * broken UTF-8. The remaining tests pin the pieces that feed the summary, such as type names,
 * Markdown removal and the choice of the hint.
 */
#include "pack/output/navigation_summaries.hpp"

#include "convert/mail/email_text.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vellumark::pack {
namespace {

TEST(NavigationSummaries, DocTypeNormalisation) {
  // Blanks around the type are trimmed, but the match is case-sensitive: "PDF" below becomes
  // "document".
  EXPECT_EQ(normalize_nav_doc_type(" pdf "), "pdf");
  for (const char* t : {"web", "book", "email", "markdown"}) {
    EXPECT_EQ(normalize_nav_doc_type(t), t);
  }
  // Whatever is not on the short list becomes "document", the empty string included.
  for (const char* t : {"PDF", "html", "", "text", "spreadsheet"}) {
    EXPECT_EQ(normalize_nav_doc_type(t), "document") << t;
  }
}

TEST(NavigationSummaries, StripMarkdown) {
  // An image is treated as a link, so its "!" stays behind. A space between the bracket and the
  // parenthesis means there is no link, and the text is kept as it is. Repeated heading marks all
  // go, and a line of marks alone gives an empty string.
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
  // Without a usable line the hint falls back to the type and the name, as in the first case,
  // where the only sentence is inside a fence. "Done." is taken although it is as short as
  // "Hello", because it ends like a sentence. A heading is passed over unless it reads as one,
  // such as a question. The 259-character line comes back whole: cutting is left to the summary.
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
  // Counts a, b, c and d, and two lines: the one of blanks is not counted, and neither are the
  // no-break space and the em space. The literals are split because c and d are hex digits and
  // would join the escape before them.
  const auto [chars, lines] = nav_embed_metrics_v1("a b\r\n\n  \n\xC2\xA0"
                                                   "c\xE2\x80\x83"
                                                   "d\n");
  EXPECT_EQ(chars, 4u);
  EXPECT_EQ(lines, 2u);
}

// The counts as their definition gives them: each character decoded and asked, each line cut
// out and trimmed.
std::pair<std::uint64_t, std::uint64_t> metrics_by_definition(std::string_view text) {
  std::uint64_t chars = 0;
  // The loop has no step of its own: decoding moves the index past the character, which may be
  // several bytes long.
  for (std::size_t i = 0; i < text.size();) {
    if (!utils::is_unicode_whitespace(utils::decode_utf8_at(text, i))) {
      ++chars;
    }
  }
  std::uint64_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The last line may lack a line feed. The start then becomes one more than the size and ends
      // the loop, while text that ends in a line feed adds no extra line.
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    // Only one carriage return is removed, as part of a "\r\n" line end.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines += convert::is_blank_line(line) ? 0 : 1;
    start = end + 1;
  }
  return {chars, lines};
}

TEST(NavigationSummaries, MetricsAgreeWithTheDefinitionOnTrickyText) {
  // Pieces that the word-at-a-time counting must get right wherever they fall in a word.
  std::vector<std::string> pieces;
  // All 128 ASCII bytes, control characters included.
  for (int b = 0; b < 0x80; ++b) {
    pieces.emplace_back(1, static_cast<char>(b));
  }
  // White space beyond ASCII, two or three bytes long in UTF-8; none of it may count as a
  // character.
  for (const char32_t space :
       {0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    std::string encoded;
    utils::append_utf8(encoded, space);
    pieces.push_back(encoded);
  }
  // The zero-width space and the word joiner look blank but are not white space. The invalid ones
  // include cut-off sequences followed by a line feed, which must still end the line instead of
  // being swallowed as part of the character.
  for (const char* other : {
           "\xC3\xA9",     "\xE2\x80\x8B", "\xE2\x81\xA0", "\xE3\x80\x81",     "\xF0\x9F\x98\x80",
           "\xEF\xBF\xBD", // valid, not white space
           "\x80",         "\xBF",         "\xC0\x80",     "\xC1\xBF",         "\xC2",
           "\xE2\x80",     "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98",
           "\xF5",         "\xFF",         "\xC2\n",       "\xE2\x80\n\x80",
           "\xE2\r\n", // invalid UTF-8
       }) {
    pieces.emplace_back(other);
  }
  // The lengths 61 and 23 are not multiples of eight, so whatever follows such a run starts at a
  // shifted place in a word.
  const std::vector<std::string> runs = {std::string(61, 'x'), std::string(40, ' '),
                                         std::string(23, '\n'), "\r\n\r\n\r\n", "word \t word\n"};

  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> run(0, runs.size() - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> length(0, 300);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      // One draw in ten adds a whole run, the others a single piece.
      text += kind(rng) == 0 ? runs[run(rng)] : pieces[piece(rng)];
    }
    ASSERT_EQ(nav_embed_metrics_v1(text), metrics_by_definition(text))
        << ::testing::PrintToString(text);
  }
  // Every piece at several offsets, between ASCII runs and at the very end.
  for (const auto& p : pieces) {
    for (std::size_t offset = 0; offset < 9; ++offset) {
      for (const std::string& around : {std::string("ab cd\nef gh\n  "), std::string(16, '\n')}) {
        // The prefix of 0 to 8 bytes moves the piece through every position of an eight-byte word.
        const std::string text = around.substr(0, offset) + p + around;
        ASSERT_EQ(nav_embed_metrics_v1(text), metrics_by_definition(text))
            << ::testing::PrintToString(text);
        // Here the piece ends the text, so a cut-off sequence has no bytes after it and the
        // counter must not read on.
        const std::string tail = around + around.substr(0, offset) + p;
        ASSERT_EQ(nav_embed_metrics_v1(tail), metrics_by_definition(tail))
            << ::testing::PrintToString(tail);
      }
    }
  }
  EXPECT_EQ(nav_embed_metrics_v1(""), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST(NavigationSummaries, MetricsAgreeWithTheDefinitionOnLongAsciiText) {
  // Long stretches of ASCII: lines that open, close or stay blank over long runs, and one
  // character that is not ASCII at every offset of a page.
  const std::string alphabet = "x \n\t\r\v\f";
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> spread(0, 2);
  std::uniform_int_distribution<std::size_t> length(0, 700);
  for (int round = 0; round < 2000; ++round) {
    // Mostly one kind of byte in some texts, so that long runs are blank or have no line feed.
    const std::size_t favourite = pick(rng);
    // Each byte is the favourite with probability 2/3, or else one of seven at random, so the
    // favourite makes up 2/3 + 1/21 = 5/7 of the text on average.
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) {
      text += spread(rng) == 0 ? alphabet[pick(rng)] : alphabet[favourite];
    }
    ASSERT_EQ(nav_embed_metrics_v1(text), metrics_by_definition(text))
        << ::testing::PrintToString(text);
  }
  const std::string page = [] {
    std::string p;
    for (int k = 0; k < 12; ++k) {
      // The padding grows by five blanks each time, so the lines start at changing positions in a
      // word.
      p += "field report " + std::to_string(k) + "\n\n  \t\n" + std::string(k * 5, ' ');
    }
    return p;
  }();
  for (const std::string other : {"\xC2\xA0", "\xC3\xA9", "\xE3\x80\x80", "\xFF", "\xC2"}) {
    // The page is 572 bytes long, so offset 200 is well inside it.
    for (std::size_t at = 0; at <= 200; ++at) {
      const std::string text = page.substr(0, at) + other + page.substr(at);
      ASSERT_EQ(nav_embed_metrics_v1(text), metrics_by_definition(text))
          << ::testing::PrintToString(text);
    }
  }
}

TEST(NavigationSummaries, SummaryOfTheWorkedExample) {
  const std::string body = "# Quarterly report\n\nRevenue grew by 12% in the third quarter. Costs "
                           "were flat.";
  const std::string s = nav_summary_v1(body, "pdf", "Report", "docs/report.pdf");
  // The heading is not used as the hint but does count: 16 of the 64 characters are in it. The
  // empty line between is not among the 2 lines.
  EXPECT_EQ(s, "Revenue grew by 12% in the third quarter. Costs were flat. · pdf · "
               "docs/report.pdf · ~64 chars · 2 lines");
  // The size is in bytes, with two for each middle dot: 58 for the hint and 50 for the rest.
  EXPECT_EQ(s.size(), 108u);
}

TEST(NavigationSummaries, LongHintsAndSourcesAreCutToTwoHundredBytes) {
  // A 300-byte sentence with a 50-byte suffix keeps 147 bytes of it.
  const std::string sentence = std::string(299, 'a') + ".";
  const std::string source(14, 's'); // suffix " · pdf · {14} · ~300 chars · 1 lines": 50 bytes
  // The suffix is kept whole and the hint pays for it: 200 - 50 = 150 bytes, of which three are
  // the dots.
  const std::string s = nav_summary_v1(sentence, "pdf", "N", source);
  ASSERT_EQ(s.size(), 200u);
  EXPECT_EQ(s.substr(0, 150), std::string(147, 'a') + "...");

  // A 180-byte source leaves no room for the hint.
  const std::string long_source(180, 'x');
  // Even without a hint the parts come to 3 + 4 + 180 + 4 + 9 + 4 + 7 = 211 bytes, so the hint is
  // dropped and the end is cut as well.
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
  // Each character before the dots is two bytes long, so an odd offset would mean that one was
  // split.
  EXPECT_EQ(dots % 2, 0u);
}

TEST(NavigationSummaries, FileStructureBlocksAreStripped) {
  const std::string block = "# File Structure\nThe following tree shows the full directory "
                            "structure of base folders containing selected files:\n```\nDocs/\n"
                            "└── a.txt\n```\n\n";
  // One line feed before the block is accepted and goes with it.
  EXPECT_EQ(strip_nav_index_file_structure_block("\n" + block + "# Title"), "# Title");
  EXPECT_EQ(strip_nav_index_file_structure_block(block + block + "Body"), "Body");
  // The user may have a heading of the same name. Without the explaining sentence the section is
  // left alone, leading line feed included.
  const std::string without_sentence = "\n# File Structure\n```\nx\n```\n\n# Title";
  EXPECT_EQ(strip_nav_index_file_structure_block(without_sentence), without_sentence);
  // With no closing fence the end of the block is unknown, so nothing is removed.
  const std::string unclosed = "\n# File Structure\nThe following tree shows the full directory "
                               "structure of base folders containing selected files:\n```\nx";
  EXPECT_EQ(strip_nav_index_file_structure_block(unclosed), unclosed);
}

} // namespace
} // namespace vellumark::pack
