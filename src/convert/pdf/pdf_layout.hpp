#pragma once
// Positioned text of a PDF laid out into lines and, where a page is set in two columns, into
// column order. Coordinates are page user space with y growing downward from the top of the
// media box.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::convert {

struct PdfWordSpatialRun {
  std::string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double font_size = 0; // the largest scaled font size of its characters; 0 when unknown
};

struct PdfPageSpatialWordRuns {
  std::vector<PdfWordSpatialRun> runs;
  double page_width = 0;
  double page_height = 0;
  std::uint32_t page_number = 0;
};

// Affine transform (a, b, c, d, e, f): (x, y) -> (a x + c y + e, b x + d y + f).
struct PdfTransform {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// Receiver of the extractor's positioned characters. Every shown string is bracketed by
// word_start/word_end; each such string becomes one run.
struct PdfWordPositionOutput {
  std::vector<PdfPageSpatialWordRuns> pages;
  std::vector<PdfWordSpatialRun> runs;
  std::string word_text;
  std::optional<double> word_start_x;
  std::optional<double> word_start_y;
  double word_end_x = 0;
  double word_font_size = 0;
  PdfTransform flip;
  double page_width = 0;
  double page_height = 0;
  std::uint32_t page_number = 0;

  void begin_page(std::uint32_t number, double llx, double lly, double urx, double ury);
  void end_page();
  // `m` is the text rendering matrix (m11, m12, m21, m22, m31, m32); `glyph_width` is in text
  // space units / 1000.
  void output_character(const PdfTransform& m, double glyph_width, double spacing, double font_size,
                        std::string_view text);
  void begin_word();
  void end_word();
  void end_line() {}

private:
  void flush();
};

struct PdfAggregatedLine {
  std::string text;
  double x_min = 0;
  double x_max = 0;
  double y = 0;
  double width = 0;
  double font_size = 0; // the largest font size of its runs; 0 when unknown
};

struct PdfPageColumnReorderResult {
  std::vector<PdfAggregatedLine> lines;
  bool reordered = false;
  std::optional<double> split_x;
};

// Runs sharing a baseline band, split at gaps wider than 48 units. Within a line, runs are
// joined with a space where the document leaves a word gap without showing a space character.
std::vector<PdfAggregatedLine>
aggregate_spatial_runs_into_lines(const std::vector<PdfWordSpatialRun>& runs);
// One band (runs whose y spread is at most 2 units) split into line segments.
std::vector<std::vector<const PdfWordSpatialRun*>>
split_band_by_x_gap(std::vector<const PdfWordSpatialRun*> band);
void sort_lines_by_y_asc(std::vector<PdfAggregatedLine>& lines);
PdfPageColumnReorderResult
reorder_aggregated_lines_for_two_columns(std::vector<PdfAggregatedLine> lines, double page_width);

struct PdfLaidOutPage {
  std::string text; // paragraphs joined with "\n\n"
  bool reordered = false;
  // Marks drawn on their own over right-to-left letters were put back on their letters, which
  // the extractor's plain text does not do.
  bool placed_marks = false;
  // Lines that stand in the page's top or bottom margin, apart from the body: the only ones
  // that may be a running header or footer. Segments sharing a baseline come joined as well.
  std::vector<std::string> margin_lines;
};
// The page read as a person reads it: regions split at the gutters that run down them, each
// column whole before the next, lines of one paragraph joined and hyphenated words rejoined.
PdfLaidOutPage lay_out_pdf_page(const PdfPageSpatialWordRuns& page);

} // namespace vellumark::convert