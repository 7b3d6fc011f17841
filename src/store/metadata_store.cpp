// Moving project records between memory, the project's SQLite store and the legacy JSON file.

#include "store/database.hpp"
#include "store/metadata.hpp"
#include "utils/fs.hpp"
#include "utils/integers.hpp"
#include "utils/paths.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>

namespace vellumark::store {

namespace {

// A list column that is NULL or not an array of texts reads as empty: an unreadable list must
// not make the whole project unreadable.
std::vector<std::string> parse_string_list(const std::optional<std::string>& text) {
  if (!text)
    return {};
  auto value = utils::json::parse_strict(*text);
  if (!value || !value->is_array())
    return {};
  std::vector<std::string> out;
  for (const auto& item : *value) {
    // One item that is not a text discards the whole list, including the texts already collected:
    // `["a", 3]` reads as empty, not as `["a"]`.
    if (!item.is_string())
      return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Adds the project's rows to `labels` without clearing it first. After a failure the map may hold
// the rows read so far, so a caller must not use it then.
std::expected<void, std::string> read_labels(Database& db, const std::string& project_id,
                                             std::map<std::string, std::string>& labels) {
  auto stmt = db.prepare("SELECT label_key, label_value FROM custom_labels WHERE project_id = ?");
  if (!stmt)
    return std::unexpected("Failed to prepare custom_labels query: " + stmt.error());
  if (auto b = stmt->bind(project_id); !b)
    return std::unexpected("Failed to query custom_labels: " + b.error());
  while (true) {
    // A step has three outcomes: an error in the outer value, true for a row, and false once the
    // rows have run out. The two checks must stay in this order, because `*row` has no value after
    // an error.
    auto row = stmt->step();
    if (!row)
      return std::unexpected("Failed to query custom_labels: " + row.error());
    if (!*row)
      break;
    auto key = stmt->text(0);
    if (!key)
      return std::unexpected("Failed to read custom_label row: " + key.error());
    auto value = stmt->text(1);
    if (!value)
      return std::unexpected("Failed to read custom_label row: " + value.error());
    labels[*key] = std::move(*value);
  }
  return {};
}

// The project's label rows become exactly `labels`.
std::expected<void, std::string> write_labels(Database& db, const std::string& project_id,
                                              const std::map<std::string, std::string>& labels) {
  // Old rows go first, so labels missing from the map disappear and an empty map leaves the
  // project with none. The delete and the inserts are separate statements: callers run this inside
  // `in_project_transaction`, so that a failed insert does not commit a half-written set.
  if (auto r = db.execute("DELETE FROM custom_labels WHERE project_id = ?", project_id); !r)
    return std::unexpected("Failed to delete custom_labels: " + r.error());
  for (const auto& [key, value] : labels) {
    auto r = db.execute(
        "INSERT INTO custom_labels (project_id, label_key, label_value) VALUES (?1, ?2, ?3)",
        project_id, key, value);
    if (!r)
      return std::unexpected("Failed to insert custom_label: " + r.error());
  }
  return {};
}

// An UPDATE of the project's row that failed or found no row is a failed upsert.
std::expected<void, std::string>
check_project_updated(const std::expected<std::int64_t, std::string>& changed) {
  // Takes the result of running an UPDATE, where the value is the number of changed rows. SQLite
  // does not treat an UPDATE that matches nothing as an error, so a count of 0 has to be turned
  // into one here.
  if (!changed)
    return std::unexpected("Failed to upsert project: " + changed.error());
  if (*changed == 0)
    return std::unexpected("Failed to upsert project: no project row");
  return {};
}

// Opens the project's store and runs `body(Database&)` in one transaction, committed when the
// body succeeds.
template <class Body>
std::expected<void, std::string> in_project_transaction(const std::string& project_id,
                                                        Body&& body) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // `tx` is declared after `db` and is therefore destroyed before it, so the connection is still
  // there when the transaction ends on any return path.
  auto tx = db->transaction();
  if (!tx)
    return std::unexpected("Failed to start transaction: " + tx.error());
  // The body's error is passed on as it is, so each body words its own message. This return comes
  // before `commit`, which is what keeps a partly completed body from being committed.
  if (auto r = body(*db); !r)
    return r;
  if (auto c = tx->commit(); !c)
    return std::unexpected("Failed to commit transaction: " + c.error());
  return {};
}

// Writes the metadata file's text beside it and renames it into place.
std::expected<void, std::string> replace_metadata_file(const std::filesystem::path& file,
                                                       const std::string& text) {
  // `+=` appends to the file name without adding a separator, so the temporary file lands in the
  // same folder. That keeps the rename within one file system, where it can replace the target in
  // a single step.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  if (auto w = utils::write_file(tmp, text); !w)
    return std::unexpected("Failed to write metadata file: " + w.error());
  // Until this rename succeeds the old metadata file is untouched, so a failed or partial write
  // does not damage it. `errno` is read straight after the call, before something else can
  // overwrite it.
  if (std::rename(tmp.c_str(), file.c_str()) != 0)
    return std::unexpected(std::string("Failed to rename temp file: ") + std::strerror(errno));
  return {};
}

// Turns a failed row read into the wording used elsewhere in the store. `table` appears in the
// prepare and query messages and `row_word` in the row message, which is returned after the switch
// so that every path returns a text.
std::string rows_error(std::string_view table, std::string_view row_word, const RowsError& e) {
  switch (e.stage) {
  case RowsError::Stage::prepare:
    return "Failed to prepare " + std::string(table) + " query: " + e.message;
  case RowsError::Stage::query:
    return "Failed to query " + std::string(table) + ": " + e.message;
  case RowsError::Stage::row:
    break;
  }
  return "Failed to read " + std::string(row_word) + " row: " + e.message;
}

// Labels live in their own table and are not set here; `read_summary_from` adds them. The row is
// copied from rather than moved from, because `read_project_metadata` still takes further columns
// out of it afterwards.
void fill_summary_fields(const ProjectRow& row, const std::string& project_id, ProjectSummary& s) {
  s.project_id = project_id;
  s.project_name = row.project_name;
  s.project_source_type = row.project_source_type;
  s.project_root_path = row.project_root_path;
  s.project_root_type = row.project_root_type.value_or(default_project_root_type());
  s.project_status = row.project_status;
  s.internal_folder_name = row.internal_folder_name;
  s.created_at = row.created_at;
  s.updated_at = row.updated_at;
  s.selected_paths = parse_string_list(row.selected_paths_json);
  s.excluded_paths = parse_string_list(row.excluded_paths_json);
  s.custom_instructions = row.custom_instructions.value_or("");
  s.engine_version = row.engine_version;
  s.last_processed_at = row.last_processed_at;
  s.vellumark_status = row.vellumark_status;
  s.last_output_path = row.last_output_path;
  s.last_synced_paths = parse_string_list(row.last_synced_paths_json);
}

// Returns a pointer into `info`, so it is usable only while `info` stays in place. The four names
// must match those in `replace_combined_outputs`: rows stored under a name not listed here give
// null and are skipped when read.
std::vector<OutputFileInfo>* category_list(CombinedOutputsInfo& info, std::string_view category) {
  if (category == "files")
    return &info.files;
  if (category == "email")
    return &info.email;
  if (category == "cloud")
    return &info.cloud;
  if (category == "knowledge")
    return &info.knowledge;
  return nullptr;
}

// Stored integers are signed; a negative size or count cannot have been written by us and is
// read as a failed row rather than wrapped into a huge unsigned value.
std::expected<std::uint64_t, std::string> unsigned_column(std::int64_t v, std::string_view name) {
  if (v < 0)
    return std::unexpected("negative value in column " + std::string(name));
  return static_cast<std::uint64_t>(v);
}

// Keeps three cases apart: a NULL column is a success holding no value, a negative number is an
// error, and anything else is a success holding the number.
std::expected<std::optional<std::uint64_t>, std::string>
unsigned_column(const std::optional<std::int64_t>& v, std::string_view name) {
  if (!v)
    return std::optional<std::uint64_t>{};
  // `*v` is a plain integer, so this picks the overload above and does not recurse.
  auto u = unsigned_column(*v, name);
  if (!u)
    return std::unexpected(u.error());
  return std::optional<std::uint64_t>{*u};
}

// The numeric offset at the end of an RFC 3339 text that already parsed ("Z" is 0).
std::int64_t rfc3339_offset_seconds(std::string_view text) {
  if (text.size() < 6)
    return 0;
  // The last six characters are either a full offset such as `+05:30` or, for a text ending in
  // `Z`, something like `00:00Z`. The latter has no sign in front, so the next check returns 0 for
  // it.
  const std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':')
    return 0;
  const auto digit = [&](std::size_t i) { return static_cast<std::int64_t>(tail[i] - '0'); };
  // The digits are not checked, which is why the text must have parsed already. For `+05:30` this
  // gives 5 * 3600 + 30 * 60 = 19800, and for `-05:30` the result is -19800.
  const std::int64_t seconds = (digit(1) * 10 + digit(2)) * 3600 + (digit(4) * 10 + digit(5)) * 60;
  return tail[0] == '-' ? -seconds : seconds;
}

// Only adds rows; `replace_combined_outputs` clears the old ones beforehand. `category` becomes
// part of the SQL text, so it must come from the fixed names there and never from input.
std::expected<void, std::string> insert_outputs(Database& db, const std::string& project_id,
                                                std::string_view category,
                                                const std::vector<OutputFileInfo>& list) {
  for (const auto& o : list) {
    auto count = utils::to_signed(o.character_count);
    auto part = utils::to_signed(o.part_number);
    auto total = utils::to_signed(o.total_parts);
    // All three conversions are checked before any is dereferenced. If several fail, the message
    // names the first in the order count, part, total.
    if (!count || !part || !total) {
      return std::unexpected("Failed to insert combined_output: " + (!count  ? count.error()
                                                                     : !part ? part.error()
                                                                             : total.error()));
    }
    // The category is fixed text per statement; only the values are bound.
    const std::string sql = "INSERT INTO combined_outputs (project_id, category, filename, "
                            "character_count, part_number, total_parts) VALUES (?1, '" +
                            std::string(category) + "', ?2, ?3, ?4, ?5)";
    // The category has no placeholder, so the bound values are numbered without it: the project is
    // ?1 and the file name is ?2.
    auto r = db.execute(sql, project_id, o.filename, *count, *part, *total);
    if (!r)
      return std::unexpected("Failed to insert combined_output: " + r.error());
  }
  return {};
}

// The per-file maps from the project's file rows.
std::expected<void, std::string> read_file_maps(Database& db, const std::string& project_id,
                                                ProjectMetadata& m) {
  // Entries go straight into `m` while the rows are walked, so an error halfway leaves it partly
  // filled. Callers must drop `m` then, or pass a scratch record as `read_project_file_maps` does.
  auto files = read_file_rows(db, project_id);
  if (!files)
    return std::unexpected(rows_error("file_metadata", "file_metadata", files.error()));
  // The rows come in path order, so each goes in at the end of its map: no search over
  // thousands of long keys that share their folders.
  for (auto& f : *files) {
    // A NULL column adds no entry, so the maps can hold different sets of paths, and a path
    // missing from one means that no value is stored for it.
    if (f.checksum)
      m.checksums.emplace_hint(m.checksums.end(), f.file_path, std::move(*f.checksum));
    if (f.file_size) {
      auto size = unsigned_column(*f.file_size, "file_size");
      if (!size)
        return std::unexpected("Failed to read file_metadata row: " + size.error());
      m.file_sizes.emplace_hint(m.file_sizes.end(), f.file_path, *size);
    }
    if (f.modified_timestamp)
      m.file_modified_timestamps.emplace_hint(m.file_modified_timestamps.end(), f.file_path,
                                              std::move(*f.modified_timestamp));
    // The column is an integer, and every value other than 0 counts as true.
    if (f.text_extractable)
      m.text_extractable.emplace_hint(m.text_extractable.end(), f.file_path,
                                      *f.text_extractable != 0);
    // This has to stay the last use of the row: it moves `f.file_path` out, while the inserts
    // above copy it. An insert placed after it would use an emptied key.
    if (f.output_filename)
      m.output_filenames.emplace_hint(m.output_filenames.end(), std::move(f.file_path),
                                      std::move(*f.output_filename));
  }
  return {};
}

// The project's row as `read_row` reads it, with the summary's fields and labels filled from it.
template <class ReadRow>
std::expected<ProjectRow, std::string> read_summary_from(Database& db,
                                                         const std::string& project_id,
                                                         ReadRow read_row, ProjectSummary& s) {
  // `read_row` decides which columns are loaded: `read_project_summary` passes the summary reader
  // and `read_project_metadata` the full one. The row is handed back so that the full read can
  // take the columns a summary does not carry.
  auto row = read_row(db, project_id);
  if (!row)
    return std::unexpected("Failed to read project from database: " + row.error());
  fill_summary_fields(*row, project_id, s);
  if (auto l = read_labels(db, project_id, s.custom_labels); !l)
    return std::unexpected(l.error());
  return row;
}

} // namespace

// Replaces the five per-file maps of `m` and leaves its other fields alone. Earlier entries are
// dropped, not merged. It goes directly to the SQLite store and has no fallback to the JSON file.
std::expected<void, std::string> read_project_file_maps(const std::string& project_id,
                                                        ProjectMetadata& m) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // The maps are collected in a separate record and moved over only once all rows have been read,
  // so `m` is unchanged when an error is returned.
  ProjectMetadata maps;
  if (auto files = read_file_maps(*db, project_id, maps); !files)
    return files;
  m.checksums = std::move(maps.checksums);
  m.file_sizes = std::move(maps.file_sizes);
  m.file_modified_timestamps = std::move(maps.file_modified_timestamps);
  m.text_extractable = std::move(maps.text_extractable);
  m.output_filenames = std::move(maps.output_filenames);
  return {};
}

