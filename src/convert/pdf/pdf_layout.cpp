#include "convert/pdf/pdf_layout.hpp"

#include "utils/text.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace vellumark::convert {

namespace {

constexpr double kBandTolerance = 2.0;
constexpr double kGapBreak = 48.0;
constexpr double kFullWidthShare = 0.85;
constexpr double kSmallestPageWidth = 1.0;
constexpr double kBinWidth = 20.0;
constexpr std::int64_t kFewestBins = 3;
constexpr double kValleyShare = 0.3;
constexpr double kColumnShare = 0.15;
constexpr double kLeftColumnShare = 0.38;
// A gap between two runs wider than this share of the font size separates words. Kerning and
// tracking stay well below it; the narrowest justified word space stays above it.
constexpr double kWordGapShare = 0.15;
// A run smaller than this share of a line's text, raised or lowered by at most this share of
// its size, is a superscript or subscript of the line.
constexpr double kScriptShare = 0.85;
constexpr double kScriptShift = 0.5;
// No real page comes near this width; capping it keeps the bin arithmetic exact in 64 bits.
constexpr double kLargestPageWidth = 1e15;

// Degenerate matrices and rotated text can produce NaN or infinities; they count as 0 so that
// every sort and comparison below sees ordinary numbers.
double finite(double v) {
  return std::isfinite(v) ? v : 0.0;
}

bool starts_with_space(std::string_view s) {
  return !s.empty() && utils::unicode_whitespace_length(s, 0) > 0;
}

bool ends_with_space(std::string_view s) {
  // White space is at most three bytes long in UTF-8.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
    if (utils::unicode_whitespace_length(s, s.size() - back) == back)
      return true;
  }
  return false;
}

enum class Direction { Neutral, LeftToRight, RightToLeft };

// The direction most of the text's strong characters take.
Direction direction_of(std::string_view text) {
  std::size_t ltr = 0, rtl = 0;
  for (std::size_t i = 0; i < text.size();) {
    switch (u_charDirection(static_cast<UChar32>(utils::decode_utf8_at(text, i)))) {
    case U_LEFT_TO_RIGHT:
      ++ltr;
      break;
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      ++rtl;
      break;
    default:
      break;
    }
  }
  if (rtl == 0 && ltr == 0)
    return Direction::Neutral;
  return rtl > ltr ? Direction::RightToLeft : Direction::LeftToRight;
}

bool has_right_to_left(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = u_charDirection(static_cast<UChar32>(utils::decode_utf8_at(text, i)));
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC)
      return true;
  }
  return false;
}

bool is_mark_only(std::string_view text) {
  if (text.empty())
    return false;
  for (std::size_t i = 0; i < text.size();) {
    if (u_charType(static_cast<UChar32>(utils::decode_utf8_at(text, i))) != U_NON_SPACING_MARK)
      return false;
  }
  return true;
}

// The last character of `text` and where it starts.
char32_t last_code_point(std::string_view text, std::size_t& start) {
  start = text.size();
  if (text.empty())
    return 0;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80)
      break;
  }
  std::size_t i = start;
  return utils::decode_utf8_at(text, i);
}

