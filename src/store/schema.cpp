/*
 * Opens a project's SQLite store and brings its schema up to date before a caller gets the
 * connection. open_database creates the folder, connects and hands the connection to init_schema,
 * which builds a fresh store from the ordered table of creation steps, leaves a current one alone
 * or passes an older one to migrate. run_creations plays a range of those steps, chosen by object
 * name, for a fresh store and for migrations alike. The schema_version table steers this: its
 * presence marks a built store, and its number picks the path.
 */
#include "store/schema.hpp"

#include "store/schema_steps.hpp"
#include "utils/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vellumark::store {

namespace fs = std::filesystem;

namespace schema {

namespace {

// One step of the fresh schema. `object` is the lookup key for run_creations and must be unique in
// the table, because the search stops at the first match. The SQL uses IF NOT EXISTS, so a step
// run again on a store that has the object changes nothing, even if the object's columns differ.
struct Creation {
  std::string_view object;
  std::string_view sql;
  std::string_view failure;
};

// Everything a fresh store holds, in the order it is created. The order is part of the stored
// file: keep new objects at the end.
constexpr Creation kCreations[] = {
    {"projects",
     R"sql(CREATE TABLE IF NOT EXISTS projects (
  project_id TEXT PRIMARY KEY,
  project_name TEXT NOT NULL,
  project_source_type TEXT NOT NULL DEFAULT 'local',
  project_root_path TEXT,
  project_root_type TEXT NOT NULL DEFAULT 'folder',
  project_status TEXT NOT NULL DEFAULT 'default',
  internal_folder_name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  selected_paths_json TEXT,
  custom_instructions TEXT,
  engine_version TEXT NOT NULL DEFAULT '1.0',
  last_processed_at TEXT,
  vellumark_status TEXT NOT NULL DEFAULT 'not_started',
  last_output_path TEXT,
  last_synced_paths_json TEXT,
  anonymization_enabled INTEGER DEFAULT 0,
  export_with_provenance INTEGER DEFAULT 0,
  excluded_paths_json TEXT,
  shortcuts_json TEXT,
  last_export_at TEXT,
  last_export_snapshot_json TEXT,
  convert_markdown_sources INTEGER DEFAULT 1
))sql",
     "Failed to create projects table: "},
    {"file_metadata",
     R"sql(CREATE TABLE IF NOT EXISTS file_metadata (
  project_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_id TEXT,
  author_id TEXT,
  checksum TEXT,
  file_size INTEGER,
  modified_timestamp TEXT,
  text_extractable INTEGER DEFAULT 0,
  output_filename TEXT,
  version_number INTEGER DEFAULT 1,
  previous_checksum TEXT,
  version_timestamp TEXT,
  source_uri TEXT,
  PRIMARY KEY (project_id, file_path),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create file_metadata table: "},
    {"authors",
     R"sql(CREATE TABLE IF NOT EXISTS authors (
  project_id TEXT NOT NULL,
  author_id TEXT NOT NULL,
  name TEXT NOT NULL,
  email TEXT,
  organization TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, author_id),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create authors table: "},
    {"sections",
     R"sql(CREATE TABLE IF NOT EXISTS sections (
  section_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  author_id TEXT NOT NULL,
  section_index INTEGER NOT NULL,
  char_start INTEGER NOT NULL,
  char_end INTEGER NOT NULL,
  section_hash TEXT NOT NULL,
  token_estimate INTEGER NOT NULL,
  file_version INTEGER,
  created_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create sections table: "},
    {"idx_sections_project_file",
     "CREATE INDEX IF NOT EXISTS idx_sections_project_file ON sections(project_id, file_id)",
     "Failed to create sections project_file index: "},
    {"idx_sections_project_section",
     "CREATE INDEX IF NOT EXISTS idx_sections_project_section ON sections(project_id, section_id)",
     "Failed to create sections project_section index: "},
    {"anonymization_rules",
     R"sql(CREATE TABLE IF NOT EXISTS anonymization_rules (
  project_id TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  pattern TEXT NOT NULL,
  replacement_token TEXT NOT NULL,
  reversible INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, rule_id),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create anonymization_rules table: "},
    {"redaction_map",
     R"sql(CREATE TABLE IF NOT EXISTS redaction_map (
  project_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  section_id TEXT,
  original_value TEXT NOT NULL,
  replacement_value TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  offset INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create redaction_map table: "},
    {"idx_redaction_map_project_file",
     "CREATE INDEX IF NOT EXISTS idx_redaction_map_project_file ON redaction_map(project_id, "
     "file_id)",
     "Failed to create redaction_map project_file index: "},
    {"idx_redaction_map_project_section",
     "CREATE INDEX IF NOT EXISTS idx_redaction_map_project_section ON redaction_map(project_id, "
     "section_id)",
     "Failed to create redaction_map project_section index: "},
    {"idx_file_metadata_project",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_project ON file_metadata(project_id)",
     "Failed to create file_metadata index: "},
    {"idx_file_metadata_path",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_path ON file_metadata(file_path)",
     "Failed to create file_metadata path index: "},
    {"idx_file_metadata_project_file_id",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_project_file_id ON file_metadata(project_id, "
     "file_id)",
     "Failed to create file_metadata project_file_id index: "},
    {"custom_labels",
     R"sql(CREATE TABLE IF NOT EXISTS custom_labels (
  project_id TEXT NOT NULL,
  label_key TEXT NOT NULL,
  label_value TEXT NOT NULL,
  PRIMARY KEY (project_id, label_key),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create custom_labels table: "},
    {"combined_outputs",
     R"sql(CREATE TABLE IF NOT EXISTS combined_outputs (
  project_id TEXT NOT NULL,
  category TEXT NOT NULL,
  filename TEXT NOT NULL,
  character_count INTEGER NOT NULL,
  part_number INTEGER,
  total_parts INTEGER,
  PRIMARY KEY (project_id, category, filename),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create combined_outputs table: "},
    {"schema_version", "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)",
     "Failed to create schema_version table: "},
    {"online_sources",
     R"sql(CREATE TABLE IF NOT EXISTS online_sources (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  url TEXT NOT NULL,
  normalized_url TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  og_title TEXT,
  og_author TEXT,
  og_description TEXT,
  og_image_url TEXT,
  paywall_status TEXT NOT NULL DEFAULT 'unknown',
  last_fetch_status TEXT NOT NULL DEFAULT 'never',
  last_error TEXT,
  UNIQUE (project_id, normalized_url),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create online_sources table: "},
    {"idx_online_sources_project",
     "CREATE INDEX IF NOT EXISTS idx_online_sources_project ON online_sources(project_id)",
     "Failed to create online_sources index: "},
    {"calibre_library_state",
     R"sql(CREATE TABLE IF NOT EXISTS calibre_library_state (
  project_id TEXT PRIMARY KEY,
  library_path TEXT,
  library_fingerprint TEXT,
  last_scanned_at TEXT,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create calibre_library_state table: "},
    {"calibre_books",
     R"sql(CREATE TABLE IF NOT EXISTS calibre_books (
  project_id TEXT NOT NULL,
  library_fingerprint TEXT NOT NULL,
  book_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  authors TEXT NOT NULL,
  pubdate TEXT,
  page_count INTEGER,
  cover_data_url TEXT,
  formats_json TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, library_fingerprint, book_id),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create calibre_books table: "},
    {"idx_calibre_books_project",
     "CREATE INDEX IF NOT EXISTS idx_calibre_books_project ON calibre_books(project_id)",
     "Failed to create calibre_books index: "},
    {"epub_library_state",
     R"sql(CREATE TABLE IF NOT EXISTS epub_library_state (
  project_id TEXT PRIMARY KEY,
  library_path TEXT,
  library_fingerprint TEXT,
  last_scanned_at TEXT,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create epub_library_state table: "},
    {"epub_books",
     R"sql(CREATE TABLE IF NOT EXISTS epub_books (
  project_id TEXT NOT NULL,
  library_fingerprint TEXT NOT NULL,
  epub_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  title TEXT NOT NULL,
  authors TEXT NOT NULL,
  pubdate TEXT,
  page_count INTEGER,
  cover_cache_path TEXT,
  cover_data_url TEXT,
  last_scanned_at TEXT NOT NULL,
  PRIMARY KEY (project_id, library_fingerprint, epub_id),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create epub_books table: "},
    {"idx_epub_books_project",
     "CREATE INDEX IF NOT EXISTS idx_epub_books_project ON epub_books(project_id)",
     "Failed to create epub_books index: "},
    {"epub_overrides",
     R"sql(CREATE TABLE IF NOT EXISTS epub_overrides (
  project_id TEXT NOT NULL,
  epub_uri TEXT NOT NULL,
  override_file_path TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, epub_uri),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
     "Failed to create epub_overrides table: "},
    {"idx_epub_overrides_project",
     "CREATE INDEX IF NOT EXISTS idx_epub_overrides_project ON epub_overrides(project_id)",
     "Failed to create epub_overrides index: "},
};

// Returns a pointer into the table, so that two results can be compared by position. An unknown
// name gives the end pointer, which must be tested before it is dereferenced.
const Creation* find_creation(std::string_view object) {
  return std::ranges::find(kCreations, object, &Creation::object);
}

} // namespace

// Opens no transaction, so whether statements that ran before a failing one are kept depends on
// the caller's transaction.
StepResult run_sql(Database& db, std::string_view sql, std::string_view failure) {
  if (auto r = db.execute_batch(sql); !r)
    return std::unexpected(fmt::format("{}{}", failure, r.error()));
  return {};
}

// Both ends are included: from online_sources to idx_online_sources_project runs two steps, the
// table and then its index, and equal names run one. The steps take effect together only if the
// caller holds a transaction.
StepResult run_creations(Database& db, std::string_view first, std::string_view last) {
  const Creation* begin = find_creation(first);
  const Creation* end = find_creation(last);
  // The loop below dereferences `end` itself, so an unknown name has to be refused here. So has a
  // range given backwards, which would otherwise run nothing and still report success.
  if (begin == std::end(kCreations) || end == std::end(kCreations) || end < begin) {
    return std::unexpected(fmt::format("No schema steps from {} to {}", first, last));
  }
  for (const Creation* c = begin; c <= end; ++c) {
    // Stops at the first failure, since a later step may need an earlier one, as an index needs
    // its table.
    if (auto r = run_sql(db, c->sql, c->failure); !r)
      return r;
  }
  return {};
}

std::expected<std::int64_t, std::string> read_schema_version(Database& db) {
  auto v = db.query_row("SELECT version FROM schema_version",
                        [](const Statement& s) { return s.int64(0); });
  if (!v)
    return std::unexpected("Failed to read schema version: " + v.error());
  return v;
}

// Accepts 1 through kSchemaVersion, both included. With kSchemaVersion at 17, version 0 is too
// old, 1 to 16 pass and are left to migrate, 17 passes as current and 18 is refused.
StepResult check_version_range(std::int64_t v) {
  if (v < 1)
    return std::unexpected(std::string("Database schema version is too old and needs migration"));
  if (v > kSchemaVersion) {
    return std::unexpected(
        fmt::format("Database schema version {} is newer than supported {}", v, kSchemaVersion));
  }
  return {};
}

namespace {

// Must run inside the caller's transaction, so that the tables and the version row appear together
// or not at all.
StepResult create_fresh_schema(Database& db) {
  // Taking both names from the table itself keeps this call right when steps are appended.
  if (auto r = run_creations(db, std::begin(kCreations)->object, std::rbegin(kCreations)->object);
      !r) {
    return r;
  }
  // A fresh store gets the current number at once and does not pass through the migrations. A
  // schema change therefore belongs both in the creation steps and in a migration, with
  // kSchemaVersion raised.
  if (auto r = db.execute("INSERT INTO schema_version (version) VALUES (?1)", kSchemaVersion); !r) {
    return std::unexpected("Failed to set schema version: " + r.error());
  }
  return {};
}

// Asks SQLite's own catalogue, as reading schema_version directly would fail on a new file. A
// failed query also gives false; init_schema then goes on to its transaction, where it asks again.
bool has_schema_table(Database& db) {
  auto count = db.query_row(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'",
      [](const Statement& s) { return s.int64(0); });
  return count && *count > 0;
}

// Checks for the version table twice: first outside a transaction, so that opening a built store
// does not need the write lock for this, then again under the lock. Two processes opening a new
// store at once may both pass the first check; the later one gets the lock after the other has
// committed, finds the table and goes on to read the version.
StepResult init_schema(Database& db) {
  if (!has_schema_table(db)) {
    // Created in one transaction too: a store left with an empty version table by an interrupted
    // creation could never be opened again.
    auto tx = db.transaction(TransactionKind::immediate);
    // An immediate transaction takes the write lock at its start and not at the first write, so no
    // other connection can create the schema between the check below and the creation.
    if (!tx)
      return std::unexpected("Failed to start schema transaction: " + tx.error());
    if (!has_schema_table(db)) {
      if (auto r = create_fresh_schema(db); !r)
        return r;
      if (auto r = tx->commit(); !r)
        return std::unexpected("Failed to commit schema: " + r.error());
      return {};
    }
  }
  auto v = read_schema_version(db);
  if (!v)
    return std::unexpected(v.error());
  // Has to come before migrate, which would otherwise be handed versions below 1 or above the
  // current one.
  if (auto r = check_version_range(*v); !r)
    return r;
  if (*v == kSchemaVersion)
    return {};
  // Here the version lies between 1 and kSchemaVersion - 1, and the transaction above has gone out
  // of scope, so the migration steps can commit on their own.
  return migrate(db);
}

} // namespace

} // namespace schema

// Hands a new connection to the caller, who owns it. Because it creates what is missing, code that
// just wants to look should ask database_exists first, as query_provenance does.
std::expected<Database, std::string> open_database(std::string_view project_id) {
  auto dir = utils::get_project_dir(project_id);
  if (!dir)
    return std::unexpected(dir.error());
  std::error_code ec;
  // An existing folder is no error: the call then returns false with `ec` clear, so `ec` is tested
  // and not the return value.
  fs::create_directories(*dir, ec);
  if (ec)
    return std::unexpected("Failed to create project directory: " + ec.message());
  auto db = open_connection(*dir / "metadata.db");
  if (!db)
    return db;
  // On failure the connection goes away with `db`, so no caller works on a store whose schema is
  // unsettled. The folder created above stays on disk.
  if (auto r = schema::init_schema(*db); !r)
    return std::unexpected(r.error());
  return db;
}

bool database_exists(std::string_view project_id) {
  auto dir = utils::get_project_dir(project_id);
  if (!dir)
    return false;
  // The error_code overload does not throw. A failed lookup comes out as false, the same as a file
  // that is not there.
  std::error_code ec;
  return fs::exists(*dir / "metadata.db", ec);
}

} // namespace vellumark::store