std::expected<ProjectSummary, std::string> read_project_summary(const std::string& project_id) {
  // The legacy JSON file is consulted only when the project has no database; once there is one,
  // the file is ignored even if it still exists. The legacy path can also write, because
  // `read_project_metadata_json` saves the values it repairs.
  if (!database_exists(project_id)) {
    auto legacy = read_project_metadata_json(project_id);
    if (!legacy)
      return std::unexpected(legacy.error());
    return summary_of(*legacy);
  }
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  ProjectSummary s;
  // The row itself is needed only for its error here; everything the summary keeps has already
  // been copied into `s`.
  if (auto row = read_summary_from(*db, project_id, read_project_summary_row, s); !row)
    return std::unexpected(row.error());
  return s;
}

// Builds the full record in layers: the summary fields, then the columns only the full row has,
// then the per-file maps if wanted, then the combined outputs. An error in any layer fails the
// whole read, so a caller does not get a partial record.
std::expected<ProjectMetadata, std::string> read_project_metadata(const std::string& project_id,
                                                                  ProjectFiles files_wanted) {
  if (!database_exists(project_id))
    return read_project_metadata_json(project_id);
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  ProjectSummary s;
  auto row = read_summary_from(*db, project_id, read_project_row, s);
  if (!row)
    return std::unexpected(row.error());
  ProjectMetadata m = metadata_from_summary(s);
  // The defaults for NULL differ: anonymization and provenance read as off, while
  // `convert_markdown_sources` reads as on. Only a stored 0 turns the last one off.
  m.anonymization_enabled = row->anonymization_enabled.value_or(0) != 0;
  m.export_with_provenance = row->export_with_provenance.value_or(0) != 0;
  m.convert_markdown_sources = row->convert_markdown_sources.value_or(1) != 0;
  m.last_export_at = row->last_export_at;
  m.last_export_snapshot_json = row->last_export_snapshot_json;

  // The file rows can run to thousands, so a caller that does not need them can skip them. The
  // maps then carry no stored values, which does not mean that the project has no files.
  if (files_wanted == ProjectFiles::read) {
    if (auto files = read_file_maps(*db, project_id, m); !files)
      return std::unexpected(files.error());
  }

  auto outputs = read_combined_output_rows(*db, project_id);
  if (!outputs)
    return std::unexpected(rows_error("combined_outputs", "combined_outputs", outputs.error()));
  CombinedOutputsInfo info;
  for (const auto& o : *outputs) {
    auto* list = category_list(info, o.category);
    // A row of an unknown category is passed over before its numbers are looked at, so a negative
    // number in such a row does not fail the read. In a known category it does.
    if (list == nullptr)
      continue;
    auto count = unsigned_column(o.character_count, "character_count");
    auto part = unsigned_column(o.part_number, "part_number");
    auto total = unsigned_column(o.total_parts, "total_parts");
    if (!count || !part || !total) {
      return std::unexpected("Failed to read combined_outputs row: " + (!count  ? count.error()
                                                                        : !part ? part.error()
                                                                                : total.error()));
    }
    list->push_back(OutputFileInfo{o.filename, *count, *part, *total});
  }
  // No output rows and an info with four empty lists look the same in the table, so both come back
  // as no info at all.
  if (!info.empty())
    m.combined_outputs_info = std::move(info);
  return m;
}

