#pragma once
// Splitting large bodies into parts of bounded size: cut between embedded documents, never
// inside one unless a single document is itself too large, and never inside a UTF-8 character.
// Sizes are byte lengths; callers pass a target of 1,000,000 and a hard limit of 1,200,000.
//
// A document unit starts at a heading line or at a ctx declaration line ("[id: ctx_001]"), when
// that line is the first one or follows a blank line. The heading that directly follows a
// declaration belongs to the declaration's unit, so a part never ends on a bare declaration.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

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
std::vector<std::string> document_units(std::string_view body);
// The same units, searched for in up to `runs` stretches of the body side by side, as
// pack_context_body searches a large body.
std::vector<std::string> document_units_in_runs(std::string_view body, std::size_t runs);
// Pieces of one oversized text; never empty.
std::vector<std::string> split_at_document_boundaries(std::string_view text, std::size_t max);
// Greedy joining: a part passes the target only by the unit that crosses it, never the limit.
std::vector<std::string> pack_ordered_units(const std::vector<std::string>& units,
                                            std::size_t target, std::size_t hard_limit);

} // namespace vellumark
