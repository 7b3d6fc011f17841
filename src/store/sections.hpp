#pragma once
// Sections, redactions, anonymization rules, the provenance kit's JSON documents and the
// provenance search across project stores.

#include "store/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::store {

// Version-5 UUID (DNS namespace) of "{project_id}/{file_path}".
std::string compute_file_id(std::string_view project_id, std::string_view file_path);
// Version-5 UUID (URL namespace) of "{project_id}/default".
std::string default_author_id(std::string_view project_id);
// Adds the project's default author ("Unknown") unless it is there already.
std::expected<void, std::string> insert_default_author(Database& db, std::string_view project_id,
                                                       std::string_view created_at);

struct SectionRow {
  std::string section_id;
  std::string file_id;
  std::string author_id;
  std::string section_hash;
  std::int32_t section_index = 0;
  std::int32_t char_start = 0;
  std::int32_t char_end = 0;
  std::int32_t token_estimate = 0;
  std::int32_t file_version = 0;
};

// The character range [start, end) of one section of the file being redacted.
struct SectionBounds {
  std::string section_id;
  std::int32_t start = 0;
  std::int32_t end = 0;
};

struct RedactionEntry {
  std::string original_value;
  std::string replacement_value;
  std::string rule_id;
  std::int32_t offset = 0;
};

struct AnonymizationRule {
  std::string project_id;
  std::string rule_id;
  std::string pattern;
  std::string replacement_token;
  bool reversible = false;
};

struct ProvenanceRecord {
  std::string project_id;
  std::string file_id;
  std::string author_id;
  std::int32_t version_number = 1;
  std::optional<std::string> checksum;
  std::string section_hash;
  std::optional<std::string> timestamp;
};

struct SectionSummary {
  std::string section_id;
  std::string file_id;
  std::string author_id;
  std::int32_t section_index = 0;
  std::string section_hash;
  std::int32_t token_estimate = 0;
};

// Each of the per-file calls below comes twice: on a connection the caller holds (a build keeps
// one for all its files), and on the project's identifier, opening the store for that one call.
std::expected<void, std::string> insert_sections(Database& db, std::string_view project_id,
                                                 std::span<const SectionRow> rows);
std::expected<void, std::string> insert_sections(std::string_view project_id,
                                                 std::span<const SectionRow> rows);
std::expected<void, std::string> delete_sections_for_file(Database& db, std::string_view project_id,
                                                          std::string_view file_id);
std::expected<void, std::string> delete_sections_for_file(std::string_view project_id,
                                                          std::string_view file_id);
// Each entry is attached to the first section in `sections` whose range holds its offset.
std::expected<void, std::string> insert_redaction_map(Database& db, std::string_view project_id,
                                                      std::string_view file_id,
                                                      std::span<const SectionBounds> sections,
                                                      std::span<const RedactionEntry> entries);
std::expected<void, std::string> insert_redaction_map(std::string_view project_id,
                                                      std::string_view file_id,
                                                      std::span<const SectionBounds> sections,
                                                      std::span<const RedactionEntry> entries);
std::expected<void, std::string>
delete_redaction_for_file(Database& db, std::string_view project_id, std::string_view file_id);
std::expected<void, std::string> delete_redaction_for_file(std::string_view project_id,
                                                           std::string_view file_id);
std::expected<std::vector<AnonymizationRule>, std::string>
get_anonymization_rules(Database& db, std::string_view project_id);
std::expected<std::vector<AnonymizationRule>, std::string>
get_anonymization_rules(std::string_view project_id);
std::expected<std::vector<SectionSummary>, std::string>
list_sections_for_project(std::string_view project_id);
// Indented JSON documents for the provenance kit.
std::expected<std::string, std::string> export_redaction_map_json(std::string_view project_id);
std::expected<std::string, std::string> export_version_metadata_json(std::string_view project_id);
// Searches every project store, in ascending order of project identifier.
std::expected<ProvenanceRecord, std::string> query_provenance(std::string_view section_id);

// Writers: the rule list indented as the kit stores it, the provenance reply compact, keys in
// their record order.
std::string write_anonymization_rules_json(std::span<const AnonymizationRule> rules);
std::string write_provenance_record_json(const ProvenanceRecord& record);

} // namespace vellumark::store