/*
 * Condenses the sections of a pack into one row per source file and renders the result as
 * Markdown. Where no sections are at hand, the fallback functions derive them from the embedded
 * documents of a combined body. The breakdown sorts the sections by file, numbers them from 1
 * across the whole pack and keeps a count, a token sum and a first-to-last range for each file.
 * The appendix text prints those totals and rows, then the file tree.
 */
#include "export/structural_appendix.hpp"

#include "export/document.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace vellumark::export_ {

StructuralBreakdown
build_structural_breakdown_table_rows(const std::vector<StructuralSectionInput>& sections,
                                      const std::optional<std::vector<std::string>>& file_order) {
  StructuralBreakdown out;
  if (sections.empty()) {
    return out;
  }
  for (const auto& s : sections) {
    out.total_tokens += s.token_estimate;
  }
  // Capped before the cast, as a larger size would not fit; the token total needs no cap because
  // it is summed in 64 bits.
  out.total_sections = static_cast<std::int32_t>(
      std::min<std::size_t>(sections.size(), std::numeric_limits<std::int32_t>::max()));

  // The set holds views into the ids of the caller's sections, which must stay unchanged while
  // this function runs; the rows copy the ids at the end.
  const std::set<std::string_view> present = [&] {
    std::set<std::string_view> ids;
    for (const auto& s : sections) {
      ids.insert(s.file_id);
    }
    return ids;
  }();
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(present.size());
  // Only the first mention of an id gets a place. With files a, b and c present and a file order
  // of b, a, b, the places are b 0, a 1, c 2.
  const auto list = [&](std::string_view id) {
    if (position.try_emplace(id, order.size()).second) {
      order.push_back(id);
    }
  };
  if (file_order) {
    for (const auto& id : *file_order) {
      // An id without sections would otherwise produce a row with a count of 0 and the range 0–0.
      if (present.contains(id)) {
        list(id);
      }
    }
  }
  for (auto id : present) { // std::set iterates in byte order
    list(id);
  }

  // Each file has one place in the order, so a section's place and index are its whole key; the
  // place is looked up once per section rather than in every comparison.
  struct Keyed {
    std::size_t place;
    const StructuralSectionInput* section;
  };
  std::vector<Keyed> ordered;
  ordered.reserve(sections.size());
  for (const auto& s : sections) {
    ordered.push_back({position.at(s.file_id), &s});
  }
  // Stable, so sections of one file with equal indexes keep their input order; fallback sections
  // all carry index 1 and rely on this.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Keyed& a, const Keyed& b) {
    if (a.place != b.place) {
      return a.place < b.place;
    }
    return a.section->section_index < b.section->section_index;
  });

  struct Stats {
    std::size_t first = 0;
    std::size_t last = 0;
    std::int64_t count = 0;
    std::int64_t tokens = 0;
  };
  std::vector<Stats> stats(order.size());
  // After the sort the sections of a file are adjacent, so first and last enclose that file's
  // sections alone. Two sections of b followed by one of a give 1–2 and 3–3.
  for (std::size_t n = 0; n < ordered.size(); ++n) {
    Stats& st = stats[ordered[n].place];
    if (st.count == 0) {
      st.first = n + 1;
    }
    st.last = n + 1;
    ++st.count;
    st.tokens += ordered[n].section->token_estimate;
  }
  // Saturate rather than wrap: a negative count in the table would be plainly wrong.
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  out.rows.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Stats& st = stats[i];
    out.rows.push_back({std::string(order[i]), clamp32(st.count), clamp32(st.tokens),
                        fmt::format("{}\u2013{}", st.first, st.last)});
  }
  return out;
}

std::vector<StructuralSectionInput> structural_fallback_from_combined_body(
    std::string_view combined_body,
    const std::optional<pack::ContextPackNavigationV1>& navigation) {
  std::string_view region = combined_body;
  // The longer marker is tried first because it ends with the heading itself: a search for the
  // heading alone could stop at an earlier one inside the front matter.
  if (auto at = combined_body.find(kFallbackAfterFrontMatter); at != std::string_view::npos) {
    region = combined_body.substr(at + kFallbackAfterFrontMatter.size());
  } else if (auto at2 = combined_body.find(kFallbackContentHeading);
             at2 != std::string_view::npos) {
    region = combined_body.substr(at2 + kFallbackContentHeading.size());
  }
  return structural_fallback_of_region(region, navigation);
}

std::vector<StructuralSectionInput>
structural_fallback_of_region(std::string_view region,
                              const std::optional<pack::ContextPackNavigationV1>& navigation,
                              bool known_valid_utf8) {
  std::vector<StructuralSectionInput> out;
  for (const EmbeddedUnit& unit : ordered_ctx_embedded_units(region, known_valid_utf8)) {
    // The subtraction is only valid while the unit's text is a view into this same region.
    const std::size_t begin = static_cast<std::size_t>(unit.text.data() - region.data());
    const std::size_t stop = region.find("\n\n[id: ctx_", begin);
    const std::string_view text = region.substr(
        begin, stop == std::string_view::npos ? std::string_view::npos : stop - begin);
    if (utils::trim_start(text).starts_with("# Conversion Failed")) {
      continue;
    }
    // The ctx id stands in as file id unless a navigation entry names the file; the first matching
    // entry wins.
    std::string file_id = unit.ctx_id;
    if (navigation) {
      for (const auto& entry : navigation->entries) {
        if (entry.ctx_id == unit.ctx_id) {
          file_id = entry.file_id;
          break;
        }
      }
    }
    out.push_back({std::move(file_id), 1, token_estimate_from_text_chunk(text)});
  }
  return out;
}

std::string structural_appendix_text(const StructuralBreakdown& breakdown,
                                     std::string_view file_tree_markdown) {
  std::string out = "## Structural Breakdown (Machine-Oriented)\n\n";
  out += fmt::format("* **Total sections:** {}\n", breakdown.total_sections);
  out += fmt::format("* **Total estimated tokens:** {}\n\n", breakdown.total_tokens);
  out += "| File ID | Sections | Token estimate | Pack section #s |\n";
  out += "| ------- | -------- | -------------- | ----------------- |\n";
  for (const auto& row : breakdown.rows) {
    out += fmt::format("| {} | {} | {} | {} |\n", row.file_id, row.sections, row.tokens,
                       row.pack_section_range);
  }
  out += "---\n\n";
  out += utils::trim(file_tree_markdown);
  // With an empty tree the text already ends in the line feeds after the rule, so none is added.
  if (out.back() != '\n') {
    out += '\n';
  }
  return out;
}

} // namespace vellumark::export_
