/*
 * Checks the path from glyphs drawn on a PDF page to readable text. PdfWordPositionOutput records
 * positioned runs with y measured down from the page top, aggregate_spatial_runs_into_lines groups
 * runs into lines, reorder_aggregated_lines_for_two_columns puts columns in reading order, and
 * lay_out_pdf_page turns a page of runs into paragraphs and margin lines. The early tests feed
 * each stage by hand; the later ones build synthetic pages with known word widths and compare the
 * resulting text. The expected values therefore depend on the spacing chosen in the helpers.
 */
#include "convert/pdf/pdf_layout.hpp"

#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vellumark::convert {
namespace {

// Tests whose result does not hang on the font leave size at 0.
PdfWordSpatialRun run(std::string text, double x, double y, double width, double size = 0) {
  return {std::move(text), x, y, width, size};
}

// Derives the right edge from x and width, so that the extents and the width of a test line cannot
// disagree.
PdfAggregatedLine line_at(const std::string& text, double x, double y, double width = 100) {
  return {text, x, x + width, y, width};
}

// Drops the geometry so that a whole line order can be compared in one expectation.
std::vector<std::string> texts(const std::vector<PdfAggregatedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    out.push_back(l.text);
  return out;
}

TEST(PdfWordPositionOutput, RecordsOneRunPerShownString) {
  PdfWordPositionOutput out;
  out.begin_page(1, 0, 0, 612, 792);
  // The last two matrix entries place the glyph. Each character then advances by its width times
  // the font size, here 0.5 * 10 = 5, so "i" at 77 starts just where "H" from 72 ends.
  const PdfTransform m{1, 0, 0, 1, 72, 700};
  out.begin_word();
  out.output_character(m, 0.5, 0, 10, "H");
  out.output_character({1, 0, 0, 1, 77, 700}, 0.5, 0, 10, "i");
  out.end_word();
  out.begin_word();
  out.output_character(m, 0.5, 0, 10, ""); // a character without text opens no run
  out.end_word();
  out.end_page();
  // A page that is started but never ended is discarded by the next start.
  out.begin_page(2, 0, 0, 100, 100);
  out.begin_word();
  out.output_character(m, 1, 0, 10, "lost");
  out.begin_page(3, 0, 0, 100, 200);
  out.end_page();

  // Pages 1 and 3 remain. Page 2 had a word open as well, and neither it nor its text may leak
  // into page 3, whose run list is checked to be empty.
  ASSERT_EQ(out.pages.size(), 2u);
  const auto& first = out.pages[0];
  EXPECT_EQ(first.page_number, 1u);
  EXPECT_EQ(first.page_width, 612);
  EXPECT_EQ(first.page_height, 792);
  ASSERT_EQ(first.runs.size(), 1u);
  EXPECT_EQ(first.runs[0].text, "Hi");
  EXPECT_EQ(first.runs[0].x, 72);
  // 792 - 700 = 92: PDF space grows upwards, while the line code expects smaller y nearer the top.
  EXPECT_EQ(first.runs[0].y, 92);            // flipped from the top of the media box
  EXPECT_DOUBLE_EQ(first.runs[0].width, 10); // 77 + 0.5 * 10 - 72
  EXPECT_DOUBLE_EQ(first.runs[0].font_size, 10);
  EXPECT_EQ(out.pages[1].page_number, 3u);
  EXPECT_TRUE(out.pages[1].runs.empty());
}

// A run with unusable coordinates is still recorded, so its text is not lost. The zero is applied
// after the flip: 792 - inf is -inf, which becomes 0, whereas zeroing the raw y first would have
// given 792.
TEST(PdfWordPositionOutput, NonFiniteCoordinatesBecomeZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  PdfWordPositionOutput out;
  out.begin_page(1, 0, 0, 612, 792);
  out.begin_word();
  // A degenerate matrix: the scaled size is the root of a negative number.
  out.output_character({1, 1, -1, -1, nan, inf}, 0.5, 0, 10, "x");
  out.end_word();
  out.end_page();
  ASSERT_EQ(out.pages[0].runs.size(), 1u);
  const auto& r = out.pages[0].runs[0];
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 0);
}

