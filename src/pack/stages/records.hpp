#pragma once
// The records a pack build leaves in the project store for every converted item: its section
// rows, redaction rows and file metadata record; and the split of a selection into its kinds.

#include "convert/types.hpp"
#include "pack/build_state.hpp"
#include "store/database.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

// One row per section of the result, every row carrying the item's version of this build.
std::vector<store::SectionRow> section_rows_from_result(const convert::ConvertFileResult& result,
                                                        std::int32_t file_version);
std::vector<store::SectionBounds>
section_bounds_from_result(const convert::ConvertFileResult& result);
std::vector<store::RedactionEntry>
redaction_rows_from_result(const convert::ConvertFileResult& result);

// Replaces the item's stored sections (and redactions) with those of the result. Runs only with a
// default author and at least one section; failures are logged and never end the build. The
// first form works on the build's open store, the second opens the store for this one item.
void store_item_sections(store::Database& db, std::string_view project_id,
                         std::string_view default_author_id, std::string_view file_id,
                         const convert::ConvertFileResult& result, std::int32_t file_version);
void store_item_sections(std::string_view project_id, std::string_view default_author_id,
                         std::string_view file_id, const convert::ConvertFileResult& result,
                         std::int32_t file_version);

// The selection's texts by kind, each list in selection order. Microsoft mail threads belong to
// none of them; an "email-attachment://" text counts as local.
struct SelectionSplit {
  std::vector<std::string> local;
  std::vector<std::string> google_mail;
  std::vector<std::string> cloud;
  std::vector<std::string> knowledge;
};
SelectionSplit split_selection(const std::vector<std::string>& selected_paths);

} // namespace vellumark::pack