// The project's combined-output rows become exactly those of `info` (none when there is none).
static std::expected<void, std::string>
replace_combined_outputs(Database& db, const std::string& project_id,
                         const std::optional<CombinedOutputsInfo>& info) {
  // The delete runs before `info` is checked, so a missing info clears the stored rows. Callers
  // need a surrounding transaction, or a failed insert would leave the project without its earlier
  // outputs.
  if (auto d = db.execute("DELETE FROM combined_outputs WHERE project_id = ?", project_id); !d)
    return std::unexpected("Failed to delete combined_outputs: " + d.error());
  if (!info)
    return {};
  // The pairs hold pointers to the lists, so the loop copies no output entries. A new category
  // needs an entry both here and in `category_list`.
  for (auto [category, list] :
       {std::pair{"files", &info->files}, std::pair{"email", &info->email},
        std::pair{"cloud", &info->cloud}, std::pair{"knowledge", &info->knowledge}}) {
    if (auto w = insert_outputs(db, project_id, category, *list); !w)
      return w;
  }
  return {};
}

std::expected<void, std::string> write_project_metadata(const std::string& project_id,
                                                        const ProjectMetadata& m) {
  // The project row, the labels and the outputs are committed together or not at all, so a reader
  // does not find a new row beside old labels. The first error ends the body and is returned.
  return in_project_transaction(project_id, [&](Database& db) -> std::expected<void, std::string> {
    if (auto r = write_project_row(db, project_id, m, "[]", RowSource::record,
                                   "Failed to upsert project: ");
        !r) {
      return r;
    }
    if (auto r = write_labels(db, project_id, m.custom_labels); !r)
      return r;
    return replace_combined_outputs(db, project_id, m.combined_outputs_info);
  });
}

