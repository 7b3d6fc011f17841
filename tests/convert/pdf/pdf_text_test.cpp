/*
 * Pins the byte-exact results of turning PDF strings and extracted page text into clean UTF-8:
 * decoding, removal of direction marks, joining of lines into paragraphs, and removal of lines
 * that repeat from page to page. Most tests run small tables of inputs and expected outputs. The
 * footer tests build whole page sets, since a line's fate depends on how many pages share it and
 * where it stands. Direction marks have to go before lines are joined, because their removal adds
 * the line feeds that keep right-to-left lines apart.
 */
#include "convert/pdf/pdf_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::convert {
namespace {

using namespace std::string_literals;

TEST(PdfBytesToString, DecodesEachForm) {
  // Inputs with zero bytes need the s suffix, which keeps the full length; a plain literal would
  // stop at the first zero. In the surrogate pair, D83D and DE00 combine to U+1F600, hence the
  // four bytes F0 9F 98 80.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xFE\xFF\x00H\x00i"s, "Hi"},
      {"\xFE\xFF\x00H\x00"s, "H"},                       // odd final byte ignored
      {"\xFE\xFF\xD8\x00"s, "\xEF\xBF\xBD"},             // unpaired surrogate
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"}, // surrogate pair
      {"\xFE\xFF\xFE\xFF\x00\x41"s, "\xEF\xBB\xBF\x41"}, // inner mark kept
      {"H\xC3\xA9", "H\xC3\xA9"},                        // valid UTF-8
      {"H\xE9", "H\xC3\xA9"},                            // ISO 8859-1
      {"\xFE", "\xC3\xBE"},
      {"\xFF\xFE\x41", "\xC3\xBF\xC3\xBE\x41"}, // no little-endian mark
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pdf_bytes_to_string(c.bytes), c.text);
}

TEST(NormalizePdfText, JoinsLinesIntoParagraphs) {
  // A lone carriage return ends a line just as CR LF does, so "a\r\rb" holds an empty line and
  // splits into two paragraphs, while "a\rb" joins with a space.
  const struct {
    std::string in, out;
  } cases[] = {
      {"Line one\r\nline two\n\n\n  Next   para  \n", "Line one line two\n\nNext para"},
      {"\n \n\t\n", ""},
      {"a\rb", "a b"},
      {"a\r\rb", "a\n\nb"},
      {"one\xC2\xA0two\n\xE2\x80\x83\nthree", "one two\n\nthree"}, // Unicode white space
      {"page one\n\fpage two", "page one page two"}, // a form feed is only white space
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_pdf_text(c.in), c.out) << c.in;
}

// Numbers each body line so that the footer is the one line repeated verbatim on all n pages.
std::vector<std::string> slides(std::size_t n, const std::string& footer) {
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < n; ++i) {
    pages.push_back("Slide " + std::to_string(i + 1) + " body\n" + footer + "\n");
  }
  return pages;
}

TEST(DedupePdfSlideFooters, KeepsOnlyTheFirstFooter) {
  const std::string footer = "Confidential \xE2\x80\x94 Example Corp 2024";
  const auto out = dedupe_pdf_slide_footers(slides(10, footer));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0], "Slide 1 body\n" + footer);
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i], "Slide " + std::to_string(i + 1) + " body");
  }
}

TEST(DedupePdfSlideFooters, ThresholdAndKeyRules) {
  // 6 of 10 pages reach the threshold of 6; 5 do not.
  for (const std::size_t with_footer : {5u, 6u}) {
    // "body text" is on all ten pages too, but at 9 bytes it is too short to count, so the header
    // alone decides the result.
    std::vector<std::string> pages(10, "body text");
    // Starting at index 2 leaves the first two pages without the header, which shows that the copy
    // kept is the first occurrence and not whatever stands on page one.
    for (std::size_t i = 0; i < with_footer; ++i)
      pages[i + 2] = "body text\nRunning header text";
    const auto out = dedupe_pdf_slide_footers(pages);
    const auto kept = std::count_if(out.begin(), out.end(), [](const std::string& p) {
      return p.find("Running header text") != std::string::npos;
    });
    EXPECT_EQ(kept, with_footer == 6 ? 1 : 5);
    if (with_footer == 6) {
      EXPECT_EQ(out[2], "body text\nRunning header text");
    }
  }
  // A key of 11 bytes never counts.
  const auto short_lines = slides(10, "Page 3 of 9");
  EXPECT_EQ(dedupe_pdf_slide_footers(short_lines), short_lines);
  // Keys collapse white space; one page holding a line many times counts once.
  std::vector<std::string> spaced = {"Acme   Corp  Quarterly\nx", "Acme Corp Quarterly\ny",
                                     "Acme Corp\tQuarterly\nz"};
  // The surviving line keeps its own spacing; collapsed white space serves for comparison only.
  EXPECT_EQ(dedupe_pdf_slide_footers(spaced),
            (std::vector<std::string>{"Acme   Corp  Quarterly\nx", "y", "z"}));
  // Three copies would be enough if lines were counted singly, as three pages sharing a key are in
  // the case above.
  std::vector<std::string> one_page = {"Repeated line here\nRepeated line here\n"
                                       "Repeated line here",
                                       "a", "b"};
  EXPECT_EQ(dedupe_pdf_slide_footers(one_page), one_page);
}

