#include "pack/output/batching.hpp"

#include "convert/mail/email_text.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>

namespace vellumark::pack {

namespace {

constexpr std::size_t kUnitRunsFrom = 4 * 1024 * 1024;
constexpr std::size_t kUnitRuns = 4;

bool is_ctx_declaration_line(std::string_view line) {
  constexpr std::string_view kOpen = "[id: ctx_";
  if (!line.starts_with(kOpen) || !line.ends_with(']')) {
    return false;
  }
  const auto digits = line.substr(kOpen.size(), line.size() - kOpen.size() - 1);
  if (digits.size() < 3) {
    return false;
  }
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Which lines open a unit, decided one line at a time in order: a ctx declaration line or a
// heading line that is the first line or follows a blank line; a heading directly under a
// declaration belongs to the declaration's unit.
class UnitStartRule {
public:
  // `at_text_start`: the first line given is the first line of the text; otherwise it follows
  // an empty line.
  explicit UnitStartRule(bool at_text_start)
      : first_line_(at_text_start), previous_blank_(!at_text_start) {}

  // Whether `line`, taken without its line ending, opens a unit.
  bool next(std::string_view line) {
    bool unit_start = false;
    const bool blank = convert::is_blank_line(line);
    if (!blank) {
      const bool boundary = first_line_ || previous_blank_;
      if (boundary && is_ctx_declaration_line(line)) {
        unit_start = true;
        after_declaration_ = true;
      } else {
        unit_start = boundary && utils::trim_start(line).starts_with('#') && !after_declaration_;
        after_declaration_ = false;
      }
    }
    first_line_ = false;
    previous_blank_ = blank;
    return unit_start;
  }

private:
  bool first_line_;
  bool previous_blank_;
  bool after_declaration_ = false;
};

void append_line(std::string& piece, std::string_view line) {
  if (!piece.empty()) {
    piece.push_back('\n');
  }
  piece.append(line);
}

std::size_t char_start_at_or_before(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) {
    return s.size();
  }
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) {
    --pos;
  }
  return pos;
}

// Where one cut of an oversized piece falls: after a line feed past 90% of `max` in the last
// half of the piece (after the blank line when there is one), else at `max`.
std::size_t cut_point(std::string_view piece, std::size_t max) {
  const std::size_t half = max / 2;
  const std::size_t ninety = max / 10 * 9 + (max % 10) * 9 / 10;
  const std::size_t from =
      char_start_at_or_before(piece, piece.size() > half ? piece.size() - half : 0);
  std::size_t cut = piece.size();
  for (std::size_t p = from; p < piece.size(); ++p) {
    if (p > ninety && piece[p] == '\n') {
      cut = p + 1 < piece.size() && piece[p + 1] == '\n' ? p + 2 : p + 1;
      break;
    }
  }
  if (cut >= piece.size()) {
    cut = char_start_at_or_before(piece, max);
  }
  if (cut == 0) {
    // A limit below one character: cut after it so every cut makes progress.
    std::size_t i = 0;
    utils::decode_utf8_at(piece, i);
    cut = i;
  }
  return cut;
}

// The pieces of `text` for split_at_document_boundaries, each handed to `sink` in order as a
// view of `text`: a piece closes before a unit start whose section no longer fits beside it, and
// is cut wherever it has grown past `max`, as often as it takes, so no piece passes `max` (but
// for the line feed a cut just after one keeps, one byte more). `text` holds lines joined by bare
// line feeds: every line feed ends a line, a final one before an empty last line. One pass over
// the lines, looking ahead only over the section a unit start opens; nothing is copied. Gives
// whether there was a piece.
template <class Sink>
bool for_each_piece_of_joined(std::string_view text, std::size_t max, Sink&& sink) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const auto line_end = [text](std::size_t start) {
    const std::size_t feed = text.find('\n', start);
    return feed == std::string_view::npos ? text.size() : feed;
  };
  // Whether `current` plus the section opened by the line at `start` passes `max`; the rule is
  // the one that has just taken that line.
  const auto section_passes = [&](std::size_t start, std::size_t current, UnitStartRule rule) {
    const std::size_t room = max >= current ? max - current : 0;
    std::size_t section = 0;
    for (std::size_t at = start;;) {
      const std::size_t end = line_end(at);
      if (at != start && rule.next(text.substr(at, end - at))) {
        return false;
      }
      section += end - at + 1;
      if (section > room) {
        return true;
      }
      if (end == text.size()) {
        return false;
      }
      at = end + 1;
    }
  };
  bool any = false;
  const auto hand_over = [&](std::string_view piece) {
    any = true;
    sink(piece);
  };
  UnitStartRule rule(true);
  // The current piece is text[from, to); kNone while it is empty.
  std::size_t from = kNone;
  std::size_t to = 0;
  for (std::size_t start = 0; !text.empty();) {
    const std::size_t end = line_end(start);
    const std::string_view line = text.substr(start, end - start);
    if (rule.next(line) && from != kNone && section_passes(start, to - from, rule)) {
      hand_over(text.substr(from, to - from));
      from = kNone;
    }
    if (from != kNone) {
      to = end;
    } else if (!line.empty()) {
      from = start;
      to = end;
    }
    while (from != kNone && to - from > max) {
      const std::string_view piece = text.substr(from, to - from);
      const std::size_t cut = cut_point(piece, max);
      hand_over(piece.substr(0, cut));
      from = cut < piece.size() ? from + cut : kNone;
    }
    if (end == text.size()) {
      break;
    }
    start = end + 1;
  }
  if (from != kNone) {
    hand_over(text.substr(from, to - from));
  }
  return any;
}

