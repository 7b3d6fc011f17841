/*
 * Builds the section, bounds and redaction rows of one conversion result, puts them in the project
 * store in place of the item's old ones, and sorts selected texts into kinds. Storing runs in a
 * fixed order: old redactions and sections go first, then the new sections, then the redactions,
 * which are handed over together with the bounds of those sections. The overload without a
 * database opens one and passes it to the overload that does the work. The selection split shares
 * no state with the storing.
 */
#include "pack/stages/records.hpp"

#include "utils/cloud_file_uri.hpp"
#include "utils/log.hpp"
#include "utils/selected_item.hpp"

#include <array>

namespace vellumark::pack {

std::vector<store::SectionRow> section_rows_from_result(const convert::ConvertFileResult& result,
                                                        std::int32_t file_version) {
  std::vector<store::SectionRow> rows;
  rows.reserve(result.sections.size());
  for (const auto& s : result.sections) {
    // The initialisation is positional, so it follows the field order of SectionRow. Index,
    // character range and token estimate are converted to signed 32-bit values here.
    rows.push_back(store::SectionRow{s.section_id, s.file_id, s.author_id, s.section_hash,
                                     static_cast<std::int32_t>(s.section_index),
                                     static_cast<std::int32_t>(s.char_start),
                                     static_cast<std::int32_t>(s.char_end),
                                     static_cast<std::int32_t>(s.token_estimate), file_version});
  }
  return rows;
}

// Carries just the id and character range of each section, in result order. store_item_sections
// passes them with the redaction entries, whose offsets come from the same result.
std::vector<store::SectionBounds>
section_bounds_from_result(const convert::ConvertFileResult& result) {
  std::vector<store::SectionBounds> bounds;
  bounds.reserve(result.sections.size());
  for (const auto& s : result.sections) {
    bounds.push_back(store::SectionBounds{s.section_id, static_cast<std::int32_t>(s.char_start),
                                          static_cast<std::int32_t>(s.char_end)});
  }
  return bounds;
}

std::vector<store::RedactionEntry>
redaction_rows_from_result(const convert::ConvertFileResult& result) {
  std::vector<store::RedactionEntry> rows;
  rows.reserve(result.redactions.size());
  for (const auto& r : result.redactions)
    rows.push_back(
        store::RedactionEntry{r.original_value, r.replacement_value, r.rule_id, r.offset});
  return rows;
}

void store_item_sections(store::Database& db, std::string_view project_id,
                         std::string_view default_author_id, std::string_view file_id,
                         const convert::ConvertFileResult& result, std::int32_t file_version) {
  // This return comes before any deletion: a result without sections leaves the rows already
  // stored for the file as they are.
  if (default_author_id.empty() || result.sections.empty())
    return;
  (void)store::delete_redaction_for_file(db, project_id, file_id);
  if (auto ok = store::delete_sections_for_file(db, project_id, file_id); !ok) {
    utils::log_warn("vellumark", "Failed to delete existing sections for file: " + ok.error());
    // Stopping here keeps new sections from being inserted beside old ones that could not be
    // removed.
    return;
  }
  const auto rows = section_rows_from_result(result, file_version);
  if (auto ok = store::insert_sections(db, project_id, rows); !ok) {
    utils::log_warn("vellumark", "Failed to insert sections: " + ok.error());
    return;
  }
  // The removal of the old redactions was already requested above, so a result without redactions
  // has nothing more to write.
  if (result.redactions.empty())
    return;
  const auto bounds = section_bounds_from_result(result);
  const auto entries = redaction_rows_from_result(result);
  if (auto ok = store::insert_redaction_map(db, project_id, file_id, bounds, entries); !ok)
    utils::log_warn("vellumark", "Failed to insert redaction_map: " + ok.error());
}

void store_item_sections(std::string_view project_id, std::string_view default_author_id,
                         std::string_view file_id, const convert::ConvertFileResult& result,
                         std::int32_t file_version) {
  // The same test as in the other overload, made early so that no database is opened for an item
  // with nothing to store.
  if (default_author_id.empty() || result.sections.empty())
    return;
  auto db = store::open_database(project_id);
  if (!db) {
    // The first write that needs the store is the deletion of the old sections.
    utils::log_warn("vellumark", "Failed to delete existing sections for file: " + db.error());
    return;
  }
  store_item_sections(*db, project_id, default_author_id, file_id, result, file_version);
}

namespace {

constexpr std::array<std::string_view, 8> kRemotePrefixes = {
    "gmail://", "gmail-thread://", "email-thread://", "gdrive://",
    "cloud://", "web://",          "calibre://",      "epub://"};

// Only the eight listed prefixes make a text remote. A relative path such as "notes/a.md", an
// empty text and a text with an unlisted scheme all count as local.
bool is_local_text(std::string_view s) {
  if (s.empty() || s.starts_with("/") || s.starts_with("file://"))
    return true;
  for (auto p : kRemotePrefixes)
    if (s.starts_with(p))
      return false;
  return true;
}

// A mail thread can come from either provider under one kind, so the microsoft flag decides for
// threads; the message kind needs no such test.
bool is_google_mail_text(std::string_view s) {
  const auto item = utils::classify_selected_item(s);
  return item.kind == utils::SelectedItemKind::GmailMessage ||
         (item.kind == utils::SelectedItemKind::MailThread && !item.microsoft);
}

} // namespace

SelectionSplit split_selection(const std::vector<std::string>& selected_paths) {
  SelectionSplit split;
  for (const auto& s : selected_paths) {
    if (is_local_text(s))
      split.local.push_back(s);
    if (is_google_mail_text(s))
      split.google_mail.push_back(s);
    if (utils::parse_cloud_file_uri(s))
      split.cloud.push_back(s);
    if (s.starts_with("web://") || s.starts_with("calibre://") || s.starts_with("epub://"))
      split.knowledge.push_back(s);
  }
  return split;
}

} // namespace vellumark::pack