// Runs are given out of order on purpose: a line's text follows x, not drawing order. Lines come
// out top to bottom by band and, inside a split band, left to right, which is why "b" at y 102
// precedes "Hello" at about 100.
TEST(AggregateSpatialRuns, BandsAndGaps) {
  // y 100 and 102 share a band; 104.1 is 2.1 from the band's start and opens a new one.
  auto lines =
      aggregate_spatial_runs_into_lines({run("lo", 100, 100, 20), run("Hel", 80, 100.5, 20),
                                         run("b", 10, 102, 5), run("next", 0, 104.1, 10)});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "b");     // gap 80 - 15 = 65 > 48 splits the band
  EXPECT_EQ(lines[1].text, "Hello"); // touching runs join without a space
  EXPECT_DOUBLE_EQ(lines[1].x_min, 80);
  EXPECT_DOUBLE_EQ(lines[1].x_max, 120);
  // The line's y is the mean of its own runs, (100 + 100.5) / 2. The run "b" shares the band but
  // not the line, so it does not count.
  EXPECT_DOUBLE_EQ(lines[1].y, 100.25);
  EXPECT_EQ(lines[2].text, "next");

  // The limit itself still joins: after a run ending at 10, a run at 58 stays on the line and one
  // at 58.5 starts another.
  for (const auto& [gap, count] : {std::pair{48.0, 1u}, std::pair{48.5, 2u}}) {
    EXPECT_EQ(
        aggregate_spatial_runs_into_lines({run("a", 0, 10, 10), run("b", 10 + gap, 10, 5)}).size(),
        count)
        << gap;
  }
  // Kerning stays inside a word, and a space the document shows is not doubled.
  const auto words = [](std::vector<PdfWordSpatialRun> runs) {
    return aggregate_spatial_runs_into_lines(runs).at(0).text;
  };
  // "Wo" ends at 86 and "rd" starts at 87. A gap of 1 in a 10-unit font is too small for a space.
  EXPECT_EQ(words({run("Wo", 72, 10, 14, 10), run("rd", 87, 10, 10, 10)}), "Word");
  // In the next three checks the gap is 5, wide enough for a space, but one side already shows
  // one. A no-break space counts too and is kept as it is.
  EXPECT_EQ(words({run("one ", 72, 10, 20, 10), run("two", 97, 10, 15, 10)}), "one two");
  EXPECT_EQ(words({run("one", 72, 10, 15, 10), run(" two", 92, 10, 20, 10)}), "one two");
  EXPECT_EQ(words({run("one\u00a0", 72, 10, 20, 10), run("two", 97, 10, 15, 10)}), "one\u00a0two");
  // A slow drift ends the band once the whole spread exceeds 2.0.
  auto drift = aggregate_spatial_runs_into_lines(
      {run("a", 0, 10, 5), run("b", 5, 11, 5), run("c", 10, 12, 5), run("d", 15, 12.5, 5)});
  // "d" lies only 0.5 below "c" but 2.5 below "a". Comparing neighbours alone would have kept all
  // four together.
  EXPECT_EQ(texts(drift), (std::vector<std::string>{"abc", "d"}));
}

// NaN compares false with everything, which breaks the strict weak ordering std::sort requires, so
// non-finite values must be replaced before sorting.
TEST(AggregateSpatialRuns, NonFiniteRunsSortAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<PdfWordSpatialRun> runs;
  for (int i = 0; i < 50; ++i) {
    // NaN hits x at multiples of 3 and y at even numbers, so runs with one, both or neither
    // coordinate broken are mixed together.
    runs.push_back(run("r", i % 3 == 0 ? nan : i, i % 2 == 0 ? nan : 50.0 - i, 1));
  }
  const auto lines = aggregate_spatial_runs_into_lines(runs);
  std::size_t total = 0;
  for (const auto& l : lines) {
    // Counting letters rather than lines shows that no run was lost or repeated, however the runs
    // were joined.
    total += static_cast<std::size_t>(std::count(l.text.begin(), l.text.end(), 'r'));
    EXPECT_TRUE(std::isfinite(l.x_min) && std::isfinite(l.y) && std::isfinite(l.width));
  }
  EXPECT_EQ(total, 50u);
  // A page width of NaN must end in no split, not in columns cut at a meaningless place.
  EXPECT_FALSE(reorder_aggregated_lines_for_two_columns(lines, nan).reordered);
}