// The lines of `stretch` joined by line feeds: the stretch itself unless a carriage return was
// taken off the end of one of its lines.
std::string joined_lines(std::string_view stretch) {
  std::string out;
  for (const auto line : convert::text_lines(stretch)) {
    append_line(out, line);
  }
  return out;
}

// The pieces of split_at_document_boundaries, each handed to `sink` in order as a view that lives
// until the sink returns.
template <class Sink> void for_each_piece_of(std::string_view text, std::size_t max, Sink&& sink) {
  // Lines as text_lines finds them: a carriage return before a line feed and a final line feed
  // end a line without being part of it.
  std::string joined;
  std::string_view lines = text;
  if (text.find("\r\n") != std::string_view::npos || text.ends_with('\n')) {
    joined = joined_lines(text);
    lines = joined;
  }
  if (!for_each_piece_of_joined(lines, max, sink)) {
    sink(text);
  }
}

// Hands `entry` to `sink` in pieces of at most `max`.
template <class Sink> void split_oversized(std::string_view entry, std::size_t max, Sink& sink) {
  if (entry.size() <= max) {
    sink(entry);
    return;
  }
  for_each_piece_of(entry, max, [&](std::string_view piece) {
    // A piece can pass `max` only by the line feed it ends with, which splitting it again drops.
    if (piece.size() > max && piece.size() < entry.size()) {
      split_oversized(piece, max, sink);
    } else {
      sink(piece);
    }
  });
}

