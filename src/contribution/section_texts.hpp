#pragma once
// The texts that contribution resolution compares an answer with, taken from the pack's combined
// documents. Each embedded document ("[id: ctx_NNN]") is paired with its file through the pack's
// navigation file and stands for the sections of that file; a document may also carry marker
// lines that name one section and hold its text.

#include "pack/output/contribution_manifest.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellumark::contribution {

inline constexpr std::string_view kSectionMarker = "SCRIVMOOR_SECTION:";

struct PackSectionTexts {
  std::unordered_map<std::string, std::string> by_section; // from marker lines
  std::unordered_map<std::string, std::string> by_file;    // from embedded documents

  // The section's own marked text, else the text of its file's embedded document; nothing when
  // the pack has neither.
  const std::string* text_of(const pack::ManifestSection& section) const;
};

// Texts of marker lines in one document: each marker line with a "section_id=" token opens the
// text of that section, which runs to the next marker line; a later text replaces an earlier one.
void collect_marked_section_texts(std::string_view document,
                                  std::unordered_map<std::string, std::string>& out);

// The body of an embedded document as the build wrote it: its title line and consent block
// removed.
std::string embedded_document_body(std::string_view unit_text);

// Reads every ".md" entry of the pack's "combined" folder. No folder gives no texts; a folder
// that cannot be listed fails with "Read combined dir: {}", an entry that cannot be read from
// the listing with "Dir entry: {}". A document that cannot be read as text adds nothing.
std::expected<PackSectionTexts, std::string>
read_pack_section_texts(const std::filesystem::path& pack_folder);

} // namespace vellumark::contribution