std::expected<void, std::string> write_vellumark_status(const std::string& project_id,
                                                        const std::string& status) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // A single statement is atomic in SQLite by itself, so no explicit transaction is opened.
  // `updated_at` is left as it was.
  return check_project_updated(db->execute(
      "UPDATE projects SET vellumark_status = ?1 WHERE project_id = ?2", status, project_id));
}

std::expected<void, std::string> write_build_outcome(const std::string& project_id,
                                                     const ProjectMetadata& m) {
  // The list is serialized before the store is opened, so a text that cannot be written as JSON
  // fails without touching the database.
  auto synced = dump_json(utils::json::Json(m.last_synced_paths), -1);
  if (!synced)
    return std::unexpected("Failed to serialize last_synced_paths: " + synced.error());
  return in_project_transaction(project_id, [&](Database& db) -> std::expected<void, std::string> {
    // Only these four columns are set. The others keep what the row holds now, even where `m`
    // carries older values, so edits saved since `m` was read survive. A missing row fails here,
    // before any outputs are replaced.
    if (auto r = check_project_updated(
            db.execute("UPDATE projects SET vellumark_status = ?1, last_processed_at = ?2, "
                       "last_synced_paths_json = ?3, updated_at = ?4 WHERE project_id = ?5",
                       m.vellumark_status, m.last_processed_at, *synced, m.updated_at, project_id));
        !r) {
      return r;
    }
    return replace_combined_outputs(db, project_id, m.combined_outputs_info);
  });
}

