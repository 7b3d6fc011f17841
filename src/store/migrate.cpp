/*
 * Turns a project kept as one JSON record into a SQLite store in the same folder.
 * migrate_single_project reads the record, opens a database in a staging folder beside the
 * project's own, has copy_rows fill and check it, then links the finished file into place and
 * copies the JSON to a backup. The JSON file itself stays where it is. The staging folder is
 * removed on the way out, after success and failure alike. Shortcuts take a separate path: they
 * are read again from the JSON file and stored as text.
 */
#include "store/migrate.hpp"

#include "store/database.hpp"
#include "store/metadata.hpp"
#include "utils/fs.hpp"
#include "utils/integers.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vellumark::store {

namespace fs = std::filesystem;

namespace {

// Turns a missing key into nullopt, so a path that one of the record's side maps lacks is bound as
// an empty optional and not as a made-up 0 or false.
template <class M>
auto find_value(const M& map, const std::string& key) -> std::optional<typename M::mapped_type> {
  const auto it = map.find(key);
  if (it == map.end())
    return std::nullopt;
  return it->second;
}

struct Counts {
  std::uint64_t files = 0;
  std::uint64_t labels = 0;
  std::uint64_t outputs = 0;
};

// Writes the record's rows into `db` and commits; then checks the file rows by counting them.
std::expected<Counts, std::string> copy_rows(Database& db, const std::string& project_id,
                                             const ProjectMetadata& m) {
  // The inserts below all run inside this transaction, and each error return leaves before the
  // commit is reached.
  auto tx = db.transaction();
  if (!tx)
    return std::unexpected("Failed to start transaction: " + tx.error());

  // Read from the JSON file, not from `m`, and under the real project id, so the legacy file must
  // still be in place at this point.
  auto shortcuts = legacy_shortcuts_json_from_metadata_file(project_id);
  if (!shortcuts)
    return std::unexpected(shortcuts.error());
  // Besides the record's identity, times and build state, the user's own choices (source type,
  // root, excluded paths, Markdown-source switch) are carried over instead of the column
  // defaults.
  if (auto r = write_project_row(db, project_id, m, *shortcuts, RowSource::migrated_record,
                                 "Failed to insert project: ");
      !r) {
    return std::unexpected(r.error());
  }

  Counts counts;
  {
    // One prepared statement serves every file. Values are bound by position, so the order of the
    // bind arguments must follow the column list.
    auto stmt = db.prepare("INSERT INTO file_metadata (project_id, file_path, checksum, file_size, "
                           "modified_timestamp, text_extractable, output_filename) VALUES (?1, "
                           "?2, ?3, ?4, ?5, ?6, ?7)");
    if (!stmt)
      return std::unexpected("Failed to prepare file_metadata statement: " + stmt.error());
    // The checksum map decides which files get a row. With checksums for a and b but sizes for a
    // and c, a is stored with its size, b without one, c not at all, and the file count is 2.
    for (const auto& [path, checksum] : m.checksums) {
      const auto size = find_value(m.file_sizes, path);
      // SQLite integers are signed 64-bit, so the size is converted first; one that does not
      // convert ends the migration with the path in the message.
      auto size_value = utils::to_signed(size);
      if (!size_value)
        return std::unexpected(
            fmt::format("Failed to insert file_metadata for {}: {}", path, size_value.error()));
      auto b = stmt->bind(
          project_id, path, checksum, *size_value, find_value(m.file_modified_timestamps, path),
          find_value(m.text_extractable, path), find_value(m.output_filenames, path));
      if (!b)
        return std::unexpected(
            fmt::format("Failed to insert file_metadata for {}: {}", path, b.error()));
      if (auto r = stmt->run(); !r)
        return std::unexpected(
            fmt::format("Failed to insert file_metadata for {}: {}", path, r.error()));
      ++counts.files;
    }
  }
  {
    auto stmt = db.prepare(
        "INSERT INTO custom_labels (project_id, label_key, label_value) VALUES (?1, ?2, ?3)");
    if (!stmt)
      return std::unexpected("Failed to prepare custom_labels statement: " + stmt.error());
    for (const auto& [key, value] : m.custom_labels) {
      auto b = stmt->bind(project_id, key, value);
      if (!b)
        return std::unexpected(fmt::format("Failed to insert custom_label {}: {}", key, b.error()));
      if (auto r = stmt->run(); !r)
        return std::unexpected(fmt::format("Failed to insert custom_label {}: {}", key, r.error()));
      ++counts.labels;
    }
  }
  // A record without this block adds no rows and leaves the outputs count at 0.
  if (m.combined_outputs_info) {
    const auto& info = *m.combined_outputs_info;
    auto stmt = db.prepare("INSERT INTO combined_outputs (project_id, category, filename, "
                           "character_count, part_number, total_parts) VALUES (?1, ?2, ?3, ?4, "
                           "?5, ?6)");
    if (!stmt)
      return std::unexpected("Failed to prepare combined_outputs statement: " + stmt.error());
    // Each category text is paired with a pointer to its list, so the lists are not copied; the
    // text itself goes into the category column.
    for (auto [category, list] :
         {std::pair{"files", &info.files}, std::pair{"email", &info.email},
          std::pair{"cloud", &info.cloud}, std::pair{"knowledge", &info.knowledge}}) {
      for (const auto& o : *list) {
        auto count = utils::to_signed(o.character_count);
        auto part = utils::to_signed(o.part_number);
        auto total = utils::to_signed(o.total_parts);
        if (!count || !part || !total)
          return std::unexpected("Failed to insert combined_output: value out of range");
        // The pair holds a plain char pointer; the view hands bind a string type.
        auto b =
            stmt->bind(project_id, std::string_view(category), o.filename, *count, *part, *total);
        if (!b)
          return std::unexpected("Failed to insert combined_output: " + b.error());
        if (auto r = stmt->run(); !r)
          return std::unexpected("Failed to insert combined_output: " + r.error());
        ++counts.outputs;
      }
    }
  }
  // Must come before the journal change at the end: SQLite cannot leave WAL mode while a
  // transaction is open.
  if (auto c = tx->commit(); !c)
    return std::unexpected("Failed to commit migration transaction: " + c.error());

  auto found = db.query_row(
      "SELECT COUNT(*) FROM file_metadata WHERE project_id = ?",
      [](const Statement& s) { return s.int64(0); }, project_id);
  if (!found)
    return std::unexpected("Failed to verify file_metadata count: " + found.error());
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  if (*found < 0 || static_cast<std::uint64_t>(*found) != counts.files) {
    return std::unexpected(fmt::format("Data integrity check failed: expected {} files, found {}",
                                       counts.files, *found));
  }
  // One self-contained file, so that moving it moves the whole store.
  if (auto j = db.execute_batch("PRAGMA journal_mode=DELETE"); !j)
    return std::unexpected("Failed to finish migrated store: " + j.error());
  return counts;
}

// Removes a folder of ours when it goes out of scope, unless released.
struct FolderGuard {
  fs::path dir;
  ~FolderGuard() {
    if (dir.empty())
      return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

} // namespace

// The id abc gives ".abc.migrating". The result is itself used as a project id when the staging
// folder is resolved and its database opened.
std::string migration_staging_name(const std::string& project_id) {
  return "." + project_id + ".migrating";
}

// The leading dot and the ten characters of ".migrating" make 11, so a longer name has at least
// one character of id between them: ".a.migrating" has 12 and passes, "..migrating" has 11 and
// does not.
bool is_migration_staging_name(std::string_view folder_name) {
  return folder_name.size() > 11 && folder_name.starts_with('.') &&
         folder_name.ends_with(".migrating");
}

std::expected<std::string, std::string>
legacy_shortcuts_json_from_metadata_file(const std::string& project_id) {
  auto dir = utils::get_project_dir(project_id);
  if (!dir)
    return std::unexpected(dir.error());
  const fs::path file = *dir / ".vellumark.json";
  // No file counts as no shortcuts, while a file that cannot be read or parsed is an error.
  if (!utils::path_exists(file))
    return std::string("[]");
  auto text = read_utf8_file(file);
  if (!text)
    return std::unexpected("Failed to read metadata JSON: " + text.error());
  auto value = utils::json::parse_strict(*text);
  if (!value)
    return std::unexpected("Failed to parse metadata JSON: " + value.error());
  // Plain (sorted) JSON: the stored text lists each object's keys in ascending order.
  nlohmann::json shortcuts = nlohmann::json::array();
  // A top-level value that is not an object, such as an array, also ends up as "[]".
  if (value->is_object()) {
    if (auto it = value->find("shortcuts"); it != value->end()) {
      try {
        // The round trip through text rebuilds the value in the sorting JSON type: {"b":1,"a":2}
        // becomes {"a":2,"b":1}.
        shortcuts = nlohmann::json::parse(it->dump());
      } catch (const std::exception& e) {
        return std::unexpected(std::string("Failed to serialize shortcuts JSON: ") + e.what());
      }
    }
  }
  // dump() throws on text that is not valid UTF-8, so it is turned into an error here.
  try {
    return shortcuts.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize shortcuts JSON: ") + e.what());
  }
}

// Results come in three forms: an unexpected error, an outcome with success false when there is no
// JSON file, and an outcome with success true. The last still carries an error text if a store was
// already there, so callers must look at `success`, not at whether `error` is set.
std::expected<MigrationOutcome, std::string> migrate_single_project(const std::string& project_id) {
  auto dir = utils::get_project_dir(project_id);
  if (!dir)
    return std::unexpected(dir.error());
  const fs::path legacy = *dir / ".vellumark.json";
  MigrationOutcome outcome;
  // Tested before the store, so a project that has a store but no JSON file is reported as lacking
  // the file, not as already migrated.
  if (!utils::path_exists(legacy)) {
    outcome.error = "JSON metadata file not found";
    return outcome;
  }
  if (database_exists(project_id)) {
    outcome.success = true;
    outcome.error = "Database already exists (already migrated)";
    return outcome;
  }
  auto record = read_project_metadata(project_id);
  if (!record)
    return std::unexpected(record.error());

  // The new store is built in a sibling folder of its own; the project's folder gets a store
  // only by the final move, so "already migrated" always means a complete store.
  const std::string staging_id = migration_staging_name(project_id);
  auto staging_dir = utils::get_project_dir(staging_id);
  if (!staging_dir)
    return std::unexpected(staging_dir.error());
  {
    std::error_code ec;
    // Clears what an interrupted run may have left, so that old rows do not mix with the new ones.
    fs::remove_all(*staging_dir, ec);
  }
  // Declared outside the block that holds the database, so the connection is gone before the
  // folder is removed.
  FolderGuard guard{*staging_dir};
  Counts counts;
  {
    auto db = open_database(staging_id);
    if (!db)
      return std::unexpected(db.error());
    auto copied = copy_rows(*db, project_id, *record);
    if (!copied)
      return std::unexpected(copied.error());
    // Copied out because the block's end destroys the result and closes the database, which has to
    // happen before the file is linked.
    counts = *copied;
  }
  // A hard link gives the same file a second name, so removing the staging folder later leaves the
  // project's store intact. Both names must be on one filesystem, which is why staging sits next
  // to the project.
  const fs::path staged = *staging_dir / "metadata.db";
  const fs::path target = *dir / "metadata.db";
  // link() refuses to replace a store that appeared meanwhile.
  if (::link(staged.c_str(), target.c_str()) != 0) {
    return std::unexpected(
        fmt::format("Failed to move migrated store into place: {}", std::strerror(errno)));
  }

  std::error_code ec;
  // The store is already in place here, so a failed backup is logged and does not undo the
  // migration.
  fs::copy_file(legacy, *dir / ".vellumark.json.backup", fs::copy_options::overwrite_existing, ec);
  if (ec)
    utils::log_raw("Warning: Failed to backup JSON file: " + ec.message());

  outcome.success = true;
  outcome.files_migrated = counts.files;
  outcome.labels_migrated = counts.labels;
  outcome.outputs_migrated = counts.outputs;
  return outcome;
}

} // namespace vellumark::store