bool ends_right_to_left(std::string_view text) {
  std::size_t start = 0;
  const auto d = u_charDirection(static_cast<UChar32>(last_code_point(text, start)));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

// A line is put together from left to right, which is the order its right-to-left text is
// seen in, not the order it is read in. The inverse of the bidirectional algorithm gives the
// reading order back; a line without right-to-left characters is left as it is.
std::string in_logical_order(std::string text) {
  if (!has_right_to_left(text))
    return text;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return text;
  std::u16string visual(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(visual.data()), length, nullptr, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status))
    return text;

  std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), &ubidi_close);
  if (!bidi)
    return text;
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  const UBiDiLevel level = direction_of(text) == Direction::RightToLeft ? 1 : 0;
  ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(visual.data()), length, level, nullptr,
                &status);
  if (U_FAILURE(status))
    return text;
  std::u16string logical(static_cast<std::size_t>(length) * 2 + 16, u'\0');
  const int32_t written = ubidi_writeReordered(bidi.get(), reinterpret_cast<UChar*>(logical.data()),
                                               static_cast<int32_t>(logical.size()),
                                               UBIDI_REMOVE_BIDI_CONTROLS, &status);
  if (U_FAILURE(status))
    return text;
  std::string out;
  status = U_ZERO_ERROR;
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, reinterpret_cast<const UChar*>(logical.data()), written, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return text;
  out.resize(static_cast<std::size_t>(bytes));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, reinterpret_cast<const UChar*>(logical.data()), written,
              &status);
  return U_FAILURE(status) ? text : out;
}

} // namespace

void PdfWordPositionOutput::flush() {
  if (!word_text.empty()) {
    PdfWordSpatialRun run;
    run.text = std::move(word_text);
    run.x = finite(word_start_x.value_or(0.0));
    run.y = finite(word_start_y.value_or(0.0));
    run.width = std::max(finite(word_end_x - run.x), 0.0);
    run.font_size = word_font_size;
    runs.push_back(std::move(run));
  }
  word_text.clear();
  word_start_x.reset();
  word_start_y.reset();
  word_end_x = 0;
  word_font_size = 0;
}

void PdfWordPositionOutput::begin_page(std::uint32_t number, double llx, double lly, double urx,
                                       double ury) {
  flush();
  page_number = number;
  const double height = ury - lly;
  flip = PdfTransform{1, 0, 0, -1, 0, height};
  page_width = urx - llx;
  page_height = height;
  runs.clear();
}

void PdfWordPositionOutput::end_page() {
  flush();
  pages.push_back(PdfPageSpatialWordRuns{std::move(runs), page_width, page_height, page_number});
  runs.clear();
}

void PdfWordPositionOutput::output_character(const PdfTransform& m, double glyph_width, double,
                                             double font_size, std::string_view text) {
  const double x = flip.a * m.e + flip.c * m.f + flip.e;
  const double y = flip.b * m.e + flip.d * m.f + flip.f;
  if (!word_start_x) {
    word_start_x = x;
    word_start_y = y;
  }
  word_text.append(text);
  const double scaled =
      std::sqrt((font_size * m.a + font_size * m.c) * (font_size * m.b + font_size * m.d));
  word_end_x = x + glyph_width * scaled;
  word_font_size = std::max(word_font_size, finite(scaled));
}

void PdfWordPositionOutput::begin_word() {
  flush();
}
void PdfWordPositionOutput::end_word() {
  flush();
}

std::vector<std::vector<const PdfWordSpatialRun*>>
split_band_by_x_gap(std::vector<const PdfWordSpatialRun*> band) {
  std::stable_sort(band.begin(), band.end(),
                   [](const auto* l, const auto* r) { return finite(l->x) < finite(r->x); });
  std::vector<std::vector<const PdfWordSpatialRun*>> segments;
  double right = 0;
  for (const auto* run : band) {
    const double x = finite(run->x);
    const double edge = x + finite(run->width);
    if (segments.empty() || x - right > kGapBreak) {
      segments.push_back({run});
      right = edge;
    } else {
      segments.back().push_back(run);
      right = std::max(right, edge);
    }
  }
  return segments;
}