// The units of the lines of body[begin, end), as one scan of the whole body finds them there,
// each handed over as a view that lives until the sink returns. The lines and their unit starts
// are those of text_lines and UnitStartRule, taken one line at a time: no list of the lines of a
// whole body is made, and a unit is a stretch of the body itself unless a carriage return has to
// come out of it.
// `begin` is 0 or the start of a ctx declaration line after an empty line, where that scan is
// in a state the line itself decides, and `end` is the body's end or such a start;
// `at_text_start` says whether body[begin] starts the whole text (the body may be a window of
// it). Gives whether there was any unit.
template <class Sink>
bool for_each_document_unit_in(std::string_view body, std::size_t begin, std::size_t end,
                               bool at_text_start, Sink&& sink) {
  bool any = false;
  UnitStartRule rule(at_text_start);
  bool carriage_return = false; // one was taken off a line of the unit being gathered
  // The unit being gathered covers body[from, to): from its first line that is not empty (the
  // empty lines before it join to nothing) to the end of its last line.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t from = kNone;
  std::size_t to = 0;
  std::string joined;
  const auto flush = [&] {
    std::string_view unit = body.substr(from, to - from);
    if (carriage_return) {
      joined = joined_lines(unit);
      unit = joined;
    }
    while (unit.ends_with('\n')) {
      unit.remove_suffix(1);
    }
    any = true;
    sink(unit);
    from = kNone;
    carriage_return = false;
  };
  for (std::size_t start = begin; start < end;) {
    const std::size_t feed = body.find('\n', start);
    std::string_view line =
        body.substr(start, feed == std::string_view::npos ? body.size() - start : feed - start);
    const bool had_carriage_return = feed != std::string_view::npos && line.ends_with('\r');
    if (had_carriage_return) {
      line.remove_suffix(1);
    }
    const bool unit_start = rule.next(line);
    if (unit_start && from != kNone) {
      flush();
    }
    if (from == kNone && !line.empty()) {
      from = start;
    }
    if (from != kNone) {
      to = start + line.size();
      carriage_return = carriage_return || had_carriage_return;
    }
    start = feed == std::string_view::npos ? body.size() : feed + 1;
  }
  if (from != kNone) {
    flush();
  }
  return any;
}