// Builds one UPDATE from the listed fields. For `project_name` and `custom_labels` the text is
// `UPDATE projects SET updated_at = ?1, project_name = ?2 WHERE project_id = ?3`, and the label
// rows are then rewritten in the same transaction. With no fields, only `updated_at` changes.
std::expected<void, std::string> write_project_edits(const std::string& project_id,
                                                     const ProjectMetadata& m,
                                                     std::span<const ProjectField> fields) {
  // Text values are held here, where they do not move, while the statement is bound.
  std::deque<std::string> texts;
  std::string sql = "UPDATE projects SET updated_at = ?1";
  // The values are views into `m`, `project_id` and `texts`, not copies, so all of these must stay
  // unchanged until the statement has run.
  std::vector<SqlValue> values{SqlValue{std::string_view(m.updated_at)}};
  bool labels = false;
  // The value is pushed first so that the list's new size is its placeholder number: `updated_at`
  // is already ?1, so the first column added becomes ?2. The column name goes into the SQL as text
  // and must be one of the literals used below.
  const auto set = [&](std::string_view column, SqlValue value) {
    values.push_back(value);
    sql += fmt::format(", {} = ?{}", column, values.size());
  };
  const auto set_list =
      [&](std::string_view column,
          const std::vector<std::string>& list) -> std::expected<void, std::string> {
    auto text = dump_json(utils::json::Json(list), -1);
    if (!text)
      return std::unexpected(fmt::format("Failed to serialize {}: {}", column, text.error()));
    // The text is stored before a view of it is taken. Appending to a deque leaves its existing
    // elements in place; a growing vector would relocate them and break earlier views, short
    // strings above all.
    texts.push_back(std::move(*text));
    set(column, std::string_view(texts.back()));
    return {};
  };
  for (const ProjectField field : fields) {
    std::expected<void, std::string> ok;
    // There is no default case, and `ok` starts out as success, so a new `ProjectField` without a
    // case here would be skipped without an error.
    switch (field) {
    case ProjectField::project_name:
      set("project_name", to_sql_value(m.project_name));
      break;
    case ProjectField::project_source_type:
      set("project_source_type", to_sql_value(m.project_source_type));
      break;
    case ProjectField::project_root_path:
      set("project_root_path", to_sql_value(m.project_root_path));
      break;
    case ProjectField::project_root_type:
      set("project_root_type", to_sql_value(m.project_root_type));
      break;
    case ProjectField::project_status:
      set("project_status", to_sql_value(m.project_status));
      break;
    case ProjectField::selected_paths:
      ok = set_list("selected_paths_json", m.selected_paths);
      break;
    case ProjectField::excluded_paths:
      ok = set_list("excluded_paths_json", m.excluded_paths);
      break;
    case ProjectField::last_synced_paths:
      ok = set_list("last_synced_paths_json", m.last_synced_paths);
      break;
    case ProjectField::custom_instructions:
      set("custom_instructions", to_sql_value(m.custom_instructions));
      break;
    case ProjectField::custom_labels:
      // Labels are rows of another table, so this only takes a note; the rows are written after
      // the UPDATE.
      labels = true;
      break;
    case ProjectField::convert_markdown_sources:
      set("convert_markdown_sources", to_sql_value(m.convert_markdown_sources));
      break;
    case ProjectField::export_with_provenance:
      set("export_with_provenance", to_sql_value(m.export_with_provenance));
      break;
    }
    if (!ok)
      return ok;
  }
  // The project id is added after all columns, so its placeholder is always the last number.
  values.push_back(SqlValue{std::string_view(project_id)});
  sql += fmt::format(" WHERE project_id = ?{}", values.size());

  // Capturing by reference works because `in_project_transaction` calls the body before it
  // returns, while `sql`, `values` and `texts` still exist.
  return in_project_transaction(project_id, [&](Database& db) -> std::expected<void, std::string> {
    auto update = db.prepare(sql);
    if (!update)
      return std::unexpected("Failed to upsert project: " + update.error());
    if (auto b = update->bind_values(values); !b)
      return std::unexpected("Failed to upsert project: " + b.error());
    // An unknown project stops here, before `write_labels` could insert label rows for it.
    if (auto r = check_project_updated(update->run()); !r)
      return r;
    if (labels)
      return write_labels(db, project_id, m.custom_labels);
    return {};
  });
}