namespace {

// Lines of the given runs; see aggregate_spatial_runs_into_lines.
std::vector<PdfAggregatedLine> lines_of(std::vector<const PdfWordSpatialRun*> sorted,
                                        bool* placed_marks = nullptr) {
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* l, const auto* r) {
    const double ly = finite(l->y), ry = finite(r->y);
    if (ly != ry)
      return ly < ry;
    return finite(l->x) < finite(r->x);
  });

  std::vector<PdfAggregatedLine> lines;
  auto emit_band = [&](std::vector<const PdfWordSpatialRun*> band) {
    for (const auto& segment : split_band_by_x_gap(std::move(band))) {
      PdfAggregatedLine line;
      double y_sum = 0;
      line.x_min = finite(segment.front()->x);
      line.x_max = finite(segment.front()->x) + finite(segment.front()->width);
      const PdfWordSpatialRun* previous = nullptr;
      for (const auto* run : segment) {
        // Many typesetters place each word on its own and show no space character between
        // words; the gap from the line so far is what separates them.
        if (previous) {
          const double size = std::max(finite(previous->font_size), finite(run->font_size));
          if (finite(run->x) - line.x_max > kWordGapShare * size && !ends_with_space(line.text) &&
              !starts_with_space(run->text))
            line.text += ' ';
        }
        // A mark drawn on its own over a right-to-left letter is seen after it; it goes before
        // it here, so that the reading order puts it after its letter again.
        if (previous && is_mark_only(run->text) &&
            finite(run->x) < finite(previous->x) + finite(previous->width) &&
            ends_right_to_left(line.text)) {
          std::size_t letter_at = 0;
          last_code_point(line.text, letter_at);
          line.text.insert(letter_at, run->text);
          if (placed_marks)
            *placed_marks = true;
          previous = run;
          y_sum += finite(run->y);
          line.font_size = std::max(line.font_size, finite(run->font_size));
          continue;
        }
        previous = run;
        line.text += run->text;
        line.x_min = std::min(line.x_min, finite(run->x));
        line.x_max = std::max(line.x_max, finite(run->x) + finite(run->width));
        line.font_size = std::max(line.font_size, finite(run->font_size));
        y_sum += finite(run->y);
      }
      line.text = in_logical_order(std::move(line.text));
      line.y = finite(y_sum / static_cast<double>(segment.size()));
      line.width = std::max(line.x_max - line.x_min, 0.0);
      lines.push_back(std::move(line));
    }
  };

  std::vector<const PdfWordSpatialRun*> band;
  double lowest = 0, highest = 0;
  // The baseline and size of the band's largest text, which its superscripts and subscripts
  // (smaller, and raised or lowered by less than half of it) belong to.
  double main_y = 0, main_size = 0;
  for (const auto* run : sorted) {
    const double y = finite(run->y);
    const double size = finite(run->font_size);
    if (!band.empty()) {
      const double larger = std::max(size, main_size), smaller = std::min(size, main_size);
      if (smaller > 0 && smaller < kScriptShare * larger &&
          std::abs(y - main_y) <= kScriptShift * larger) {
        // Scripts do not widen the band's spread; the band so far may be the scripts of this
        // run, which then sets the band's baseline.
        band.push_back(run);
        if (size > main_size) {
          main_size = size;
          main_y = y;
          lowest = highest = y;
        }
        continue;
      }
      const double lo = std::min(lowest, y), hi = std::max(highest, y);
      if (hi - lo <= kBandTolerance) {
        band.push_back(run);
        lowest = lo;
        highest = hi;
        if (size > main_size) {
          main_size = size;
          main_y = y;
        }
        continue;
      }
      emit_band(std::move(band));
      band.clear();
    }
    band.push_back(run);
    lowest = highest = y;
    main_y = y;
    main_size = size;
  }
  if (!band.empty())
    emit_band(std::move(band));
  return lines;
}

} // namespace

std::vector<PdfAggregatedLine>
aggregate_spatial_runs_into_lines(const std::vector<PdfWordSpatialRun>& runs) {
  std::vector<const PdfWordSpatialRun*> sorted;
  sorted.reserve(runs.size());
  for (const auto& r : runs)
    sorted.push_back(&r);
  return lines_of(std::move(sorted));
}

void sort_lines_by_y_asc(std::vector<PdfAggregatedLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& l, const auto& r) { return finite(l.y) < finite(r.y); });
}

