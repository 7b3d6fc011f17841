#pragma once
// Splitting large bodies into parts of bounded size: cut between embedded documents, never
// inside one unless a single document is itself too large, and never inside a UTF-8 character.
// Sizes are byte lengths; callers pass a target of 1,000,000 and a hard limit of 1,200,000.
//
// A document unit starts at a heading line or at a ctx declaration line ("[id: ctx_001]"), when
// that line is the first one or follows a blank line. The heading that directly follows a
// declaration belongs to the declaration's unit, so a part never ends on a bare declaration.

#include "pack/staging/body_spool.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

inline constexpr std::size_t kPackTargetBytes = 1000000;
inline constexpr std::size_t kPackHardLimitBytes = 1200000;

// Never empty; line endings become bare line feeds and units are joined by one blank line.
std::vector<std::string> pack_context_body(std::string_view body, std::size_t target,
                                           std::size_t hard_limit);

// The parts of pack_context_body, each as pieces whose texts one after the other are the part:
// where a part is a stretch of the body, its piece is a view of the body, so a large body is cut
// without copying it. The pieces refer to the body, which must outlive them, and to `own`.
struct PackedBody {
  std::vector<std::vector<std::string_view>> parts;
  std::deque<std::string> own;

  std::size_t part_size(std::size_t i) const;
  std::string part_text(std::size_t i) const;
};
PackedBody pack_context_body_pieces(std::string_view body, std::size_t target,
                                    std::size_t hard_limit);

// A stretch of a spool, or the blank line that joins two units (`offset` kBlankLine).
struct SpoolPiece {
  static constexpr std::uint64_t kBlankLine = UINT64_MAX;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool in_body = false; // a stretch of the body, not a unit copied after it
  std::size_t size() const { return length; }
};

// The parts of pack_context_body over the body in a spool, each as pieces of the spool.
struct SpooledBody {
  std::vector<std::vector<SpoolPiece>> parts;

  std::size_t part_size(std::size_t i) const;
  // Appends the text of part `i` to `out`.
  std::expected<void, std::string> read_part(const BodySpool& spool, std::size_t i,
                                             std::string& out) const;
};

// The body is read one window of about `window_bytes` at a time, each window starting at one of
// the spool's scan starts: memory stays within a window and the parts' lists, however long the
// body. Units that are not stretches of the body are appended to the spool after it.
inline constexpr std::size_t kSpoolWindowBytes = 4 * 1024 * 1024;
std::expected<SpooledBody, std::string>
pack_spooled_body(BodySpool& spool, std::size_t target, std::size_t hard_limit,
                  std::size_t window_bytes = kSpoolWindowBytes);
std::vector<std::string> document_units(std::string_view body);
// The same units, searched for in up to `runs` stretches of the body side by side, as
// pack_context_body searches a large body.
std::vector<std::string> document_units_in_runs(std::string_view body, std::size_t runs);
// Pieces of one oversized text; never empty.
std::vector<std::string> split_at_document_boundaries(std::string_view text, std::size_t max);
// Greedy joining: a part passes the target only by the unit that crosses it, never the limit.
std::vector<std::string> pack_ordered_units(const std::vector<std::string>& units,
                                            std::size_t target, std::size_t hard_limit);

} // namespace vellumark::pack