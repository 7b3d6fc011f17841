#pragma once
// Reads and writes of the `projects` row, and the per-project row lists the builds read.

#include "store/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::store {

struct ProjectMetadata;

// The `projects` row. The summary read fills the first sixteen columns and
// `excluded_paths_json`; the fields marked "full" stay empty there.
struct ProjectRow {
  std::string project_id;
  std::string project_name;
  std::string project_source_type;
  std::optional<std::string> project_root_path;
  std::optional<std::string> project_root_type;
  std::string project_status;
  std::string internal_folder_name;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> selected_paths_json;
  std::optional<std::string> custom_instructions;
  std::string engine_version;
  std::optional<std::string> last_processed_at;
  std::string vellumark_status;
  std::optional<std::string> last_output_path;
  std::optional<std::string> last_synced_paths_json;
  std::optional<std::int64_t> anonymization_enabled;  // full
  std::optional<std::int64_t> export_with_provenance; // full
  std::optional<std::string> excluded_paths_json;
  std::optional<std::string> last_export_at;            // full
  std::optional<std::string> last_export_snapshot_json; // full
  std::optional<std::int64_t> convert_markdown_sources; // full
};

// 22 columns; no row, a NULL in a required column or a wrong storage class is an error.
std::expected<ProjectRow, std::string> read_project_row(Database& db, std::string_view project_id);
// 17 columns.
std::expected<ProjectRow, std::string> read_project_summary_row(Database& db,
                                                                std::string_view project_id);

struct FileRow {
  std::string file_path;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> modified_timestamp;
  std::optional<std::int64_t> text_extractable;
  std::optional<std::string> output_filename;
};
// Ordered by path.
std::expected<std::vector<FileRow>, RowsError> read_file_rows(Database& db,
                                                              std::string_view project_id);

struct CombinedOutputRow {
  std::string category;
  std::string filename;
  std::int64_t character_count = 0;
  std::optional<std::int64_t> part_number;
  std::optional<std::int64_t> total_parts;
};
// Ordered by category, then part number.
std::expected<std::vector<CombinedOutputRow>, RowsError>
read_combined_output_rows(Database& db, std::string_view project_id);

// What a written row takes from the record.
enum class RowSource {
  // Every column.
  record,
  // A record carried over from a legacy file: its status starts at the default and it has no
  // export state, so that the first export after the migration starts afresh.
  migrated_record,
};

// Writes the record's `projects` row: inserts it, or replaces every column of an existing row but
// `created_at`. `shortcuts_json` is stored as given, except that rewriting an existing row from a
// `record` keeps the row's own list. A path list that cannot be serialised is
// "Failed to serialize {list}: {}"; a statement's error comes behind `failure`.
std::expected<void, std::string> write_project_row(Database& db, std::string_view project_id,
                                                   const ProjectMetadata& m,
                                                   std::string_view shortcuts_json,
                                                   RowSource source, std::string_view failure);

} // namespace vellumark::store