PdfPageColumnReorderResult
reorder_aggregated_lines_for_two_columns(std::vector<PdfAggregatedLine> lines, double page_width) {
  const double w = std::min(std::max(finite(page_width), kSmallestPageWidth), kLargestPageWidth);
  std::vector<PdfAggregatedLine> full, other;
  for (auto& line : lines) {
    (finite(line.width) >= kFullWidthShare * w ? full : other).push_back(std::move(line));
  }
  sort_lines_by_y_asc(full);
  PdfPageColumnReorderResult result;
  if (other.empty()) {
    result.lines = std::move(full);
    return result;
  }

  const auto bins = std::max(kFewestBins, static_cast<std::int64_t>(std::ceil(w / kBinWidth)));
  // Sparse histogram: a page has far fewer lines than a wide page has bins.
  std::map<std::int64_t, std::int64_t> count;
  for (const auto& line : other) {
    const double raw = std::floor(finite(line.x_min) / kBinWidth);
    const double clamped = std::clamp(raw, 0.0, static_cast<double>(bins - 1));
    ++count[static_cast<std::int64_t>(clamped)];
  }
  std::int64_t peak = 0;
  for (const auto& [bin, n] : count)
    peak = std::max(peak, n);

  std::optional<std::int64_t> split;
  if (bins > kFewestBins) {
    const auto side =
        static_cast<std::int64_t>(std::ceil(kColumnShare * static_cast<double>(peak)));
    // A split needs a bin reaching `side` on each side of it.
    std::optional<std::int64_t> first_strong, last_strong;
    for (const auto& [bin, n] : count) {
      if (n < side)
        continue;
      if (!first_strong)
        first_strong = bin;
      last_strong = bin;
    }
    if (first_strong) {
      const std::int64_t low = std::max<std::int64_t>(2, *first_strong + 1);
      for (std::int64_t s = std::min(bins - 2, *last_strong - 1); s >= low; --s) {
        const auto it = count.find(s);
        const std::int64_t n = it == count.end() ? 0 : it->second;
        if (static_cast<double>(n) < kValleyShare * static_cast<double>(peak)) {
          split = s;
          break;
        }
      }
    }
  }
  // A column boundary is a gutter: most lines starting left of it also end before it. Lines
  // that run across it are body text, and what starts past it is indented (a list, an option
  // table), not a second column. A few may cross, such as a heading over both columns.
  if (split) {
    const double boundary = static_cast<double>(*split + 1) * kBinWidth;
    std::size_t left_lines = 0, crossing = 0;
    for (const auto& line : other) {
      if (finite(line.x_min) >= boundary)
        continue;
      ++left_lines;
      if (finite(line.x_max) > boundary)
        ++crossing;
    }
    if (2 * crossing >= left_lines)
      split.reset();
  }
  if (!split) {
    result.lines = std::move(full);
    for (auto& line : other)
      result.lines.push_back(std::move(line));
    return result;
  }

  const double boundary = static_cast<double>(*split + 1) * kBinWidth;
  std::vector<PdfAggregatedLine> left, right;
  double smallest_x = finite(other.front().x_min);
  for (auto& line : other) {
    smallest_x = std::min(smallest_x, finite(line.x_min));
    (finite(line.x_min) < boundary ? left : right).push_back(std::move(line));
  }
  sort_lines_by_y_asc(left);
  sort_lines_by_y_asc(right);
  const double left_width = std::max(boundary - smallest_x, 0.0);
  result.lines = std::move(full);
  auto& first = left_width >= kLeftColumnShare * w ? left : right;
  auto& second = &first == &left ? right : left;
  for (auto& line : first)
    result.lines.push_back(std::move(line));
  for (auto& line : second)
    result.lines.push_back(std::move(line));
  result.reordered = true;
  result.split_x = boundary;
  return result;
}

