#include "convert/pdf_layout.hpp"

#include "utils/text.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace vellumark::core {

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

std::vector<PdfAggregatedLine>
aggregate_spatial_runs_into_lines(const std::vector<PdfWordSpatialRun>& runs) {
  std::vector<const PdfWordSpatialRun*> sorted;
  sorted.reserve(runs.size());
  for (const auto& r : runs)
    sorted.push_back(&r);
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
        previous = run;
        line.text += run->text;
        line.x_min = std::min(line.x_min, finite(run->x));
        line.x_max = std::max(line.x_max, finite(run->x) + finite(run->width));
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
  for (const auto* run : sorted) {
    const double y = finite(run->y);
    if (!band.empty()) {
      const double lo = std::min(lowest, y), hi = std::max(highest, y);
      if (hi - lo <= kBandTolerance) {
        band.push_back(run);
        lowest = lo;
        highest = hi;
        continue;
      }
      emit_band(std::move(band));
      band.clear();
    }
    band.push_back(run);
    lowest = highest = y;
  }
  if (!band.empty())
    emit_band(std::move(band));
  return lines;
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

PdfLaidOutPage lay_out_pdf_page(const PdfPageSpatialWordRuns& page) {
  auto lines = aggregate_spatial_runs_into_lines(page.runs);
  // Right-to-left text starts at the right edge, and so does its first column: such a page is
  // laid out as its mirror image.
  std::size_t rtl = 0, ltr = 0;
  for (const auto& line : lines) {
    const auto d = direction_of(line.text);
    rtl += d == Direction::RightToLeft ? 1 : 0;
    ltr += d == Direction::LeftToRight ? 1 : 0;
  }
  if (rtl > ltr) {
    const double w = finite(page.page_width);
    for (auto& line : lines) {
      const double x_min = line.x_min;
      line.x_min = w - line.x_max;
      line.x_max = w - x_min;
    }
  }
  auto reordered = reorder_aggregated_lines_for_two_columns(std::move(lines), page.page_width);
  PdfLaidOutPage out;
  out.reordered = reordered.reordered;
  for (std::size_t i = 0; i < reordered.lines.size(); ++i) {
    if (i > 0)
      out.text += "\n\n";
    out.text += reordered.lines[i].text;
  }
  return out;
}

} // namespace vellumark::core
