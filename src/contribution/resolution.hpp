#pragma once
// Attributing a language model's answer to the authors of a built pack: by the section
// identifiers the answer names, or else by how much of the answer each section's text covers.
// Every call reads the pack anew and keeps nothing.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::contribution {

struct ContributorEntry {
  std::string author_id;
  std::uint64_t tokens_attributed = 0;
  std::uint64_t percentage = 0;

  bool operator==(const ContributorEntry&) const = default;
};

inline constexpr std::string_view kMethodExplicit = "explicit_section_id";
inline constexpr std::string_view kMethodOverlap = "overlap";

struct ContributionReport {
  std::uint64_t total_tokens = 0;
  std::vector<ContributorEntry> contributors;
  std::string attribution_method;
};

// Character positions [start, end) of a normalised answer.
using Interval = std::pair<std::size_t, std::size_t>;

std::expected<ContributionReport, std::string>
resolve_contribution(std::string_view response_text, std::string_view context_pack_path);

// The comparison form of a text: NFC, full lower-case mapping of every character on its own,
// runs of white space as one space, trimmed. Invalid UTF-8 reads as U+FFFD.
std::u32string normalize(std::string_view text);

// Sorted by start (stable), overlapping or touching intervals joined.
std::vector<Interval> merge_intervals(std::vector<Interval> intervals);
// The parts of `merged` that no interval of `attributed` covers.
std::vector<Interval> subtract_attributed(const std::vector<Interval>& merged,
                                          std::vector<Interval> attributed);

} // namespace vellumark::contribution