std::expected<void, std::string> write_export_baseline(const std::string& project_id,
                                                       const std::string& last_export_at,
                                                       const std::string& snapshot_json,
                                                       const std::string& updated_at) {
  if (!database_exists(project_id)) {
    // The record itself is not used; the read is done for its effects. It rejects a file that does
    // not decode and fills in an empty folder name or status on disk. The patch below reads the
    // file afresh and so keeps that repair.
    if (auto legacy = read_project_metadata_json(project_id); !legacy)
      return std::unexpected(legacy.error());
    utils::json::Json patch = utils::json::Json::object();
    patch["last_export_at"] = last_export_at;
    patch["last_export_snapshot_json"] = snapshot_json;
    patch["updated_at"] = updated_at;
    return patch_project_metadata_json(project_id, patch);
  }
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  return check_project_updated(
      db->execute("UPDATE projects SET last_export_at = ?1, last_export_snapshot_json = ?2, "
                  "updated_at = ?3 WHERE project_id = ?4",
                  last_export_at, snapshot_json, updated_at, project_id));
}

std::expected<void, std::string> write_project_health(const std::string& project_id,
                                                      const ProjectSummary& healed) {
  // Sets the same four fields in whichever place holds the project and leaves `updated_at` alone
  // in both.
  if (!database_exists(project_id)) {
    utils::json::Json patch = utils::json::Json::object();
    patch["project_source_type"] = healed.project_source_type;
    // A missing root path is written as an explicit null. Leaving the key out of the patch would
    // keep the old path in the file. Both branches are wrapped in `Json` because the conditional
    // operator needs a common type.
    patch["project_root_path"] = healed.project_root_path
                                     ? utils::json::Json(*healed.project_root_path)
                                     : utils::json::Json(nullptr);
    patch["project_root_type"] = healed.project_root_type;
    patch["project_status"] = healed.project_status;
    return patch_project_metadata_json(project_id, patch);
  }
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto r = db->execute("UPDATE projects SET project_source_type = ?1, project_root_path = ?2, "
                       "project_root_type = ?3, project_status = ?4 WHERE project_id = ?5",
                       healed.project_source_type, healed.project_root_path,
                       healed.project_root_type, healed.project_status, project_id);
  // Only a failed statement is an error here. The number of changed rows is not looked at, so an
  // UPDATE that matches no row counts as success, unlike in the writers that use
  // `check_project_updated`.
  if (!r)
    return std::unexpected("Failed to upsert project: " + r.error());
  return {};
}