namespace {

// Reading a page: the regions a page is cut into, and how the lines of one region make
// paragraphs. Sizes are in font sizes of the page's body text so that they hold at any scale.
constexpr double kDefaultFontSize = 10.0;
constexpr double kAscentShare = 0.75;
constexpr double kDescentShare = 0.25;
// A gutter: a strip at least this wide that no text of the region crosses, from its top to
// its foot. The widest word space of justified text stays below it.
constexpr double kGutterShare = 1.0;
// Each side of a gutter holds this many lines and is this wide: the columns of a page, not
// the cells of a two-line heading or a column of numbers.
constexpr std::size_t kColumnLines = 3;
constexpr double kColumnWidthShare = 4.0;
// White this tall across the whole region separates two regions (a title from the columns
// under it, a figure from the text around it). It is taller than the leading of body text.
constexpr double kRegionGapShare = 0.7;
constexpr int kDeepestCut = 64;
// A baseline step more than this share above the region's usual one starts a paragraph.
constexpr double kParagraphStepShare = 1.3;
constexpr double kUsualStepShare = 1.25; // the usual step when a region has too few lines
constexpr double kIndentShare = 0.8;
constexpr double kSizeChangeShare = 0.15;
// Running headers and footers stand in this share of the page at its top or its foot, their
// baseline this many font sizes from the nearest body line.
constexpr double kMarginShare = 0.12;
constexpr double kClearGapShare = 1.8;

struct Box {
  const PdfWordSpatialRun* run;
  double x0, x1, top, bottom;
};
using Region = std::vector<const Box*>;

double size_or(double size, double fallback) {
  return size > 0 ? size : fallback;
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

std::size_t band_count(const Region& region) {
  std::vector<double> ys;
  ys.reserve(region.size());
  for (const auto* b : region)
    ys.push_back(finite(b->run->y));
  std::sort(ys.begin(), ys.end());
  std::size_t bands = 0;
  double start = 0;
  for (const double y : ys) {
    if (bands == 0 || y - start > kBandTolerance) {
      ++bands;
      start = y;
    }
  }
  return bands;
}

struct Gutter {
  Region left, right;
};

bool is_column(const Region& side, double size) {
  double lo = side.front()->x0, hi = side.front()->x1;
  for (const auto* b : side) {
    lo = std::min(lo, b->x0);
    hi = std::max(hi, b->x1);
  }
  return hi - lo >= kColumnWidthShare * size && band_count(side) >= kColumnLines;
}

// The widest gutter of the region that has a column on each side.
std::optional<Gutter> find_gutter(const Region& region, double size) {
  if (region.size() < 2 * kColumnLines)
    return std::nullopt;
  Region by_x = region;
  std::sort(by_x.begin(), by_x.end(), [](const Box* l, const Box* r) { return l->x0 < r->x0; });
  struct Gap {
    double width;
    std::size_t index; // the first box right of it
  };
  std::vector<Gap> gaps;
  double right = by_x.front()->x1;
  for (std::size_t i = 1; i < by_x.size(); ++i) {
    const double gap = by_x[i]->x0 - right;
    if (gap >= kGutterShare * size)
      gaps.push_back({gap, i});
    right = std::max(right, by_x[i]->x1);
  }
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const Gap& l, const Gap& r) { return l.width > r.width; });
  for (const auto& gap : gaps) {
    Region left(by_x.begin(), by_x.begin() + static_cast<std::ptrdiff_t>(gap.index));
    Region rest(by_x.begin() + static_cast<std::ptrdiff_t>(gap.index), by_x.end());
    if (is_column(left, size) && is_column(rest, size))
      return Gutter{std::move(left), std::move(rest)};
  }
  return std::nullopt;
}

