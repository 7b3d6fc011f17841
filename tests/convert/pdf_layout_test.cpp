#include "convert/pdf_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vellumark::core {
namespace {

PdfWordSpatialRun run(std::string text, double x, double y, double width, double size = 0) {
  return {std::move(text), x, y, width, size};
}

PdfAggregatedLine line_at(const std::string& text, double x, double y, double width = 100) {
  return {text, x, x + width, y, width};
}

std::vector<std::string> texts(const std::vector<PdfAggregatedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    out.push_back(l.text);
  return out;
}

TEST(PdfWordPositionOutput, RecordsOneRunPerShownString) {
  PdfWordPositionOutput out;
  out.begin_page(1, 0, 0, 612, 792);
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

  ASSERT_EQ(out.pages.size(), 2u);
  const auto& first = out.pages[0];
  EXPECT_EQ(first.page_number, 1u);
  EXPECT_EQ(first.page_width, 612);
  EXPECT_EQ(first.page_height, 792);
  ASSERT_EQ(first.runs.size(), 1u);
  EXPECT_EQ(first.runs[0].text, "Hi");
  EXPECT_EQ(first.runs[0].x, 72);
  EXPECT_EQ(first.runs[0].y, 92);            // flipped from the top of the media box
  EXPECT_DOUBLE_EQ(first.runs[0].width, 10); // 77 + 0.5 * 10 - 72
  EXPECT_DOUBLE_EQ(first.runs[0].font_size, 10);
  EXPECT_EQ(out.pages[1].page_number, 3u);
  EXPECT_TRUE(out.pages[1].runs.empty());
}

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
  EXPECT_DOUBLE_EQ(lines[1].y, 100.25);
  EXPECT_EQ(lines[2].text, "next");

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
  EXPECT_EQ(words({run("Wo", 72, 10, 14, 10), run("rd", 87, 10, 10, 10)}), "Word");
  EXPECT_EQ(words({run("one ", 72, 10, 20, 10), run("two", 97, 10, 15, 10)}), "one two");
  EXPECT_EQ(words({run("one", 72, 10, 15, 10), run(" two", 92, 10, 20, 10)}), "one two");
  EXPECT_EQ(words({run("one\u00a0", 72, 10, 20, 10), run("two", 97, 10, 15, 10)}), "one\u00a0two");
  // A slow drift ends the band once the whole spread exceeds 2.0.
  auto drift = aggregate_spatial_runs_into_lines(
      {run("a", 0, 10, 5), run("b", 5, 11, 5), run("c", 10, 12, 5), run("d", 15, 12.5, 5)});
  EXPECT_EQ(texts(drift), (std::vector<std::string>{"abc", "d"}));
}

TEST(AggregateSpatialRuns, NonFiniteRunsSortAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<PdfWordSpatialRun> runs;
  for (int i = 0; i < 50; ++i) {
    runs.push_back(run("r", i % 3 == 0 ? nan : i, i % 2 == 0 ? nan : 50.0 - i, 1));
  }
  const auto lines = aggregate_spatial_runs_into_lines(runs);
  std::size_t total = 0;
  for (const auto& l : lines) {
    total += static_cast<std::size_t>(std::count(l.text.begin(), l.text.end(), 'r'));
    EXPECT_TRUE(std::isfinite(l.x_min) && std::isfinite(l.y) && std::isfinite(l.width));
  }
  EXPECT_EQ(total, 50u);
  EXPECT_FALSE(reorder_aggregated_lines_for_two_columns(lines, nan).reordered);
}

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
    lines.push_back(line_at("FOOTER", 40, 760, 540)); // full width, at the foot
    const auto result = reorder_aggregated_lines_for_two_columns(lines, 612);
    EXPECT_EQ(result.split_x, c.split) << c.name;
    EXPECT_EQ(result.reordered, c.split.has_value()) << c.name;
    ASSERT_EQ(result.lines.size(), lines.size()) << c.name;
    EXPECT_EQ(result.lines[0].text, "FOOTER") << c.name;
    if (!c.split) {
      EXPECT_EQ(result.lines[1].text, "R0") << c.name; // order of the bands kept
      continue;
    }
    const std::string first = c.left_first ? "L" : "R";
    const int first_n = c.left_first ? c.left_n : c.right_n;
    for (int i = 0; i < first_n; ++i) {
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
      {"each word of a line, several lines",
       join({words(72, 100, {"first", "line"}), words(72, 120, {"second", "line"})}),
       "first line\n\nsecond line", false},
      {"indented lines stay between the body lines", indented, indented_text, false},
      {"option tables keep their order", options, options_text, false},
  };
  for (const auto& c : cases) {
    PdfPageSpatialWordRuns page;
    page.page_width = 612;
    page.runs = c.runs;
    const auto out = lay_out_pdf_page(page);
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.reordered, c.reordered) << c.name;
  }
}

TEST(ReorderForTwoColumns, NarrowPagesNeverSplit) {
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

TEST(LayOutPdfPage, JoinsLinesWithBlankLines) {
  PdfPageSpatialWordRuns page;
  page.page_width = 612;
  page.runs = {run("second", 72, 200, 40), run("first", 72, 100, 40)};
  const auto out = lay_out_pdf_page(page);
  EXPECT_EQ(out.text, "first\n\nsecond");
  EXPECT_FALSE(out.reordered);
  EXPECT_EQ(lay_out_pdf_page(PdfPageSpatialWordRuns{}).text, "");
}

} // namespace
} // namespace vellumark::core
