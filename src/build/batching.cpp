#include "build/batching.hpp"

#include "convert/email_text.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

namespace vellumark {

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

// Which lines start a unit.
std::vector<bool> unit_starts(const std::vector<std::string_view>& lines) {
  std::vector<bool> starts(lines.size(), false);
  bool after_declaration = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (core::is_blank_line(line)) {
      continue;
    }
    const bool boundary = i == 0 || core::is_blank_line(lines[i - 1]);
    if (boundary && is_ctx_declaration_line(line)) {
      starts[i] = true;
      after_declaration = true;
      continue;
    }
    if (boundary && utils::trim_start(line).starts_with('#') && !after_declaration) {
      starts[i] = true;
    }
    after_declaration = false;
  }
  return starts;
}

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

// Hands `entry` to `sink`, cut at document boundaries (and then anywhere) until no piece passes
// `max`.
template <class Sink> void split_oversized(std::string_view entry, std::size_t max, Sink& sink) {
  if (entry.size() <= max) {
    sink(entry);
    return;
  }
  auto pieces = split_at_document_boundaries(entry, max);
  if (pieces.size() == 1 && pieces.front().size() == entry.size()) {
    sink(pieces.front());
    return;
  }
  for (const auto& piece : pieces) {
    split_oversized(piece, max, sink);
  }
}

// The lines of `stretch` joined by line feeds: the stretch itself unless a carriage return was
// taken off the end of one of its lines.
std::string joined_lines(std::string_view stretch) {
  std::string out;
  for (const auto line : core::text_lines(stretch)) {
    append_line(out, line);
  }
  return out;
}

// The units of the lines of body[begin, end), as one scan of the whole body finds them there,
// each handed over as a view that lives until the sink returns. The lines and their unit starts
// are those of text_lines and unit_starts, taken one line at a time: no list of the lines of a
// whole body is made, and a unit is a stretch of the body itself unless a carriage return has to
// come out of it.
// `begin` is 0 or the start of a ctx declaration line after an empty line, where that scan is
// in a state the line itself decides, and `end` is the body's end or such a start. Gives whether
// there was any unit.
template <class Sink>
bool for_each_document_unit_in(std::string_view body, std::size_t begin, std::size_t end,
                               Sink&& sink) {
  bool any = false;
  bool first_line = begin == 0;
  bool previous_blank = begin != 0;
  bool after_declaration = false;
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
    bool unit_start = false;
    const bool blank = core::is_blank_line(line);
    if (!blank) {
      const bool boundary = first_line || previous_blank;
      if (boundary && is_ctx_declaration_line(line)) {
        unit_start = true;
        after_declaration = true;
      } else {
        unit_start = boundary && utils::trim_start(line).starts_with('#') && !after_declaration;
        after_declaration = false;
      }
    }
    first_line = false;
    previous_blank = blank;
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
        for_each_document_unit_in(body, bounds[r], bounds[r + 1], [&](std::string_view unit) {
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

// Greedy joining of units as they come: a part passes the target only by the unit that crosses
// it, never the limit. A part is kept as pieces: a unit that follows the one before it in the
// body with just a blank line between them widens the piece of the body that ends the part, and
// a unit that is not a stretch of the body is copied, since the text it is in may not last.
class UnitPacker {
public:
  UnitPacker(std::string_view body, std::size_t target, std::size_t hard_limit)
      : body_(body), target_(target), hard_limit_(hard_limit) {}

  void operator()(std::string_view unit) { add(unit); }

  void add(std::string_view unit) {
    if (unit.empty()) {
      return;
    }
    if (!in_body(unit)) {
      unit = out_.own.emplace_back(unit);
    }
    if (current_.empty()) {
      start_part(unit);
      return;
    }
    const std::size_t n = size_ + 2 + unit.size();
    if (n > hard_limit_ || (n > target_ && size_ >= target_)) {
      out_.parts.push_back(std::move(current_));
      current_.clear();
      start_part(unit);
      return;
    }
    size_ = n;
    std::string_view& last = current_.back();
    if (in_body(last) && in_body(unit)) {
      const std::size_t last_end = offset(last) + last.size();
      if (offset(unit) == last_end + 2 && body_.substr(last_end, 2) == kBlankLine) {
        last = body_.substr(offset(last), offset(unit) + unit.size() - offset(last));
        return;
      }
    }
    current_.push_back(kBlankLine);
    current_.push_back(unit);
  }

  PackedBody finish() && {
    if (!current_.empty()) {
      out_.parts.push_back(std::move(current_));
    }
    if (out_.parts.empty()) {
      out_.parts.emplace_back();
    }
    return std::move(out_);
  }

private:
  static constexpr std::string_view kBlankLine = "\n\n";

  void start_part(std::string_view unit) {
    current_.push_back(unit);
    size_ = unit.size();
  }

  bool in_body(std::string_view text) const {
    const std::less_equal<const char*> not_after;
    return not_after(body_.data(), text.data()) &&
           not_after(text.data() + text.size(), body_.data() + body_.size());
  }

  std::size_t offset(std::string_view text) const {
    return static_cast<std::size_t>(text.data() - body_.data());
  }

  std::string_view body_;
  std::size_t target_;
  std::size_t hard_limit_;
  std::vector<std::string_view> current_;
  std::size_t size_ = 0;
  PackedBody out_;
};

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
  const auto lines = core::text_lines(text);
  const auto starts = unit_starts(lines);
  // Length of the section each unit start opens: its lines up to the next start, each + 1.
  std::vector<std::size_t> section(lines.size(), 0);
  std::size_t running = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    running += lines[i].size() + 1;
    if (starts[i]) {
      section[i] = running;
      running = 0;
    }
  }
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (starts[i] && !current.empty() && current.size() + section[i] > max) {
      pieces.push_back(std::move(current));
      current.clear();
    }
    append_line(current, lines[i]);
    if (current.size() > max) {
      const std::size_t cut = cut_point(current, max);
      pieces.push_back(current.substr(0, cut));
      current.erase(0, cut);
    }
  }
  if (!current.empty()) {
    pieces.push_back(std::move(current));
  }
  if (pieces.empty()) {
    pieces.emplace_back(text);
  }
  return pieces;
}

std::vector<std::string> pack_ordered_units(const std::vector<std::string>& units,
                                            std::size_t target, std::size_t hard_limit) {
  UnitPacker packer({}, target, hard_limit);
  for (const auto& unit : units) {
    packer.add(unit);
  }
  return part_texts(std::move(packer).finish());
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
  UnitPacker packer(body, target, hard_limit);
  const auto bound = [&packer, hard_limit](std::string_view entry) {
    split_oversized(entry, hard_limit, packer);
  };
  const auto pack_unit = [&](std::string_view unit) {
    if (unit.size() > target) {
      for (const auto& piece : split_at_document_boundaries(unit, target)) {
        bound(piece);
      }
    } else {
      bound(unit);
    }
  };
  // A large body is searched for its units in a few runs side by side; joining them into parts
  // stays one pass in order.
  for_each_document_unit(body, body.size() >= kUnitRunsFrom ? kUnitRuns : 1, pack_unit);
  return std::move(packer).finish();
}

} // namespace vellumark