std::expected<ProjectMetadata, std::string>
read_project_metadata_json(const std::string& project_id) {
  auto dir = utils::get_project_dir(project_id);
  if (!dir)
    return std::unexpected(dir.error());
  const std::filesystem::path file = *dir / ".vellumark.json";
  std::error_code ec;
  // With an error code passed in, `exists` returns false instead of throwing, so a path that
  // cannot be examined is reported as not found too.
  if (!std::filesystem::exists(file, ec))
    return std::unexpected("Project metadata not found: " + project_id);
  auto text = read_utf8_file(file);
  if (!text)
    return std::unexpected("Failed to read metadata file: " + text.error());
  auto m = utils::json::decode_text<ProjectMetadata>(*text);
  if (!m)
    return std::unexpected("Failed to parse metadata JSON: " + m.error());

  // Set when an empty field gets a value below; without a repair the file is only read, not
  // rewritten.
  bool repaired = false;
  if (m->internal_folder_name.empty()) {
    auto again = utils::get_project_dir(project_id);
    if (!again)
      return std::unexpected(again.error());
    std::error_code sec;
    (void)std::filesystem::status(*again, sec);
    auto created = utils::parse_rfc3339_unix(m->created_at);
    std::string name;
    // The creation time is used only if the folder's status could be read and `created_at` parsed.
    // Otherwise `name` stays empty and the current time is taken further down.
    if (!sec && created) {
      // The folder name keeps the wall-clock time the record was created in, offset included.
      created->seconds += rfc3339_offset_seconds(m->created_at);
      // A record created at 23:30:00+02:00 parses to 21:30 UTC; the added 7200 seconds bring it
      // back to 23:30, so the name ends in `_2330`. If formatting fails, the empty text leads to
      // the fallback below.
      name = utils::format_time(*created, "%Y-%m-%d_%H%M", false).value_or(std::string());
    }
    if (name.empty())
      name = utils::format_time(utils::now(), "%Y-%m-%d_%H%M", false);
    m->internal_folder_name = std::move(name);
    repaired = true;
  }
  if (m->vellumark_status.empty()) {
    m->vellumark_status = default_vellumark_status();
    repaired = true;
  }
  if (repaired) {
    // Only the repaired keys change: the file may hold keys this record does not know (the
    // shortcut list of older versions among them), which must survive the repair.
    utils::json::Json patch = utils::json::Json::object();
    // Both keys are written even if only one was repaired; the other just gets back the value read
    // a moment ago.
    patch["internal_folder_name"] = m->internal_folder_name;
    patch["vellumark_status"] = m->vellumark_status;
    // A repair that cannot be saved fails the read. A name made from the current time would
    // otherwise differ from one read to the next, and callers could use a folder name that was
    // never recorded.
    if (auto w = patch_project_metadata_json(project_id, patch); !w)
      return std::unexpected(w.error());
  }
  return std::move(*m);
}