// The region cut at every row of white that runs across it, top to bottom.
std::vector<Region> split_at_white_rows(const Region& region, double size) {
  Region by_top = region;
  std::sort(by_top.begin(), by_top.end(),
            [](const Box* l, const Box* r) { return l->top < r->top; });
  std::vector<Region> strips{{by_top.front()}};
  double bottom = by_top.front()->bottom;
  for (std::size_t i = 1; i < by_top.size(); ++i) {
    if (by_top[i]->top - bottom >= kRegionGapShare * size)
      strips.emplace_back();
    strips.back().push_back(by_top[i]);
    bottom = std::max(bottom, by_top[i]->bottom);
  }
  return strips;
}

struct Reading {
  std::vector<Region> leaves; // in reading order
  bool split = false;
};

// Columns first: a region with a gutter is read left side whole, then right side. Without
// one, it is cut at its rows of white, and neighbouring strips that share a gutter are put
// back together, so that a title or a figure over both columns leaves the columns under it
// whole.
void read_region(Region region, int depth, double size, Reading& out) {
  if (depth < kDeepestCut && region.size() > 1) {
    if (auto gutter = find_gutter(region, size)) {
      out.split = true;
      read_region(std::move(gutter->left), depth + 1, size, out);
      read_region(std::move(gutter->right), depth + 1, size, out);
      return;
    }
    auto strips = split_at_white_rows(region, size);
    if (strips.size() > 1) {
      // Strips without a gutter cannot be cut further; those that follow each other are one
      // column of text, whose paragraphs the line gaps tell apart.
      std::vector<std::pair<Region, bool>> groups;
      for (auto& strip : strips) {
        const bool columns = find_gutter(strip, size).has_value();
        if (!groups.empty() && !columns && !groups.back().second) {
          groups.back().first.insert(groups.back().first.end(), strip.begin(), strip.end());
          continue;
        }
        if (!groups.empty() && columns && groups.back().second) {
          Region joined = groups.back().first;
          joined.insert(joined.end(), strip.begin(), strip.end());
          if (find_gutter(joined, size)) {
            groups.back().first = std::move(joined);
            continue;
          }
        }
        groups.emplace_back(std::move(strip), columns);
      }
      for (auto& [group, columns] : groups) {
        if (columns)
          read_region(std::move(group), depth + 1, size, out);
        else
          out.leaves.push_back(std::move(group));
      }
      return;
    }
  }
  out.leaves.push_back(std::move(region));
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// What a line starts with that opens a list item on its own.
bool starts_list_item(std::string_view text) {
  for (const std::string_view mark :
       {"\u2022", "\u25E6", "\u25AA", "\u25CF", "\u2013 ", "- ", "* ", "\u00B7 "}) {
    if (text.starts_with(mark))
      return true;
  }
  std::size_t digits = 0;
  while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  return digits > 0 && digits + 1 < text.size() && (text[digits] == '.' || text[digits] == ')') &&
         text[digits + 1] == ' ';
}

// Appends `next` to a paragraph that ends with `text`: a word hyphenated at the line end is
// put back together when both halves are letters (and the second does not start a capital,
// as the second part of a name or a compound does); a soft hyphen always goes.
void append_line(std::string& text, std::string_view next) {
  std::size_t hyphen_at = 0;
  const char32_t last = last_code_point(text, hyphen_at);
  std::size_t i = 0;
  const char32_t first = next.empty() ? 0 : utils::decode_utf8_at(next, i);
  if (last == 0x00AD) {
    text.resize(hyphen_at);
    text.append(next);
    return;
  }
  if ((last == U'-' || last == 0x2010) && hyphen_at > 0) {
    std::size_t before_at = 0;
    const auto before = static_cast<UChar32>(
        last_code_point(std::string_view(text).substr(0, hyphen_at), before_at));
    const auto after = static_cast<UChar32>(first);
    if (u_isalpha(before) && u_isalpha(after) && !u_isupper(after) && !u_istitle(after)) {
      text.resize(hyphen_at);
      text.append(next);
      return;
    }
    // A hyphen that belongs to the text ("Anglo-Saxon", "1990-2000") stays, with nothing after.
    if (u_isalnum(before) && u_isalnum(after)) {
      text.append(next);
      return;
    }
  }
  text += ' ';
  text.append(next);
}

struct LineFrame {
  double page_width;
  bool mirrored; // right-to-left page: lines start at their right edge
  double start(const PdfAggregatedLine& l) const {
    return mirrored ? page_width - l.x_max : l.x_min;
  }
  double end(const PdfAggregatedLine& l) const { return mirrored ? page_width - l.x_min : l.x_max; }
};

// The lines of one region, in order, as paragraphs.
void paragraphs_of(const std::vector<PdfAggregatedLine>& lines, const LineFrame& frame,
                   double page_size, std::vector<std::string>& out) {
  if (lines.empty())
    return;
  // The region's edge is where its long lines end: one line that runs past the others (a long
  // word or a rule) does not make the rest short.
  std::vector<double> ends;
  std::vector<double> steps;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ends.push_back(frame.end(lines[i]));
    if (i > 0 && lines[i].y - lines[i - 1].y > kBandTolerance)
      steps.push_back(lines[i].y - lines[i - 1].y);
  }
  std::sort(ends.begin(), ends.end(), std::greater<>());
  const double region_end = ends[std::max<std::size_t>(1, ends.size() / 5) - 1];
  const double usual_step = steps.size() >= 2 ? median(steps) : 0;

  auto starts_paragraph = [&](const PdfAggregatedLine& above, const PdfAggregatedLine& line) {
    const double step = line.y - above.y;
    if (step <= kBandTolerance)
      return true; // another segment of the same baseline
    const double size =
        std::max(size_or(above.font_size, page_size), size_or(line.font_size, page_size));
    const double usual = usual_step > 0 ? usual_step : kUsualStepShare * size;
    if (step > kParagraphStepShare * usual + 0.5)
      return true;
    if (above.font_size > 0 && line.font_size > 0 && step >= 0.8 * size &&
        std::abs(above.font_size - line.font_size) > kSizeChangeShare * size)
      return true;
    // An indented line starts a paragraph, unless it carries on a list item whose text hangs
    // right of its mark.
    if (frame.start(line) > frame.start(above) + kIndentShare * size &&
        !starts_list_item(above.text))
      return true;
    if (starts_list_item(line.text))
      return true;
    // A line that ends short of the region's edge by more than the next line's first word
    // ended its paragraph there.
    const std::string_view text = line.text;
    const std::size_t space = text.find(' ');
    const std::size_t chars = code_points(text);
    const double first_word =
        chars == 0 ? 0
                   : line.width * static_cast<double>(code_points(text.substr(0, space))) /
                         static_cast<double>(chars);
    return frame.end(above) + 0.3 * size + first_word < region_end;
  };

  std::string paragraph = lines.front().text;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (starts_paragraph(lines[i - 1], lines[i])) {
      out.push_back(std::move(paragraph));
      paragraph = lines[i].text;
    } else {
      append_line(paragraph, lines[i].text);
    }
  }
  out.push_back(std::move(paragraph));
}

