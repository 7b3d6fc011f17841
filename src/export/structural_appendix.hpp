#pragma once
// The structural breakdown in the machine-oriented appendix of an export document: totals of the
// pack's sections and tokens, one row per source file with the run of pack section numbers it
// occupies, then the pack's file-structure tree.

#include "pack/output/navigation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::export_ {

struct StructuralSectionInput {
  std::string file_id;
  std::int32_t section_index = 0; // orders the sections of one file
  std::int32_t token_estimate = 0;
  bool operator==(const StructuralSectionInput&) const = default;
};

struct StructuralBreakdownRow {
  std::string file_id;
  std::int32_t sections = 0;
  std::int32_t tokens = 0;
  std::string pack_section_range; // "{first}–{last}"
  bool operator==(const StructuralBreakdownRow&) const = default;
};

struct StructuralBreakdown {
  std::int64_t total_tokens = 0;
  std::int32_t total_sections = 0;
  std::vector<StructuralBreakdownRow> rows;
};

// Rows follow `file_order` (its first mention of each file that has sections), then the other
// files in byte order.
StructuralBreakdown
build_structural_breakdown_table_rows(const std::vector<StructuralSectionInput>& sections,
                                      const std::optional<std::vector<std::string>>& file_order);

// One section per embedded document of the combined body (conversion-failure notices left
// out), for packs that have no stored sections.
std::vector<StructuralSectionInput> structural_fallback_from_combined_body(
    std::string_view combined_body, const std::optional<pack::ContextPackNavigationV1>& navigation);

// The same for a stretch of the region those sections are taken from, which starts after the
// first "\n---\n\n## Content\n\n" of the body, else after its first "## Content\n\n", else
// at its start. A stretch that ends at a declaration's blank line gives what the whole region
// gives for it; `known_valid_utf8` spares checking a stretch that is.
inline constexpr std::string_view kFallbackAfterFrontMatter = "\n---\n\n## Content\n\n";
inline constexpr std::string_view kFallbackContentHeading = "## Content\n\n";
std::vector<StructuralSectionInput>
structural_fallback_of_region(std::string_view region,
                              const std::optional<pack::ContextPackNavigationV1>& navigation,
                              bool known_valid_utf8 = false);

// The appendix text: totals, the table, "---" and the trimmed tree, ending with a line feed.
std::string structural_appendix_text(const StructuralBreakdown& breakdown,
                                     std::string_view file_tree_markdown);

} // namespace vellumark::export_