// Changes single keys of an existing file by reading the whole document, setting the keys and
// writing it back. It does not create a missing file, and it does not decode into
// `ProjectMetadata`, which is why unknown keys are kept.
std::expected<void, std::string> patch_project_metadata_json(const std::string& project_id,
                                                             const utils::json::Json& fields) {
  auto file = utils::get_metadata_path(project_id);
  if (!file)
    return std::unexpected(file.error());
  auto text = read_utf8_file(*file);
  if (!text)
    return std::unexpected("Failed to read metadata file: " + text.error());
  auto doc = utils::json::parse_strict(*text);
  if (!doc)
    return std::unexpected("Failed to parse metadata JSON: " + doc.error());
  if (!doc->is_object())
    return std::unexpected("Failed to parse metadata JSON: not an object");
  // The merge goes one level deep: a given value replaces the old one entirely, nested objects
  // included. A null is stored as null and does not remove the key.
  for (const auto& [key, value] : fields.items())
    (*doc)[key] = value;
  auto out = dump_json(*doc, 2);
  if (!out)
    return std::unexpected("Failed to serialize metadata: " + out.error());
  return replace_metadata_file(*file, *out);
}

// Writes the complete document from `m`, so keys in an existing file that the record does not know
// are lost. Use `patch_project_metadata_json` where they must be kept.
std::expected<void, std::string> write_project_metadata_json(const std::string& project_id,
                                                             const ProjectMetadata& m) {
  auto dir = utils::get_project_dir(project_id);
  if (!dir)
    return std::unexpected(dir.error());
  auto file = utils::get_metadata_path(project_id);
  if (!file)
    return std::unexpected(file.error());
  std::error_code ec;
  // The folder must exist before the temporary file can be written into it. A folder that is
  // already there is not an error, so repeated writes pass through here.
  std::filesystem::create_directories(*dir, ec);
  if (ec)
    return std::unexpected("Failed to create project directory: " + ec.message());
  // The text is complete before a file is touched, so a record that cannot be serialized leaves
  // the previous metadata file as it was.
  auto text = dump_json(to_json(m), 2);
  if (!text)
    return std::unexpected("Failed to serialize metadata: " + text.error());
  return replace_metadata_file(*file, *text);
}

} // namespace vellumark::store