// Lines of the top and the foot of the page that stand apart from the body.
std::vector<std::string> margin_lines_of(std::vector<const PdfAggregatedLine*> lines,
                                         double page_height, double page_size) {
  std::vector<std::string> out;
  if (page_height <= 0 || lines.size() < 2)
    return out;
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto* l, const auto* r) { return l->y < r->y; });
  const double band = kMarginShare * page_height;
  auto take = [&](std::size_t from, std::size_t to) {
    std::string joined;
    for (std::size_t i = from; i < to; ++i) {
      out.push_back(lines[i]->text);
      if (i > from && lines[i]->y - lines[i - 1]->y <= kBandTolerance) {
        joined += ' ';
      } else {
        if (i > from && !joined.empty() && joined != lines[i - 1]->text)
          out.push_back(joined);
        joined.clear();
      }
      joined += lines[i]->text;
    }
    if (!joined.empty() && joined != lines[to - 1]->text)
      out.push_back(joined);
  };
  auto apart = [&](const PdfAggregatedLine& a, const PdfAggregatedLine& b) {
    const double size = std::max(size_or(a.font_size, page_size), size_or(b.font_size, page_size));
    return std::abs(b.y - a.y) > kClearGapShare * size;
  };
  const std::size_t n = lines.size();
  std::size_t top_end = 0;
  for (std::size_t i = 0; i + 1 < n && lines[i]->y <= band; ++i) {
    if (apart(*lines[i], *lines[i + 1]) && lines[i + 1]->y - lines[i]->y > kBandTolerance) {
      top_end = i + 1;
      take(0, top_end);
      break;
    }
  }
  for (std::size_t i = n - 1; i > top_end && lines[i]->y >= page_height - band; --i) {
    if (apart(*lines[i - 1], *lines[i]) && lines[i]->y - lines[i - 1]->y > kBandTolerance) {
      take(i, n);
      break;
    }
  }
  return out;
}

} // namespace

