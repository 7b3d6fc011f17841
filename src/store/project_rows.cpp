/*
 * Moves project data between database rows and structs. The readers select columns in a fixed
 * order and pick them up by position, so each query and its reader must change together. The full
 * and the summary project reads share their first sixteen columns and one helper, then each adds
 * its own. The writer serializes the path lists, binds one value per placeholder and runs a single
 * insert-or-update, whose treatment of status, export fields and shortcuts depends on where the
 * metadata came from.
 */
#include "store/project_rows.hpp"

#include "store/metadata.hpp"
#include "utils/json.hpp"

#include <fmt/format.h>

namespace vellumark::store {

namespace {

// The first sixteen columns are shared by the full and the summary reads.
#define VM_PROJECT_COLUMNS_16                                                                      \
  "project_id, project_name, project_source_type, project_root_path, project_root_type, "          \
  "project_status, internal_folder_name, created_at, updated_at, selected_paths_json, "            \
  "custom_instructions, engine_version, last_processed_at, vellumark_status, last_output_path, "   \
  "last_synced_paths_json"

// The six columns added here take positions 16 to 21, right after the shared ones at 0 to 15.
constexpr std::string_view kProjectFullQuery =
    "SELECT " VM_PROJECT_COLUMNS_16 ", anonymization_enabled, export_with_provenance, "
    "excluded_paths_json, last_export_at, last_export_snapshot_json, convert_markdown_sources "
    "FROM projects WHERE project_id = ?1";
// The excluded paths sit at position 16 here but at 18 in the full query, which is why each reader
// fetches them itself.
constexpr std::string_view kProjectSummaryQuery =
    "SELECT " VM_PROJECT_COLUMNS_16 ", excluded_paths_json FROM projects WHERE project_id = ?1";

#undef VM_PROJECT_COLUMNS_16

// The indexes follow the shared column list, counted from zero. A column inserted in the middle of
// that list shifts every later index here, and one added at its end also shifts the extra columns
// of both callers.
std::expected<ProjectRow, std::string> read_first_sixteen(const Statement& s) {
  ProjectRow r;
  VM_READ(r.project_id, s.text(0));
  VM_READ(r.project_name, s.text(1));
  VM_READ(r.project_source_type, s.text(2));
  VM_READ(r.project_root_path, s.optional_text(3));
  VM_READ(r.project_root_type, s.optional_text(4));
  VM_READ(r.project_status, s.text(5));
  VM_READ(r.internal_folder_name, s.text(6));
  VM_READ(r.created_at, s.text(7));
  VM_READ(r.updated_at, s.text(8));
  VM_READ(r.selected_paths_json, s.optional_text(9));
  VM_READ(r.custom_instructions, s.optional_text(10));
  VM_READ(r.engine_version, s.text(11));
  VM_READ(r.last_processed_at, s.optional_text(12));
  VM_READ(r.vellumark_status, s.text(13));
  VM_READ(r.last_output_path, s.optional_text(14));
  VM_READ(r.last_synced_paths_json, s.optional_text(15));
  return r;
}

} // namespace

std::expected<ProjectRow, std::string> read_project_row(Database& db, std::string_view project_id) {
  return db.query_row(
      kProjectFullQuery,
      [](const Statement& s) -> std::expected<ProjectRow, std::string> {
        auto r = read_first_sixteen(s);
        if (!r)
          return r;
        VM_READ(r->anonymization_enabled, s.optional_int64(16));
        VM_READ(r->export_with_provenance, s.optional_int64(17));
        VM_READ(r->excluded_paths_json, s.optional_text(18));
        VM_READ(r->last_export_at, s.optional_text(19));
        VM_READ(r->last_export_snapshot_json, s.optional_text(20));
        VM_READ(r->convert_markdown_sources, s.optional_int64(21));
        return r;
      },
      project_id);
}

// The anonymization, provenance, last export and Markdown conversion fields are not selected, so
// they keep the initial values of a new row. A caller that needs them must use the full read, or
// it would take those values for stored ones.
std::expected<ProjectRow, std::string> read_project_summary_row(Database& db,
                                                                std::string_view project_id) {
  return db.query_row(
      kProjectSummaryQuery,
      [](const Statement& s) -> std::expected<ProjectRow, std::string> {
        auto r = read_first_sixteen(s);
        if (!r)
          return r;
        VM_READ(r->excluded_paths_json, s.optional_text(16));
        return r;
      },
      project_id);
}

// Sorting by path makes the result independent of the order in which the rows were inserted.
std::expected<std::vector<FileRow>, RowsError> read_file_rows(Database& db,
                                                              std::string_view project_id) {
  return read_rows<FileRow>(
      db,
      "SELECT file_path, checksum, file_size, modified_timestamp, text_extractable, "
      "output_filename FROM file_metadata WHERE project_id = ?1 ORDER BY file_path",
      project_id, [](const Statement& s) -> std::expected<FileRow, std::string> {
        FileRow r;
        VM_READ(r.file_path, s.text(0));
        VM_READ(r.checksum, s.optional_text(1));
        VM_READ(r.file_size, s.optional_int64(2));
        VM_READ(r.modified_timestamp, s.optional_text(3));
        VM_READ(r.text_extractable, s.optional_int64(4));
        VM_READ(r.output_filename, s.optional_text(5));
        return r;
      });
}

// Rows of one category come together with their parts in ascending order, so a caller can walk the
// parts without sorting. The part number and the total may be null.
std::expected<std::vector<CombinedOutputRow>, RowsError>
read_combined_output_rows(Database& db, std::string_view project_id) {
  return read_rows<CombinedOutputRow>(
      db,
      "SELECT category, filename, character_count, part_number, total_parts FROM "
      "combined_outputs WHERE project_id = ?1 ORDER BY category, part_number",
      project_id, [](const Statement& s) -> std::expected<CombinedOutputRow, std::string> {
        CombinedOutputRow r;
        VM_READ(r.category, s.text(0));
        VM_READ(r.filename, s.text(1));
        VM_READ(r.character_count, s.int64(2));
        VM_READ(r.part_number, s.optional_int64(3));
        VM_READ(r.total_parts, s.optional_int64(4));
        return r;
      });
}

std::expected<void, std::string> write_project_row(Database& db, std::string_view project_id,
                                                   const ProjectMetadata& m,
                                                   std::string_view shortcuts_json,
                                                   RowSource source, std::string_view failure) {
  // The three lists are serialized before the database is used, so a failure here leaves the row
  // as it was. These errors carry their own text; the caller's failure text is put only before
  // database errors.
  auto selected = dump_json(utils::json::Json(m.selected_paths), -1);
  if (!selected)
    return std::unexpected("Failed to serialize selected_paths: " + selected.error());
  auto synced = dump_json(utils::json::Json(m.last_synced_paths), -1);
  if (!synced)
    return std::unexpected("Failed to serialize last_synced_paths: " + synced.error());
  auto excluded = dump_json(utils::json::Json(m.excluded_paths), -1);
  if (!excluded)
    return std::unexpected("Failed to serialize excluded_paths: " + excluded.error());

  // In the update part, "excluded." means the row that was to be inserted and has nothing to do
  // with the excluded_paths_json column. project_id is the conflict key and created_at is left out
  // on purpose of the update list, so rewriting a project keeps its first creation time even when
  // the metadata holds another.
  static constexpr std::string_view kUpsert =
      "INSERT INTO projects (project_id, project_name, project_source_type, project_root_path, "
      "project_root_type, project_status, internal_folder_name, created_at, updated_at, "
      "selected_paths_json, custom_instructions, engine_version, last_processed_at, "
      "vellumark_status, last_output_path, last_synced_paths_json, anonymization_enabled, "
      "export_with_provenance, excluded_paths_json, shortcuts_json, last_export_at, "
      "last_export_snapshot_json, convert_markdown_sources) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23) "
      "ON CONFLICT(project_id) DO UPDATE SET project_name = excluded.project_name, "
      "project_source_type = excluded.project_source_type, "
      "project_root_path = excluded.project_root_path, "
      "project_root_type = excluded.project_root_type, project_status = excluded.project_status, "
      "internal_folder_name = excluded.internal_folder_name, updated_at = excluded.updated_at, "
      "selected_paths_json = excluded.selected_paths_json, "
      "custom_instructions = excluded.custom_instructions, "
      "engine_version = excluded.engine_version, last_processed_at = excluded.last_processed_at, "
      "vellumark_status = excluded.vellumark_status, "
      "last_output_path = excluded.last_output_path, "
      "last_synced_paths_json = excluded.last_synced_paths_json, "
      "anonymization_enabled = excluded.anonymization_enabled, "
      "export_with_provenance = excluded.export_with_provenance, "
      "excluded_paths_json = excluded.excluded_paths_json, "
      "shortcuts_json = excluded.shortcuts_json, last_export_at = excluded.last_export_at, "
      "last_export_snapshot_json = excluded.last_export_snapshot_json, "
      "convert_markdown_sources = excluded.convert_markdown_sources";
  // A record is written with its own status and export fields. Any other source gets the default
  // status and null export fields, and its shortcut list replaces the stored one.
  const bool whole = source == RowSource::record;
  // A record carries no shortcut list: rewriting an existing row keeps the list an older version
  // left there until the shared shortcuts have taken it over.
  static const std::string kUpsertKeepingShortcuts = [] {
    // The text searched for must match the assignment above exactly, with its comma and final
    // space; if it were not found, erase would throw. Only the update part changes: the insert
    // column and placeholder ?20 remain, so a new row still receives the shortcuts passed in and
    // the same values fit both statements.
    std::string sql(kUpsert);
    const std::string_view set = "shortcuts_json = excluded.shortcuts_json, ";
    sql.erase(sql.find(set), set.size());
    return sql;
  }();
  // A named string lets both sides of the choice below be existing strings, with no temporary that
  // would end before the statement runs.
  const std::string default_status = default_project_status();
  // The order is that of ?1 to ?23: the project id is ?1, the status ?6, the shortcuts ?20. A new
  // column needs a name in the insert list, a placeholder, an entry here at the same position and,
  // unless it should survive rewrites, an assignment in the update list.
  const SqlValue values[] = {
      to_sql_value(project_id),
      to_sql_value(m.project_name),
      to_sql_value(m.project_source_type),
      to_sql_value(m.project_root_path),
      to_sql_value(m.project_root_type),
      to_sql_value(whole ? m.project_status : default_status),
      to_sql_value(m.internal_folder_name),
      to_sql_value(m.created_at),
      to_sql_value(m.updated_at),
      to_sql_value(*selected),
      to_sql_value(m.custom_instructions),
      to_sql_value(m.engine_version),
      to_sql_value(m.last_processed_at),
      to_sql_value(m.vellumark_status),
      to_sql_value(m.last_output_path),
      to_sql_value(*synced),
      to_sql_value(m.anonymization_enabled),
      to_sql_value(m.export_with_provenance),
      to_sql_value(*excluded),
      to_sql_value(shortcuts_json),
      whole ? to_sql_value(m.last_export_at) : SqlValue{nullptr},
      whole ? to_sql_value(m.last_export_snapshot_json) : SqlValue{nullptr},
      to_sql_value(m.convert_markdown_sources),
  };
  // The view into the edited statement stays valid because that string is static and built once.
  auto upsert = db.prepare(whole ? std::string_view(kUpsertKeepingShortcuts) : kUpsert);
  if (!upsert)
    return std::unexpected(fmt::format("{}{}", failure, upsert.error()));
  if (auto b = upsert->bind_values(values); !b)
    return std::unexpected(fmt::format("{}{}", failure, b.error()));
  if (auto r = upsert->run(); !r)
    return std::unexpected(fmt::format("{}{}", failure, r.error()));
  return {};
}

} // namespace vellumark::store
