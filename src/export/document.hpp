#pragma once
// The version-3 export document: front matter, then "## Content", "## Machine-Oriented
// Appendix" and "## For Human Readers". Its fixed texts, the index of embedded documents built
// from the combined body and the pack navigation, the character-based token estimate, and the
// check that every written part must pass.

#include "export/front_matter.hpp"
#include "pack/output/navigation.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::export_ {

// The 23 bytes the build writes between a document's text and its local summary.
inline constexpr std::string_view kAiSummaryMarker = "\n\n---\n\n**AI Summary**\n\n";

// The same with the content given as pieces that follow one another.
std::string compose_v3_export_document(std::string_view front_matter,
                                       std::span<const std::string_view> content,
                                       std::string_view appendix, std::string_view human_readers);
std::string compose_v3_export_document(std::string_view front_matter, std::string_view content,
                                       std::string_view appendix, std::string_view human_readers);
// The document of compose_v3_export_document as the pieces it is joined from, to be written one
// after the other: views of the arguments and of constant text.
std::vector<std::string_view> v3_export_document_pieces(std::string_view front_matter,
                                                        std::span<const std::string_view> content,
                                                        std::string_view appendix,
                                                        std::string_view human_readers);

std::vector<std::string> export_v3_traversal_lines();
std::string export_v3_for_human_readers_body();

// One embedded document of a combined body; `text` points into the body it was cut from.
struct EmbeddedUnit {
  std::string ctx_id;
  std::string_view text;
};

// Units in declaration order; a declaration is "[id: ctx_NNN]" between two line-feed pairs, or
// at the very start of the body. A body that is not valid UTF-8 has none; `known_valid_utf8`
// spares checking one that is.
std::vector<EmbeddedUnit> ordered_ctx_embedded_units(std::string_view body,
                                                     bool known_valid_utf8 = false);

// What the index takes from one unit's text: its counts and, when asked, its summary.
struct EmbeddedUnitReading {
  std::string ctx_id;
  std::uint64_t char_count = 0;
  std::uint64_t line_count = 0;
  std::optional<std::string> summary;
  bool operator==(const EmbeddedUnitReading&) const = default;
};

// The readings of `units`, in order; runs of units are read side by side.
std::vector<EmbeddedUnitReading> read_embedded_units(std::span<const EmbeddedUnit> units,
                                                     bool include_summaries);

// One entry per reading, paired by position with the navigation entries (same identifiers).
std::expected<std::vector<VellumarkIndexEntryV3>, std::string>
index_entries_from_readings(const pack::ContextPackNavigationV1& navigation,
                            std::vector<EmbeddedUnitReading> readings);

// The same over the units of a body held whole.
std::expected<std::vector<VellumarkIndexEntryV3>, std::string>
build_vellumark_index_entries_v3(const pack::ContextPackNavigationV1& navigation,
                                 std::string_view combined_body, bool include_summaries,
                                 bool known_valid_utf8 = false);

// The trimmed text after the last AI Summary marker, when there is any.
std::optional<std::string> extract_llm_summary_after_marker(std::string_view text);

// Non-white-space characters divided by 4, rounded up, between 1 and INT32_MAX.
std::int32_t token_estimate_from_text_chunk(std::string_view text);

std::expected<void, std::string> validate_export_v3_document(std::string_view document);

// The same checks over the parts of one export, in order. The parts' front matter differs only
// in the part numbers, which no check reads: it is read and checked once, from the first part.
//
// `check` comes apart into `read`, the costly scan of one part that needs nothing else, and
// `judge`, which takes the readings in part order, so the parts of an export can be read side by
// side.
class ExportV3PartValidator {
public:
  // Offsets into the document that was read, so the reading survives a move of the document.
  struct Reading {
    std::expected<std::pair<std::size_t, std::size_t>, std::string> yaml; // offset, length
    std::expected<std::vector<std::string>, std::string> content_ids;
    bool has_appendix = false;
    bool has_human_readers = false;
  };
  // `content_known_valid_utf8` spares checking a Content section made of text that was checked.
  static Reading read(std::string_view document, bool content_known_valid_utf8 = false);
  // The reading of the document compose_v3_export_document makes of `front_matter` and
  // `content` (with any appendix), from those two alone: the offsets are the same, as the front
  // matter begins the document. Nothing when the front matter's closing line is not the first it
  // holds: only the whole document tells where it splits then.
  static std::optional<Reading> read_composed(std::string_view front_matter,
                                              std::string_view content,
                                              bool content_known_valid_utf8 = false);
  std::expected<void, std::string> judge(std::string_view document, const Reading& reading);
  std::expected<void, std::string> check(std::string_view document);

private:
  struct Front {
    std::expected<void, std::string> checked;
    std::vector<std::string> index_ids;
  };
  std::expected<void, std::string> take_front_matter(std::string_view yaml);
  std::optional<Front> front_;
};

std::expected<std::vector<std::string>, std::string>
collect_ctx_ids_in_export_v3_content_body(std::string_view body, bool known_valid_utf8 = false);

bool content_ids_are_contiguous_subslice(const std::vector<std::string>& index_ids,
                                         const std::vector<std::string>& content_ids);

} // namespace vellumark::export_