PdfLaidOutPage lay_out_pdf_page(const PdfPageSpatialWordRuns& page) {
  PdfLaidOutPage out;
  std::vector<double> sizes;
  std::size_t rtl = 0, ltr = 0;
  for (const auto& run : page.runs) {
    if (utils::trim(run.text).empty())
      continue;
    if (run.font_size > 0)
      sizes.push_back(finite(run.font_size));
    const auto d = direction_of(run.text);
    rtl += d == Direction::RightToLeft ? 1 : 0;
    ltr += d == Direction::LeftToRight ? 1 : 0;
  }
  const double size = sizes.empty() ? kDefaultFontSize : median(std::move(sizes));
  // Right-to-left text starts at the right edge, and so does its first column: such a page is
  // read as its mirror image.
  const LineFrame frame{finite(page.page_width), rtl > ltr};

  // Runs of white space only are left out: they would bridge the gutters they stand in, and
  // the word gaps between the other runs give the spaces back.
  std::vector<Box> boxes;
  boxes.reserve(page.runs.size());
  for (const auto& run : page.runs) {
    if (utils::trim(run.text).empty())
      continue;
    const double s = size_or(finite(run.font_size), size);
    double x0 = finite(run.x), x1 = x0 + finite(run.width);
    if (frame.mirrored) {
      const double mirrored_x0 = frame.page_width - x1;
      x1 = frame.page_width - x0;
      x0 = mirrored_x0;
    }
    boxes.push_back(
        {&run, x0, x1, finite(run.y) - kAscentShare * s, finite(run.y) + kDescentShare * s});
  }
  if (boxes.empty())
    return out;
  Region all;
  all.reserve(boxes.size());
  for (const auto& b : boxes)
    all.push_back(&b);

  Reading reading;
  read_region(std::move(all), 0, size, reading);
  out.reordered = reading.split;

  std::vector<std::vector<PdfAggregatedLine>> region_lines;
  region_lines.reserve(reading.leaves.size());
  std::vector<const PdfAggregatedLine*> every_line;
  for (const auto& leaf : reading.leaves) {
    std::vector<const PdfWordSpatialRun*> runs;
    runs.reserve(leaf.size());
    for (const auto* b : leaf)
      runs.push_back(b->run);
    region_lines.push_back(lines_of(std::move(runs), &out.placed_marks));
  }
  std::vector<std::string> paragraphs;
  for (const auto& lines : region_lines) {
    paragraphs_of(lines, frame, size, paragraphs);
    for (const auto& line : lines)
      every_line.push_back(&line);
  }
  out.margin_lines = margin_lines_of(std::move(every_line), finite(page.page_height), size);
  for (const auto& p : paragraphs) {
    if (p.empty())
      continue;
    if (!out.text.empty())
      out.text += "\n\n";
    out.text += p;
  }
  return out;
}

} // namespace vellumark::convert