// Tags each line with its index, so a test can see both which column a line came from and its
// place in it.
std::vector<PdfAggregatedLine> column(const std::string& name, double x, int n, double width) {
  std::vector<PdfAggregatedLine> out;
  for (int i = 0; i < n; ++i)
    out.push_back(line_at(name + std::to_string(i), x, 100.0 + 12 * i, width));
  return out;
}

TEST(ReorderForTwoColumns, SplitsAndOrdersColumns) {
  struct Case {
    const char* name;
    double left_x;
    int left_n;
    double right_x;
    int right_n;
    std::optional<double> split;
    bool left_first;
  };
  // In the sidebar case the longer right column is read first although it stands on the right. In
  // the last case 5 lines beside 40 do not make a column, though five a side do in
  // NarrowPagesNeverSplit.
  const Case cases[] = {
      {"two columns", 72, 40, 320, 40, 320, true},
      {"sidebar after main column", 40, 10, 200, 40, 200, false},
      {"too few sidebar lines", 40, 5, 200, 40, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Right column listed first so that the result order is the layout's own.
    auto lines = column("R", c.right_x, c.right_n, 150);
    for (auto& l : column("L", c.left_x, c.left_n, 150))
      lines.push_back(l);
    // At 540 of 612 units this line belongs to no column. Such lines are put before the columns,
    // so it comes first in each result even though it is lowest on the page.
    lines.push_back(line_at("FOOTER", 40, 760, 540)); // full width, at the foot
    const auto result = reorder_aggregated_lines_for_two_columns(lines, 612);
    EXPECT_EQ(result.split_x, c.split) << c.name;
    EXPECT_EQ(result.reordered, c.split.has_value()) << c.name;
    // Reordering must neither drop nor repeat a line. It is an ASSERT because the indexing below
    // relies on the size.
    ASSERT_EQ(result.lines.size(), lines.size()) << c.name;
    EXPECT_EQ(result.lines[0].text, "FOOTER") << c.name;
    if (!c.split) {
      // Both L0 and R0 have y 100, and L0 lies further left, so sorting by position would have put
      // L0 here. R0 shows that the input order survives when there is no split.
      EXPECT_EQ(result.lines[1].text, "R0") << c.name; // order of the bands kept
      continue;
    }
    const std::string first = c.left_first ? "L" : "R";
    const int first_n = c.left_first ? c.left_n : c.right_n;
    for (int i = 0; i < first_n; ++i) {
      // The offset of 1 skips the footer in slot 0.
      EXPECT_EQ(result.lines[1 + static_cast<std::size_t>(i)].text, first + std::to_string(i))
          << c.name;
    }
  }
}

// Pages as typesetters lay them out, and the text a reader sees on them.
TEST(LayOutPdfPage, ReadsLikeThePage) {
  struct Case {
    const char* name;
    std::vector<PdfWordSpatialRun> runs;
    std::string text;
    bool reordered;
  };
  // Words shown one by one on a baseline, each gap a quarter of the 10-unit font.
  const auto words = [](double x, double y, std::vector<std::string> list, double size = 10) {
    std::vector<PdfWordSpatialRun> out;
    for (const auto& w : list) {
      const double width = 0.5 * size * static_cast<double>(w.size());
      out.push_back(run(w, x, y, width, size));
      // x is the lambda's own copy and moves on word by word: "reads" at 72 is 25 wide, so "a"
      // starts at 72 + 25 + 2.5 = 99.5.
      x += width + 0.25 * size;
    }
    return out;
  };
  const auto join = [](std::vector<std::vector<PdfWordSpatialRun>> parts) {
    std::vector<PdfWordSpatialRun> out;
    for (auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // 40 body lines at x 72, 400 wide; every fifth is followed by an indented line at x 120.
  std::vector<PdfWordSpatialRun> indented;
  std::string indented_text;
  double y = 80;
  for (int i = 0; i < 40; ++i, y += 12) {
    indented.push_back(run("body" + std::to_string(i), 72, y, 400, 10));
    indented_text += (indented_text.empty() ? "" : "\n\n") + indented.back().text;
    // The extra step gives the indented line its own baseline, so the 8 indented lines sit between
    // body lines and never beside them. They share a left edge as a column would, but the body
    // lines run across it.
    if (i % 5 == 4) {
      y += 12;
      indented.push_back(run("item" + std::to_string(i), 120, y, 300, 10));
      indented_text += "\n\n" + indented.back().text;
    }
  }
  // A man page's option table: tags at x 108 with their text on the same line (one run across
  // 108 to 440) and wrapped text at x 144.
  std::vector<PdfWordSpatialRun> options;
  std::string options_text;
  y = 80;
  // Gives 12 lines starting at 108 and 24 at 144, two well-filled left edges. All reach to 440, so
  // they overlap in x and must not be split into columns.
  for (int i = 0; i < 12; ++i) {
    for (const auto& [x, name] :
         {std::pair{108.0, "-opt"}, std::pair{144.0, "wrap"}, std::pair{144.0, "more"}}) {
      options.push_back(run(name + std::to_string(i), x, y, 440 - x, 10));
      options_text += (options_text.empty() ? "" : "\n\n") + options.back().text;
      y += 12;
    }
  }
  const Case cases[] = {
      {"words placed without space characters",
       words(72, 100, {"reads", "a", "binary", "or", "text", "file"}),
       "reads a binary or text file", false},
      {"word gaps scale with the font", words(72, 100, {"Large", "heading"}, 24), "Large heading",
       false},
      {"each word of a line, lines a paragraph apart",
       join({words(72, 100, {"first", "line"}), words(72, 120, {"second", "line"})}),
       "first line\n\nsecond line", false},
      {"indented lines stay between the body lines", indented, indented_text, false},
      {"option tables keep their order", options, options_text, false},
  };
  // Only the order of the words is asserted where lines join into paragraphs.
  const auto in_order = [](std::string text) {
    std::string out;
    for (const auto piece : utils::split_whitespace(text))
      out += std::string(piece) + ' ';
    return out;
  };
  for (const auto& c : cases) {
    PdfPageSpatialWordRuns page;
    page.page_width = 612;
    page.runs = c.runs;
    const auto out = lay_out_pdf_page(page);
    // The indented and option cases have many runs and compare word order only. The case of two
    // short lines has exactly 4 runs, so it falls to the exact comparison and its blank line is
    // checked too.
    if (c.text.find("\n\n") != std::string::npos && c.runs.size() > 4)
      EXPECT_EQ(in_order(out.text), in_order(c.text)) << c.name;
    else
      EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.reordered, c.reordered) << c.name;
  }
}

// A paragraph's lines, set as a typesetter sets them: words of width 5 per character with a
// gap of a quarter of the 10-unit font, on baselines 12 apart.
std::vector<PdfWordSpatialRun> set_line(double x, double y, const std::string& text,
                                        double size = 10) {
  std::vector<PdfWordSpatialRun> out;
  for (const auto piece : utils::split_whitespace(text)) {
    // size() counts bytes, not characters. In UTF-8 the bullet used below takes three, so it is
    // set 15 wide and the word after it starts at 72 + 15 + 2.5 = 89.5.
    const double width = 0.5 * size * static_cast<double>(piece.size());
    out.push_back(run(std::string(piece), x, y, width, size));
    x += width + 0.25 * size;
  }
  return out;
}

// Keeps the runs in the order given, which is the order of drawing. The layout has to recover
// lines and columns from the coordinates alone.
PdfPageSpatialWordRuns page_of(std::vector<std::vector<PdfWordSpatialRun>> lines,
                               double width = 612, double height = 792) {
  PdfPageSpatialWordRuns page;
  page.page_width = width;
  page.page_height = height;
  for (auto& l : lines)
    page.runs.insert(page.runs.end(), l.begin(), l.end());
  return page;
}

TEST(LayOutPdfPage, JoinsTheLinesOfAParagraph) {
  // Each line of 40 characters ends at the paragraph's right edge (x 72 + 230.25) unless it
  // is shorter.
  const std::string full = "aaaa bbbb cccc dddd eeee ffff gggg hhhh";
  struct Case {
    const char* name;
    std::vector<std::vector<PdfWordSpatialRun>> lines;
    std::string text;
  };
  // A full line is 8 words of 20 and 7 gaps of 2.5, 177.5 wide, and ends at 249.5; "short" ends at
  // 97. For words cut at a line end, the hyphen goes in al-/ternative but stays before a capital
  // (Anglo-/Saxon) or a digit (1990-/2000). A soft hyphen goes, and a dash standing alone keeps
  // its spaces.
  const Case cases[] = {
      {"lines of one paragraph join",
       {set_line(72, 100, full), set_line(72, 112, full), set_line(72, 124, "end")},
       full + " " + full + " end"},
      {"a short last line ends the paragraph",
       {set_line(72, 100, full), set_line(72, 112, "short"), set_line(72, 124, full),
        set_line(72, 136, full)},
       full + " short\n\n" + full + " " + full},
      {"an indented first line starts one",
       {set_line(72, 100, full), set_line(72, 112, full), set_line(92, 124, full),
        set_line(72, 136, full)},
       full + " " + full + "\n\n" + full + " " + full},
      {"a wider gap between lines starts one",
       {set_line(72, 100, full), set_line(72, 112, full), set_line(72, 124, full),
        set_line(72, 148, full)},
       full + " " + full + " " + full + "\n\n" + full},
      {"a heading in a larger font is its own",
       {set_line(72, 90, "Heading of it all", 16), set_line(72, 104, full),
        set_line(72, 116, full)},
       "Heading of it all\n\n" + full + " " + full},
      {"list items stay apart",
       {set_line(72, 100, "\u2022 first item of the list that is long"),
        set_line(72, 112, "\u2022 second item of the list is long too")},
       "\u2022 first item of the list that is long\n\n\u2022 second item of the list is long "
       "too"},
      {"a list item's text hangs right of its mark",
       {set_line(72, 100, "\u2022 first item of the list that is long"),
        set_line(82, 112, "and wraps"), set_line(72, 124, "\u2022 second item")},
       "\u2022 first item of the list that is long and wraps\n\n\u2022 second item"},
      {"a word hyphenated at the line end is rejoined",
       {set_line(72, 100, "aaaa bbbb cccc dddd eeee ffff gggg al-"),
        set_line(72, 112, "ternative paths are found")},
       "aaaa bbbb cccc dddd eeee ffff gggg alternative paths are found"},
      {"a compound keeps its hyphen",
       {set_line(72, 100, "aaaa bbbb cccc dddd eeee ffff gggg Anglo-"),
        set_line(72, 112, "Saxon words are found"),
        set_line(72, 124, "aaaa bbbb cccc dddd eeee ffff ggggg 1990-"),
        set_line(72, 136, "2000 was long")},
       "aaaa bbbb cccc dddd eeee ffff gggg Anglo-Saxon words are found\n\naaaa bbbb cccc "
       "dddd eeee ffff ggggg 1990-2000 was long"},
      {"a soft hyphen goes",
       {set_line(72, 100, "aaaa bbbb cccc dddd eeee ffff gggg hy\u00ad"),
        set_line(72, 112, "phen")},
       "aaaa bbbb cccc dddd eeee ffff gggg hyphen"},
      {"a dash between words is kept with its spaces",
       {set_line(72, 100, "aaaa bbbb cccc dddd eeee ffff gggg hh -"),
        set_line(72, 112, "next part")},
       "aaaa bbbb cccc dddd eeee ffff gggg hh - next part"},
  };
  for (const auto& c : cases) {
    const auto out = lay_out_pdf_page(page_of(c.lines));
    EXPECT_EQ(out.text, c.text) << c.name;
    // Indents and list marks give several left edges, none of which may count as a second column.
    EXPECT_FALSE(out.reordered) << c.name;
  }
}

// Column `name` of `n` lines of 36 characters at x, baselines 12 apart from y.
std::vector<std::vector<PdfWordSpatialRun>> column_lines(const std::string& name, double x,
                                                         double y, int n, double size = 10) {
  std::vector<std::vector<PdfWordSpatialRun>> out;
  for (int i = 0; i < n; ++i) {
    const std::string tag = name + std::to_string(i);
    // Baselines step by 1.2 times the size: 12 at size 10, 9.6 at size 8. A line holds 33 letters
    // and 4 gaps, so at size 10 it is 165 + 10 = 175 wide.
    out.push_back(set_line(x, y + 1.2 * size * i,
                           tag + std::string(8 - tag.size(), 'x') + " bbbbbbb ccccccc ddddddd eeee",
                           size));
  }
  return out;
}

std::vector<std::vector<PdfWordSpatialRun>>
interleaved(std::vector<std::vector<std::vector<PdfWordSpatialRun>>> columns) {
  // Drawn row by row across the columns, as many producers do.
  std::vector<std::vector<PdfWordSpatialRun>> out;
  // Runs until a row that no column has. A shorter column is skipped once it is used up, so
  // columns of different lengths are allowed.
  for (std::size_t row = 0;; ++row) {
    bool any = false;
    for (const auto& c : columns) {
      if (row < c.size()) {
        out.push_back(c[row]);
        any = true;
      }
    }
    if (!any)
      return out;
  }
}

// The left column spans 72 to 247 and the right one starts at 275. That gutter of 28 is below the
// 48 that splits a band, so a row of both columns could join into one line unless the columns are
// found first.
TEST(LayOutPdfPage, ReadsEachColumnWholeBeforeTheNext) {
  // Columns 185 wide (36 characters of 5) with gutters narrower than a line's word gap break.
  const auto two = interleaved({column_lines("L", 72, 100, 30), column_lines("R", 275, 100, 30)});
  auto titled = two;
  titled.insert(titled.begin(), set_line(72, 70,
                                         "A title that runs over both of the columns of "
                                         "this page and more",
                                         14));
  // A figure caption over both columns between two blocks of columns, and white rows at the
  // same height in both columns (paragraphs that end together).
  auto figure = interleaved({column_lines("L", 72, 100, 10), column_lines("R", 275, 100, 10)});
  // Reaches from 72 to 369.5, across the gutter, and so closes the columns above it: L and R are
  // both read before it, M and S after it.
  const auto caption = set_line(72, 240,
                                "Figure 1. A caption that runs over both of the columns "
                                "of the page");
  figure.push_back(caption);
  for (auto& l : interleaved({column_lines("M", 72, 270, 10), column_lines("S", 275, 270, 10)}))
    figure.push_back(l);
  // The blocks M/S and N/T are parted only by white space, from 378 to 420, in both columns. That
  // gap must not end the columns, hence N is read after M and before S.
  for (auto& l : interleaved({column_lines("N", 72, 420, 10), column_lines("T", 275, 420, 10)}))
    figure.push_back(l);
  // At size 8 a line is 140 wide, which leaves gutters of 20 between columns set 160 apart. One
  // split is not enough here; the page has to be divided twice.
  const auto three =
      interleaved({column_lines("A", 40, 100, 40, 8), column_lines("B", 200, 100, 40, 8),
                   column_lines("C", 360, 100, 40, 8)});
  struct Case {
    const char* name;
    std::vector<std::vector<PdfWordSpatialRun>> lines;
    std::vector<std::string> order; // tags in reading order
  };
  const Case cases[] = {
      {"two columns", two, {"L0", "L29", "R0", "R29"}},
      {"a title over both columns", titled, {"A title", "L0", "L29", "R0", "R29"}},
      {"a figure between blocks of columns",
       figure,
       {"L0", "L9", "R0", "R9", "Figure 1.", "M0", "M9", "N0", "N9", "S0", "S9", "T0", "T9"}},
      {"three columns", three, {"A0", "A39", "B0", "B39", "C0", "C39"}},
  };
  for (const auto& c : cases) {
    const auto out = lay_out_pdf_page(page_of(c.lines));
    EXPECT_TRUE(out.reordered) << c.name;
    // First occurrences in order: a line spliced to its neighbour's column would put a tag
    // early.
    std::size_t at = 0;
    for (const auto& tag : c.order) {
      const auto found = out.text.find(tag);
      // Must be checked before the comparison below: npos is the largest value of its type and
      // would pass as "later".
      ASSERT_NE(found, std::string::npos) << c.name << ": " << tag << " in\n" << out.text;
      EXPECT_GE(found, at) << c.name << ": " << tag << " in\n" << out.text;
      at = found;
    }
  }
}

TEST(LayOutPdfPage, RightToLeftRunsReadInLogicalOrder) {
  // A word drawn glyph by glyph as it is seen: its last letter leftmost.
  PdfPageSpatialWordRuns page;
  page.page_width = 595;
  // The string holds code points in visual order, and the expected text is their exact reverse.
  // Reversing by code point, not by byte, keeps the UTF-8 valid and puts the vowel sign U+064E
  // after its letter U+062D, as logical order requires.
  page.runs = {run("\u064A\u0628\u064A\u0628\u064E\u062D", 300, 100, 40, 12)};
  EXPECT_EQ(lay_out_pdf_page(page).text, "\u062D\u064E\u0628\u064A\u0628\u064A");
}

// Distance from the neighbouring text decides, not height on the page alone. A line at 40 is a
// header when the body starts at 100, but not when the next line follows at 52; a line at 724 is
// no footer when it keeps the body's step of 12.
TEST(LayOutPdfPage, MarginLinesStandApartFromTheBody) {
  const std::string body = "aaaa bbbb cccc dddd eeee ffff gggg hhhh";
  struct Case {
    const char* name;
    std::vector<std::vector<PdfWordSpatialRun>> lines;
    std::vector<std::string> margin;
  };
  const Case cases[] = {
      {"a header and a footer apart from the body",
       {set_line(72, 40, "Running Header Text", 9), set_line(72, 100, body),
        set_line(72, 112, body), set_line(72, 700, "The last body line of the page"),
        set_line(72, 760, "Page 3 of 9", 9)},
       {"Running Header Text", "Page 3 of 9"}},
      {"a header of several lines",
       {set_line(72, 30, "Example 055", 9), set_line(72, 41, "by Somebody", 9),
        set_line(72, 100, body), set_line(72, 112, body)},
       {"Example 055", "by Somebody"}},
      {"the body's last line at its usual distance is no footer",
       {set_line(72, 652, body), set_line(72, 664, body), set_line(72, 676, body),
        set_line(72, 688, body), set_line(72, 700, body), set_line(72, 712, body),
        set_line(72, 724, "The quick brown fox jumps over the lazy dog")},
       {}},
      {"body text from the top of the page is no header",
       {set_line(72, 40, body), set_line(72, 52, body), set_line(72, 64, body)},
       {}},
      {"segments of one baseline come singly and joined",
       {set_line(72, 40, "Left part"), set_line(400, 40, "Right part"), set_line(72, 100, body),
        set_line(72, 112, body)},
       {"Left part", "Right part", "Left part Right part"}},
  };
  // "Left part" ends at 114.5 and "Right part" starts at 400, so they form two lines on one
  // baseline. The joined entry comes after the single ones, and the order of the list is part of
  // the check.
  for (const auto& c : cases)
    EXPECT_EQ(lay_out_pdf_page(page_of(c.lines)).margin_lines, c.margin) << c.name;
}

TEST(ReorderForTwoColumns, NarrowPagesNeverSplit) {
  // The limit is exclusive: a page 60 wide is never split, and one of 61 is. The lines are the
  // same both times, so only the width can make the difference.
  for (const auto& [width, splits] : {std::pair{60.0, false}, std::pair{61.0, true}}) {
    std::vector<PdfAggregatedLine> lines;
    for (int i = 0; i < 5; ++i)
      lines.push_back(line_at("a", 0, i, 10));
    for (int i = 0; i < 5; ++i)
      lines.push_back(line_at("b", 60, i, 10));
    const auto result = reorder_aggregated_lines_for_two_columns(lines, width);
    EXPECT_EQ(result.reordered, splits) << width;
    if (splits) {
      EXPECT_EQ(result.split_x, 60.0);
    }
  }
  // Only full-width lines: sorted by y, no split.
  const auto full = reorder_aggregated_lines_for_two_columns(
      {line_at("low", 0, 50, 600), line_at("high", 0, 10, 600)}, 612);
  EXPECT_EQ(texts(full.lines), (std::vector<std::string>{"high", "low"}));
  EXPECT_FALSE(full.reordered);
}

// The lower run is drawn first, so the result shows that text follows y and not drawing order.
TEST(LayOutPdfPage, JoinsLinesWithBlankLines) {
  PdfPageSpatialWordRuns page;
  page.page_width = 612;
  page.runs = {run("second", 72, 200, 40), run("first", 72, 100, 40)};
  const auto out = lay_out_pdf_page(page);
  EXPECT_EQ(out.text, "first\n\nsecond");
  EXPECT_FALSE(out.reordered);
  // A page without runs gives empty text rather than an error.
  EXPECT_EQ(lay_out_pdf_page(PdfPageSpatialWordRuns{}).text, "");
}

} // namespace
} // namespace vellumark::convert