// The second line from the foot counts, but the third from either end does not. In the last case
// the repeated line is third both ways once blank lines are skipped, so all 14 copies stay.
TEST(DedupePdfSlideFooters, OnlyLinesAtTheTopOrFootOfAPageCount) {
  const std::string body = "The committee approved the budget.";
  // Line positions counted from the top and from the foot; blank lines do not count.
  const struct {
    const char* name;
    std::string page;
    bool dropped;
  } cases[] = {
      {"top line", body + "\nfirst\nsecond\nthird\nfourth", true},
      {"second from the foot", "first\nsecond\nthird\n" + body + "\n\nfourth\n", true},
      {"third line of six", "first\nsecond\n" + body + "\nthird\nfourth\nfifth", false},
      {"behind blank lines", "\n\nfirst\n\nsecond\n\n" + body + "\nthird\nfourth", false},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> pages(14, c.page);
    const auto out = dedupe_pdf_slide_footers(pages);
    const auto kept = std::count_if(out.begin(), out.end(), [&](const std::string& p) {
      return p.find(body) != std::string::npos;
    });
    EXPECT_EQ(kept, c.dropped ? 1 : 14) << c.name;
  }
}

TEST(DedupePdfSlideFooters, UnchangedPagesComeBackByteForByte) {
  // Two pages are too few for a repeat, even when both carry the line.
  const std::vector<std::string> two = {"Same footer line\r\n", "Same footer line\r\n"};
  EXPECT_EQ(dedupe_pdf_slide_footers(two), two);
  const std::vector<std::string> none = {"a\r\nb\n", "c\n", "d"};
  EXPECT_EQ(dedupe_pdf_slide_footers(none), none);
  // Once a key repeats, every page is rebuilt with single line feeds.
  const std::vector<std::string> repeated = {"A repeated footer\r\nx\n", "A repeated footer\n",
                                             "y\r\nA repeated footer\n"};
  // The first page loses no line, yet its CR LF and final line feed still change. A page left with
  // nothing stays as an empty string, so results keep matching pages by index.
  EXPECT_EQ(dedupe_pdf_slide_footers(repeated),
            (std::vector<std::string>{"A repeated footer\nx", "", "y"}));
}

TEST(DedupePdfSlideFooters, WithTheLayoutOnlyMarginLinesCount) {
  const std::string body = "The quick brown fox jumps over the lazy dog";
  struct Case {
    const char* name;
    std::string line;                // on each of 14 pages, with its page number for '#'
    std::vector<std::string> margin; // the page's margin lines, '#' as above
    std::size_t kept;
  };
  // The first case puts its line at the foot of a two-line page, where it would count without
  // margins; being absent from them saves it. In the fourth, the page text is only a part of the
  // margin line, "Annual Report 2024" within "Annual Report 2024 Page 7", and still matches. In
  // the last, pages 10 to 14 carry 12 bytes, such as "Page 10 of 9", and must stay as well.
  const Case cases[] = {
      {"a body line that repeats stays on every page", body, {"Example Header Text"}, 14},
      {"a margin line that repeats appears once",
       "Example Header Text",
       {"Example Header Text"},
       1},
      {"numbers aside", "Chapter 2, page # of 14", {"Chapter 2, page # of 14"}, 1},
      {"part of a margin line the extractor set apart",
       "Annual Report 2024",
       {"Annual Report 2024 Page #"},
       1},
      {"a margin line of 11 bytes never counts", "Page # of 9", {"Page # of 9"}, 14},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pages;
    std::vector<std::vector<std::string>> margins;
    for (int p = 1; p <= 14; ++p) {
      auto numbered = [&](std::string s) {
        const auto at = s.find('#');
        return at == std::string::npos ? s : s.replace(at, 1, std::to_string(p));
      };
      pages.push_back("Body of page " + std::to_string(p) + "\n" + numbered(c.line));
      std::vector<std::string> m;
      for (const auto& line : c.margin)
        m.push_back(numbered(line));
      margins.push_back(std::move(m));
    }
    // The text before '#' is the same on every page; without a '#', find gives npos and substr
    // takes the whole line. The search is case-sensitive, so "Page " does not match "Body of
    // page".
    const std::string needle = c.line.substr(0, c.line.find('#'));
    const auto out = dedupe_pdf_slide_footers(pages, margins);
    const auto kept = std::count_if(out.begin(), out.end(), [&](const std::string& p) {
      return p.find(needle) != std::string::npos;
    });
    EXPECT_EQ(static_cast<std::size_t>(kept), c.kept) << c.name;
    // These first lines also differ only by number, but they are not in the margins, so they must
    // survive.
    EXPECT_EQ(out[13].find("Body of page 14"), 0u) << c.name;
  }
}

TEST(DropPdfEmbeddingControls, RightToLeftLinesStayLines) {
  // The extractor's marks around two right-to-left lines and one without.
  const std::string text = "\u202B\u05D0\u05D1 \u05D2\u202C\n\u202B\u05D3\u202C\nplain\nmore\n";
  // Each closing mark U+202C turns into a line feed, which together with the existing one makes a
  // blank line. The next step therefore sees two paragraphs, while "plain" and "more" still join.
  EXPECT_EQ(drop_pdf_embedding_controls(text), "\u05D0\u05D1 \u05D2\n\n\u05D3\n\nplain\nmore\n");
  EXPECT_EQ(normalize_pdf_text(drop_pdf_embedding_controls(text)),
            "\u05D0\u05D1 \u05D2\n\n\u05D3\n\nplain more");
  // The other opening marks vanish without leaving a line feed.
  for (const char* control : {"\u202A", "\u202D", "\u202E"})
    EXPECT_EQ(drop_pdf_embedding_controls(std::string("a") + control + "b"), "ab");
}

} // namespace
} // namespace vellumark::convert