// Where a body can be scanned in runs side by side: the starts of ctx declaration lines that
// follow an empty line, one near each of `runs` equal stretches. Begins with 0, ends with the
// body's size.
std::vector<std::size_t> unit_run_bounds(std::string_view body, std::size_t runs) {
  constexpr std::string_view kBeforeDeclaration = "\n\n[id: ctx_";
  std::vector<std::size_t> bounds{0};
  for (std::size_t r = 1; r < runs; ++r) {
    std::size_t at = std::max(bounds.back(), body.size() / runs * r);
    while ((at = body.find(kBeforeDeclaration, at)) != std::string_view::npos) {
      const std::size_t start = at + 2;
      const std::size_t feed = body.find('\n', start);
      std::string_view line =
          body.substr(start, feed == std::string_view::npos ? body.size() - start : feed - start);
      if (feed != std::string_view::npos && line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (is_ctx_declaration_line(line)) {
        bounds.push_back(start);
        break;
      }
      at = start;
    }
    if (at == std::string_view::npos) {
      break;
    }
  }
  bounds.push_back(body.size());
  return bounds;
}

// One unit found by a run: a stretch of the body, or a text of its own when a carriage return
// had to come out of it.
struct FoundUnit {
  std::string_view text;
  std::string own;
  bool owned = false;
};

// Each unit of `body` in order, as one scan of the whole body finds them, handed over as a view
// that lives until the sink returns; a body with no unit is handed over whole. The body is
// searched in up to `runs` stretches side by side on the pool, and the units of each stretch are
// handed over in order.
template <class Sink>
void for_each_document_unit(std::string_view body, std::size_t runs, Sink&& sink) {
  if (body.empty()) {
    return;
  }
  const auto bounds = unit_run_bounds(body, runs);
  const std::less_equal<const char*> not_after;
  bool any = false;
  utils::ordered_map(
      bounds.size() - 1, static_cast<unsigned>(runs),
      [&](std::size_t r) {
        std::vector<FoundUnit> found;
        for_each_document_unit_in(
            body, bounds[r], bounds[r + 1], bounds[r] == 0, [&](std::string_view unit) {
              const bool in_body = not_after(body.data(), unit.data()) &&
                                   not_after(unit.data(), body.data() + body.size());
              if (in_body) {
                found.push_back({unit, {}, false});
              } else {
                found.push_back({{}, std::string(unit), true});
              }
            });
        return found;
      },
      [&](std::size_t, std::vector<FoundUnit> found) {
        for (const auto& unit : found) {
          any = true;
          sink(unit.owned ? std::string_view(unit.own) : unit.text);
        }
        return true;
      });
  if (!any) {
    sink(body);
  }
}

constexpr std::string_view kBlankLine = "\n\n";

// Where a packer's pieces live: views of a body in memory, and copies of the units that are not
// stretches of it, since the text they are in may not last.
class BodyPieces {
public:
  using Piece = std::string_view;

  BodyPieces(std::string_view body, std::deque<std::string>& own) : body_(body), own_(own) {}

  Piece place(std::string_view unit) {
    return in_body(unit) ? unit : std::string_view(own_.emplace_back(unit));
  }
  static Piece blank_line() { return kBlankLine; }
  // Widens `last` over `next` where `next` follows it in the body with just a blank line between.
  bool adjoin(Piece& last, Piece next) const {
    if (!in_body(last) || !in_body(next)) {
      return false;
    }
    const std::size_t last_end = offset(last) + last.size();
    if (offset(next) != last_end + 2 || body_.substr(last_end, 2) != kBlankLine) {
      return false;
    }
    last = body_.substr(offset(last), offset(next) + next.size() - offset(last));
    return true;
  }

private:
  bool in_body(std::string_view text) const {
    const std::less_equal<const char*> not_after;
    return not_after(body_.data(), text.data()) &&
           not_after(text.data() + text.size(), body_.data() + body_.size());
  }

  std::size_t offset(std::string_view text) const {
    return static_cast<std::size_t>(text.data() - body_.data());
  }

  std::string_view body_;
  std::deque<std::string>& own_;
};

// The same over a spooled body read one window at a time: a piece is a stretch of the spool, and
// a unit that is not a stretch of the window is appended to the spool after the body.
class SpoolPieces {
public:
  using Piece = SpoolPiece;

  explicit SpoolPieces(BodySpool& spool) : spool_(spool) {}

  // `window` holds the body from `at` on.
  void set_window(std::string_view window, std::uint64_t at) {
    window_ = window;
    window_at_ = at;
  }

  Piece place(std::string_view unit) {
    const std::less_equal<const char*> not_after;
    if (not_after(window_.data(), unit.data()) &&
        not_after(unit.data() + unit.size(), window_.data() + window_.size())) {
      return {window_at_ + static_cast<std::uint64_t>(unit.data() - window_.data()), unit.size(),
              true};
    }
    const std::uint64_t at = spool_.size();
    spool_.append(unit);
    return {at, unit.size(), false};
  }
  static Piece blank_line() { return {SpoolPiece::kBlankLine, kBlankLine.size(), false}; }
  bool adjoin(Piece& last, Piece next) const {
    if (!last.in_body || !next.in_body) {
      return false;
    }
    const std::uint64_t last_end = last.offset + last.length;
    if (next.offset != last_end + 2 || !blank_line_at(last_end)) {
      return false;
    }
    last.length = next.offset + next.length - last.offset;
    return true;
  }

private:
  bool blank_line_at(std::uint64_t at) const {
    if (at >= window_at_ && at - window_at_ + 2 <= window_.size()) {
      return window_.substr(at - window_at_, 2) == kBlankLine;
    }
    std::string two;
    return spool_.read(at, 2, two) && two == kBlankLine;
  }

  BodySpool& spool_;
  std::string_view window_;
  std::uint64_t window_at_ = 0;
};

// Greedy joining of units as they come: a part passes the target only by the unit that crosses
// it, never the limit. A part is kept as pieces: a unit that follows the one before it in the
// body with just a blank line between them widens the piece of the body that ends the part.
template <class Pieces> class UnitPacker {
public:
  using Piece = typename Pieces::Piece;

  UnitPacker(Pieces pieces, std::size_t target, std::size_t hard_limit)
      : pieces_(std::move(pieces)), target_(target), hard_limit_(hard_limit) {}

  void operator()(std::string_view unit) { add(unit); }

  void add(std::string_view unit) {
    if (unit.empty()) {
      return;
    }
    const Piece piece = pieces_.place(unit);
    if (current_.empty()) {
      start_part(piece);
      return;
    }
    const std::size_t n = size_ + 2 + unit.size();
    if (n > hard_limit_ || (n > target_ && size_ >= target_)) {
      parts_.push_back(std::move(current_));
      current_.clear();
      start_part(piece);
      return;
    }
    size_ = n;
    if (pieces_.adjoin(current_.back(), piece)) {
      return;
    }
    current_.push_back(Pieces::blank_line());
    current_.push_back(piece);
  }

  std::vector<std::vector<Piece>> finish() && {
    if (!current_.empty()) {
      parts_.push_back(std::move(current_));
    }
    if (parts_.empty()) {
      parts_.emplace_back();
    }
    return std::move(parts_);
  }

  Pieces& pieces() { return pieces_; }

private:
  void start_part(Piece piece) {
    current_.push_back(piece);
    size_ = piece.size();
  }

  Pieces pieces_;
  std::size_t target_;
  std::size_t hard_limit_;
  std::vector<Piece> current_;
  std::size_t size_ = 0;
  std::vector<std::vector<Piece>> parts_;
};

// Hands each unit of a body to `packer` as pack_context_body cuts it: a unit past the target is
// cut at its document boundaries, and no piece passes the hard limit.
template <class Packer>
auto unit_cutter(Packer& packer, std::size_t target, std::size_t hard_limit) {
  return [&packer, target, hard_limit](std::string_view unit) {
    const auto bound = [&packer, hard_limit](std::string_view entry) {
      split_oversized(entry, hard_limit, packer);
    };
    // A unit's lines are joined by bare line feeds already; its pieces are views of it.
    if (unit.size() <= target || !for_each_piece_of_joined(unit, target, bound)) {
      bound(unit);
    }
  };
}

// Whether a scan of the spooled body's lines can start afresh at `at`: a ctx declaration line
// begins there, after an empty line.
bool scan_can_start_at(const BodySpool& spool, std::uint64_t at) {
  constexpr std::size_t kLongestDeclaration = 64;
  if (at < 2 || at >= spool.size()) {
    return false;
  }
  std::string text;
  if (!spool.read(at - 2,
                  static_cast<std::size_t>(
                      std::min<std::uint64_t>(kLongestDeclaration, spool.size() - at + 2)),
                  text) ||
      !text.starts_with(kBlankLine)) {
    return false;
  }
  std::string_view line = std::string_view(text).substr(2);
  const std::size_t feed = line.find('\n');
  if (feed == std::string_view::npos && at + line.size() < spool.size()) {
    return false;
  }
  line = line.substr(0, feed);
  if (feed != std::string_view::npos && line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return is_ctx_declaration_line(line);
}

std::vector<std::string> part_texts(const PackedBody& packed) {
  std::vector<std::string> parts;
  parts.reserve(packed.parts.size());
  for (std::size_t i = 0; i < packed.parts.size(); ++i) {
    parts.push_back(packed.part_text(i));
  }
  return parts;
}

} // namespace

std::vector<std::string> document_units(std::string_view body) {
  return document_units_in_runs(body, 1);
}

std::vector<std::string> document_units_in_runs(std::string_view body, std::size_t runs) {
  std::vector<std::string> units;
  for_each_document_unit(body, runs, [&units](std::string_view unit) { units.emplace_back(unit); });
  return units;
}

std::vector<std::string> split_at_document_boundaries(std::string_view text, std::size_t max) {
  std::vector<std::string> pieces;
  for_each_piece_of(text, max, [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<std::string> pack_ordered_units(const std::vector<std::string>& units,
                                            std::size_t target, std::size_t hard_limit) {
  PackedBody packed;
  UnitPacker packer(BodyPieces({}, packed.own), target, hard_limit);
  for (const auto& unit : units) {
    packer.add(unit);
  }
  packed.parts = std::move(packer).finish();
  return part_texts(packed);
}

std::size_t PackedBody::part_size(std::size_t i) const {
  std::size_t n = 0;
  for (const auto piece : parts.at(i)) {
    n += piece.size();
  }
  return n;
}

std::string PackedBody::part_text(std::size_t i) const {
  std::string text;
  text.reserve(part_size(i));
  for (const auto piece : parts[i]) {
    text += piece;
  }
  return text;
}

std::vector<std::string> pack_context_body(std::string_view body, std::size_t target,
                                           std::size_t hard_limit) {
  return part_texts(pack_context_body_pieces(body, target, hard_limit));
}

// The units go to the packer in order; only the units of one run at a time are listed, as views
// into the body.
PackedBody pack_context_body_pieces(std::string_view body, std::size_t target,
                                    std::size_t hard_limit) {
  PackedBody packed;
  UnitPacker packer(BodyPieces(body, packed.own), target, hard_limit);
  // A large body is searched for its units in a few runs side by side; joining them into parts
  // stays one pass in order.
  for_each_document_unit(body, body.size() >= kUnitRunsFrom ? kUnitRuns : 1,
                         unit_cutter(packer, target, hard_limit));
  packed.parts = std::move(packer).finish();
  return packed;
}

std::size_t SpooledBody::part_size(std::size_t i) const {
  std::size_t n = 0;
  for (const auto& piece : parts.at(i)) {
    n += piece.length;
  }
  return n;
}

std::expected<void, std::string> SpooledBody::read_part(const BodySpool& spool, std::size_t i,
                                                        std::string& out) const {
  out.reserve(out.size() + part_size(i));
  for (const auto& piece : parts.at(i)) {
    if (piece.offset == SpoolPiece::kBlankLine) {
      out += kBlankLine;
    } else if (auto r = spool.read(piece.offset, piece.length, out); !r) {
      return r;
    }
  }
  return {};
}

// The spooled body is read in windows that begin where a scan of its lines can start afresh, so
// that each window's units are the ones a scan of the whole body finds there.
std::expected<SpooledBody, std::string> pack_spooled_body(BodySpool& spool, std::size_t target,
                                                          std::size_t hard_limit,
                                                          std::size_t window_bytes) {
  if (auto r = spool.flush(); !r) {
    return std::unexpected(r.error());
  }
  const std::uint64_t end = spool.size();
  UnitPacker packer(SpoolPieces(spool), target, hard_limit);
  const auto pack_unit = unit_cutter(packer, target, hard_limit);
  const auto& starts = spool.scan_starts();
  std::size_t next_start = 0;
  std::string window;
  bool any = false;
  for (std::uint64_t from = 0; from < end;) {
    std::uint64_t to = end;
    for (; next_start < starts.size(); ++next_start) {
      const std::uint64_t at = starts[next_start];
      if (at > from && at - from >= window_bytes && scan_can_start_at(spool, at)) {
        to = at;
        break;
      }
    }
    window.clear();
    if (auto r = spool.read(from, static_cast<std::size_t>(to - from), window); !r) {
      return std::unexpected(r.error());
    }
    packer.pieces().set_window(window, from);
    any = for_each_document_unit_in(window, 0, window.size(), from == 0, pack_unit) || any;
    from = to;
  }
  if (!any && end > 0) {
    // A body with no unit (blank lines alone) is handed over whole, as in memory.
    window.clear();
    if (auto r = spool.read(0, static_cast<std::size_t>(end), window); !r) {
      return std::unexpected(r.error());
    }
    packer.pieces().set_window(window, 0);
    pack_unit(window);
  }
  SpooledBody packed{std::move(packer).finish()};
  if (auto r = spool.flush(); !r) {
    return std::unexpected(r.error());
  }
  return packed;
}

} // namespace vellumark::pack