/*
 * Checks how open_database creates, refuses and migrates a project's SQLite store, by comparing
 * schema, rows and error texts around each opening. Old stores are built by write_old_store, which
 * replays kVersion1 and then the steps of kDeltas up to the wanted version. Tests that spoil a
 * store, or look at one that was refused, use a raw connection, because open_database itself would
 * create or migrate what they want to see. Finished stores are held against the sorted lists
 * kTables and kIndexes, so a schema change has to reach those lists, the expected version number
 * and kDeltas together.
 */
#include "store/database.hpp"

#include "store_helpers.hpp"
#include "support/scoped_home.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vellumark::testing::ScopedHome;

// Returns the names sorted, so callers can compare the result with kTables and kIndexes by plain
// equality. The sqlite_ filter drops the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE
// constraints.
std::vector<std::string> names_of(Database& db, std::string_view type) {
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind(type));
  std::vector<std::string> out;
  // A failed step ends the loop just as the last row does, so a read error shows up as missing
  // names in the caller's comparison.
  while (stmt->step().value_or(false))
    out.push_back(*stmt->text(0));
  return out;
}

// "name TYPE notnull" for every column, order ignored: migrated stores add columns last.
std::set<std::string> columns_of(Database& db, const std::string& table) {
  auto stmt = db.prepare("SELECT name, type, \"notnull\" FROM pragma_table_info(?1)");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind(table));
  std::set<std::string> out;
  while (stmt->step().value_or(false)) {
    // A nullable source_uri becomes "source_uri TEXT 0", and a NOT NULL project_source_type
    // becomes "project_source_type TEXT 1". Defaults and keys are not part of the string, so a
    // difference in those does not show in a comparison.
    out.insert(*stmt->text(0) + " " + *stmt->text(1) + " " + std::to_string(*stmt->int64(2)));
  }
  return out;
}

// Gives the whole schema as one text, one object after another in a fixed order, so two dumps are
// equal exactly when the stored definitions are. Row contents are not in it.
std::string schema_dump(Database& db) {
  // Automatic indexes have NULL in the sql column. Without IFNULL the whole concatenation would be
  // NULL for them, and there would be no text to append.
  auto stmt = db.prepare("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
                         "ORDER BY type, name");
  std::string out;
  while (stmt->step().value_or(false))
    out += *stmt->text(0) + "\n";
  return out;
}

// Must stay in alphabetical order, since it is compared element by element with the sorted result
// of names_of. The cascade and migration tests also walk this list, so a table added here is
// checked there too.
const std::vector<std::string> kTables = {
    "anonymization_rules", "authors",        "calibre_books",  "calibre_library_state",
    "combined_outputs",    "custom_labels",  "epub_books",     "epub_library_state",
    "epub_overrides",      "file_metadata",  "online_sources", "projects",
    "redaction_map",       "schema_version", "sections"};

// Holds only indexes created by name, in the same sorted order as names_of returns them. A name
// comes before the longer names it begins, as idx_file_metadata_project does before
// idx_file_metadata_project_file_id.
const std::vector<std::string> kIndexes = {
    "idx_calibre_books_project",         "idx_epub_books_project",
    "idx_epub_overrides_project",        "idx_file_metadata_path",
    "idx_file_metadata_project",         "idx_file_metadata_project_file_id",
    "idx_online_sources_project",        "idx_redaction_map_project_file",
    "idx_redaction_map_project_section", "idx_sections_project_file",
    "idx_sections_project_section"};

// --- stores as older versions wrote them ---------------------------------------------------------

constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE projects (
  project_id TEXT PRIMARY KEY,
  project_name TEXT NOT NULL,
  internal_folder_name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  selected_paths_json TEXT,
  custom_instructions TEXT,
  engine_version TEXT NOT NULL DEFAULT '1.0',
  last_kilnard_at TEXT,
  kilnar_status TEXT NOT NULL DEFAULT 'not_started',
  last_output_path TEXT,
  last_synced_paths_json TEXT
);
CREATE TABLE file_metadata (
  project_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  checksum TEXT,
  file_size INTEGER,
  modified_timestamp TEXT,
  text_extractable INTEGER DEFAULT 0,
  output_filename TEXT,
  PRIMARY KEY (project_id, file_path),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
);
CREATE TABLE custom_labels (
  project_id TEXT NOT NULL,
  label_key TEXT NOT NULL,
  label_value TEXT NOT NULL,
  PRIMARY KEY (project_id, label_key),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
);
CREATE TABLE combined_outputs (
  project_id TEXT NOT NULL,
  category TEXT NOT NULL,
  filename TEXT NOT NULL,
  character_count INTEGER NOT NULL,
  part_number INTEGER,
  total_parts INTEGER,
  PRIMARY KEY (project_id, category, filename),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
);
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
INSERT INTO projects (project_id, project_name, internal_folder_name, created_at, updated_at,
  selected_paths_json, last_kilnard_at, kilnar_status)
  VALUES ('P', 'Alpha', '2024-01-01_0900', '2024-01-01T09:00:00+00:00',
          '2024-01-02T09:00:00+00:00', '["/docs"]', '2024-02-02T00:00:00+00:00', 'complete');
INSERT INTO file_metadata VALUES ('P', '/docs/a.txt', 'abc123', 10, '2024-01-01T00:00:00+00:00', 1,
  'a.md');
INSERT INTO custom_labels VALUES ('P', 'team', 'blue');
INSERT INTO combined_outputs VALUES ('P', 'files', 'files.md', 100, NULL, NULL);
)sql";

// What each historical step added, as the stores of that time hold it; kDeltas[n - 1] takes a
// store from version n to n + 1. The identifiers were computed independently of the code.
const std::vector<std::string_view> kDeltas = {
    // 1 -> 2
    R"sql(
CREATE TABLE online_sources (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, url TEXT NOT NULL,
  normalized_url TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, og_title TEXT,
  og_description TEXT, og_image_url TEXT, paywall_status TEXT NOT NULL DEFAULT 'unknown',
  last_fetch_status TEXT NOT NULL DEFAULT 'never', last_error TEXT,
  UNIQUE (project_id, normalized_url));
CREATE INDEX idx_online_sources_project ON online_sources(project_id);
CREATE TABLE calibre_library_state (project_id TEXT PRIMARY KEY, library_path TEXT,
  library_fingerprint TEXT, last_scanned_at TEXT);
CREATE TABLE calibre_books (project_id TEXT NOT NULL, library_fingerprint TEXT NOT NULL,
  book_id INTEGER NOT NULL, title TEXT NOT NULL, authors TEXT NOT NULL, pubdate TEXT,
  page_count INTEGER, cover_data_url TEXT, formats_json TEXT, updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, library_fingerprint, book_id));
CREATE INDEX idx_calibre_books_project ON calibre_books(project_id);
INSERT INTO online_sources (id, project_id, url, normalized_url, created_at, updated_at)
  VALUES ('w1', 'P', 'https://a.example/', 'https://a.example/', 't', 't');
)sql",
    // 2 -> 3
    R"sql(
CREATE TABLE epub_library_state (project_id TEXT PRIMARY KEY, library_path TEXT,
  library_fingerprint TEXT, last_scanned_at TEXT);
CREATE TABLE epub_books (project_id TEXT NOT NULL, library_fingerprint TEXT NOT NULL,
  epub_id TEXT NOT NULL, file_path TEXT NOT NULL, title TEXT NOT NULL, authors TEXT NOT NULL,
  pubdate TEXT, page_count INTEGER, cover_cache_path TEXT, cover_data_url TEXT,
  last_scanned_at TEXT NOT NULL, PRIMARY KEY (project_id, library_fingerprint, epub_id));
CREATE INDEX idx_epub_books_project ON epub_books(project_id);
CREATE TABLE epub_overrides (project_id TEXT NOT NULL, epub_uri TEXT NOT NULL,
  override_file_path TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (project_id, epub_uri));
CREATE INDEX idx_epub_overrides_project ON epub_overrides(project_id);
)sql",
    // 3 -> 4
    "ALTER TABLE online_sources ADD COLUMN og_author TEXT;",
    // 4 -> 5 (the override tables came with 2 -> 3 already)
    "",
    // 5 -> 6
    R"sql(
ALTER TABLE file_metadata ADD COLUMN file_id TEXT;
ALTER TABLE file_metadata ADD COLUMN author_id TEXT;
CREATE TABLE authors (project_id TEXT NOT NULL, author_id TEXT NOT NULL, name TEXT NOT NULL,
  email TEXT, organization TEXT, created_at TEXT NOT NULL, PRIMARY KEY (project_id, author_id));
CREATE TABLE sections (section_id TEXT PRIMARY KEY, project_id TEXT NOT NULL,
  file_id TEXT NOT NULL, author_id TEXT NOT NULL, section_index INTEGER NOT NULL,
  char_start INTEGER NOT NULL, char_end INTEGER NOT NULL, section_hash TEXT NOT NULL,
  token_estimate INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX idx_sections_project_file ON sections(project_id, file_id);
CREATE INDEX idx_sections_project_section ON sections(project_id, section_id);
INSERT INTO authors VALUES ('P', '1d067d91-5332-5862-94d3-2f9f74c53184', 'Unknown', NULL, NULL,
  '2024-01-01T00:00:00+00:00');
UPDATE file_metadata SET file_id = '918ffbd1-5fae-5b6d-9446-7c90d75c96ea',
  author_id = '1d067d91-5332-5862-94d3-2f9f74c53184';
)sql",
    // 6 -> 7
    R"sql(
ALTER TABLE projects ADD COLUMN anonymization_enabled INTEGER DEFAULT 0;
ALTER TABLE file_metadata ADD COLUMN version_number INTEGER DEFAULT 1;
ALTER TABLE file_metadata ADD COLUMN previous_checksum TEXT;
ALTER TABLE file_metadata ADD COLUMN version_timestamp TEXT;
ALTER TABLE sections ADD COLUMN file_version INTEGER;
CREATE TABLE anonymization_rules (project_id TEXT NOT NULL, rule_id TEXT NOT NULL,
  pattern TEXT NOT NULL, replacement_token TEXT NOT NULL, reversible INTEGER NOT NULL,
  created_at TEXT NOT NULL, PRIMARY KEY (project_id, rule_id));
CREATE TABLE redaction_map (project_id TEXT NOT NULL, file_id TEXT NOT NULL, section_id TEXT,
  original_value TEXT NOT NULL, replacement_value TEXT NOT NULL, rule_id TEXT NOT NULL,
  offset INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX idx_redaction_map_project_file ON redaction_map(project_id, file_id);
CREATE INDEX idx_redaction_map_project_section ON redaction_map(project_id, section_id);
CREATE INDEX idx_file_metadata_project_file_id ON file_metadata(project_id, file_id);
)sql",
    // 7 -> 8
    "ALTER TABLE projects ADD COLUMN export_with_provenance INTEGER DEFAULT 0;",
    // 8 -> 9
    "ALTER TABLE file_metadata ADD COLUMN source_uri TEXT;"
    "UPDATE file_metadata SET source_uri = file_path;",
    // 9 -> 10
    "ALTER TABLE projects ADD COLUMN excluded_paths_json TEXT;",
    // 10 -> 11
    "ALTER TABLE projects RENAME COLUMN kilnar_status TO vellumark_status;"
    "ALTER TABLE projects RENAME COLUMN last_kilnard_at TO last_processed_at;",
    // 11 -> 12
    "ALTER TABLE projects ADD COLUMN project_source_type TEXT NOT NULL DEFAULT 'local';"
    "ALTER TABLE projects ADD COLUMN project_root_path TEXT;"
    "ALTER TABLE projects ADD COLUMN project_status TEXT NOT NULL DEFAULT 'default';",
    // 12 -> 13
    "ALTER TABLE projects ADD COLUMN shortcuts_json TEXT;",
    // 13 -> 14
    "ALTER TABLE projects ADD COLUMN project_root_type TEXT NOT NULL DEFAULT 'folder';",
    // 14 -> 15
    "ALTER TABLE projects ADD COLUMN last_export_at TEXT;"
    "ALTER TABLE projects ADD COLUMN last_export_snapshot_json TEXT;",
    // 15 -> 16
    "ALTER TABLE projects ADD COLUMN convert_markdown_sources INTEGER DEFAULT 0;",
};

// Writes project `id`'s store as version `version` held it, with the seed rows of kVersion1.
void write_old_store(const ScopedHome& home, const std::string& id, int version) {
  Database db = raw(home.store_path(id));
  // This leaves schema_version empty; the number is inserted at the end, so the table ends up with
  // a single row whatever version is asked for.
  exec(db, kVersion1);
  // Version 1 runs no step, and version 5 runs kDeltas[0] to kDeltas[3]. With 15 steps in the
  // list, 16 is the highest version that can be built this way.
  for (int n = 1; n < version; ++n)
    exec(db, kDeltas[static_cast<std::size_t>(n - 1)]);
  // A failed ASSERT in a helper returns from the helper only. The calling test is marked as failed
  // but runs on.
  ASSERT_TRUE(db.execute("INSERT INTO schema_version (version) VALUES (?1)", version));
}

// Reads the number through a new raw connection, so it sees what was committed to the file and
// does not set off a migration by looking.
std::int64_t stored_version(const ScopedHome& home, const std::string& id) {
  Database db = raw(home.store_path(id));
  return scalar_int(db, "SELECT version FROM schema_version");
}

// --- opening -------------------------------------------------------------------------------------

TEST(OpenDatabase, FreshStoreHasTheSchemaAndConnectionSettings) {
  ScopedHome home;
  // The store is named by its id alone and its folder is derived from HOME, so the ScopedHome has
  // to exist before the first opening.
  auto db = open_database("p1");
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(home.store_path("p1")));
  EXPECT_EQ(names_of(*db, "table"), kTables);
  EXPECT_EQ(names_of(*db, "index"), kIndexes);
  // The primary key would allow several rows with different versions, so the count is checked as
  // well as the number.
  EXPECT_EQ(scalar_int(*db, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(scalar_int(*db, "SELECT version FROM schema_version"), 17);

  // WAL mode is recorded in the database file, but the three settings after it belong to the
  // connection. They have to be set at every opening, not just when the store is created.
  EXPECT_EQ(scalar_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(*db, "PRAGMA synchronous"), 1); // NORMAL
  EXPECT_EQ(scalar_int(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar_int(*db, "PRAGMA busy_timeout"), 5000);
  // A transaction left open would keep its lock on the store and make the caller's own BEGIN fail.
  EXPECT_FALSE(db->in_transaction());
}

TEST(OpenDatabase, ReopeningChangesNothing) {
  ScopedHome home;
  std::string before;
  {
    // The inner scope closes the first connection, so the second opening starts from the file
    // alone.
    auto db = open_database("p1");
    ASSERT_TRUE(db);
    before = schema_dump(*db);
  }
  auto again = open_database("p1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(schema_dump(*again), before);
  EXPECT_EQ(scalar_int(*again, "SELECT COUNT(*) FROM schema_version"), 1);
}

TEST(OpenDatabase, RefusesVersionsOutOfRangeAndLeavesThemAlone) {
  struct Case {
    int version;
    std::string error;
  };
  // The cases lie on both sides of the supported range: 0 is just below the lowest version, and 18
  // is just above 17. A negative number is treated like 0.
  for (const Case& c : {Case{0, "Database schema version is too old and needs migration"},
                        Case{-3, "Database schema version is too old and needs migration"},
                        Case{18, "Database schema version 18 is newer than supported 17"}}) {
    ScopedHome home;
    // The store is written as version 1 and renumbered afterwards. Passing 18 to write_old_store
    // would index past the end of kDeltas.
    write_old_store(home, "p", 1);
    {
      Database db = raw(home.store_path("p"));
      ASSERT_TRUE(db.execute("UPDATE schema_version SET version = ?1", c.version));
    }
    std::string before;
    {
      Database db = raw(home.store_path("p"));
      before = schema_dump(db);
    }
    auto db = open_database("p");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), c.error);
    Database check = raw(home.store_path("p"));
    // The dump shows that no table was added or altered, but it does not cover rows, so the
    // version number needs its own check.
    EXPECT_EQ(schema_dump(check), before);
    EXPECT_EQ(scalar_int(check, "SELECT version FROM schema_version"), c.version);
  }
}

TEST(OpenDatabase, EmptyVersionTableIsAnError) {
  ScopedHome home;
  {
    Database db = raw(home.store_path("p"));
    // The presence of schema_version is what marks a file as an existing store. With the table
    // there and no row in it, the opening reports the failed read and does not fill in a version.
    exec(db, "CREATE TABLE schema_version (version INTEGER PRIMARY KEY)");
  }
  auto db = open_database("p");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Failed to read schema version: Query returned no rows");
}

TEST(OpenDatabase, FileWithoutVersionTableGetsTheSchemaAndKeepsItsTables) {
  ScopedHome home;
  {
    Database db = raw(home.store_path("p"));
    // Only schema_version is missed here, so the file is treated as a new store although it holds
    // another table. The schema is added beside that table, and its row survives.
    exec(db, "CREATE TABLE notes (n TEXT); INSERT INTO notes VALUES ('kept');");
  }
  auto db = open_database("p");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar_text(*db, "SELECT n FROM notes"), "kept");
  EXPECT_EQ(scalar_int(*db, "SELECT version FROM schema_version"), 17);
}

TEST(OpenDatabase, InterruptedCreationLeavesNoHalfSchema) {
  ScopedHome home;
  // A view where a table is expected makes the creation fail part-way (a view cannot be indexed).
  {
    Database db = raw(home.store_path("p"));
    exec(db, "CREATE VIEW online_sources AS SELECT 1 AS project_id");
  }
  auto db = open_database("p");
  ASSERT_FALSE(db);
  // The error names the index and not the table, which shows that the creation got past the table
  // statement and stopped at the next one.
  EXPECT_THAT(db.error(), StartsWith("Failed to create online_sources index: "));
  Database check = raw(home.store_path("p"));
  // ElementsAre without arguments matches an empty list. Whatever tables the creation had made
  // before it failed must have been rolled back, or the next opening would meet a partial schema.
  EXPECT_THAT(names_of(check, "table"), ElementsAre());
  // Once the obstacle is gone the next opening creates the store whole.
  exec(check, "DROP VIEW online_sources");
  auto again = open_database("p");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(names_of(*again, "table"), kTables);
}

TEST(OpenDatabase, CorruptFileIsAnErrorAndIsNotTouched) {
  ScopedHome home;
  // SQLite takes a zero-length file for a new, empty database. The file therefore needs content,
  // and content that does not begin with the SQLite header, to be rejected.
  const std::string garbage(4096, 'x');
  // No opening has made the project's folder yet, so the test makes it before writing the file.
  std::filesystem::create_directories(home.project_dir("p"));
  ASSERT_TRUE(utils::write_file(home.store_path("p"), garbage));
  auto db = open_database("p");
  ASSERT_FALSE(db);
  // SQLite reads the file only when the first statement needs it, not when the handle is opened.
  // The bad content therefore comes to light at the switch to WAL mode, and the error carries that
  // prefix.
  EXPECT_EQ(db.error(), "Failed to enable WAL mode: file is not a database");
  // Comparing the bytes shows that the refused file was neither replaced nor given a fresh header.
  EXPECT_EQ(utils::read_file(home.store_path("p")).value_or(""), garbage);
}

// A disk with no room left, as the library meets it under a store in WAL mode: the store's
// shared-memory file cannot be grown (the system said ENOSPC). Every connection opened while it
// lives goes through it; everything else is the system's own file access.
class FullDisk {
public:
  FullDisk() {
    // A null name asks SQLite for its current default VFS, which is kept so that it can be called
    // from open() and put back later.
    base_ = sqlite3_vfs_find(nullptr);
    // Copying the whole structure keeps the system's functions for everything that is not replaced
    // below.
    vfs_ = *base_;
    vfs_.zName = "full-disk";
    vfs_.xOpen = &open;
    // After an I/O error SQLite asks the VFS for the system's error number. This answer is how
    // ENOSPC reaches the caller, since the result code alone says only that the I/O failed.
    vfs_.xGetLastError = [](sqlite3_vfs*, int, char*) { return ENOSPC; };
    // The 1 makes this VFS the default, so a connection that names no VFS goes through it,
    // including the one open_database makes.
    sqlite3_vfs_register(&vfs_, 1);
  }
  // SQLite keeps the address of vfs_, not a copy, so it has to be unregistered before the object
  // goes. Registering base_ again with 1 makes it the default once more.
  ~FullDisk() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  // A copy would have its own vfs_ at an address SQLite never registered, and its destructor would
  // still change the process-wide default.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

private:
  // Lets the system open the file and then swaps the file's method table for one whose
  // shared-memory call fails. Reads, writes and locks still go to the system's functions.
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    const int rc = base_->xOpen(base_, name, file, flags, out);
    // xShmMap is part of the method table only from version 2 on; in an older table the member
    // must not be touched. A file that failed to open is passed back unchanged.
    if (rc == SQLITE_OK && file->pMethods != nullptr && file->pMethods->iVersion >= 2) {
      // The system's table is constant and shared between files, so it is copied and not edited.
      // The copy is static because the file goes on using it after this function returns.
      methods_ = *file->pMethods;
      methods_.xShmMap = [](sqlite3_file*, int, int, int, void volatile**) {
        // This is an extended form of SQLITE_IOERR, whose standard text is "disk I/O error". Those
        // words appear in brackets in the message the test expects.
        return SQLITE_IOERR_SHMSIZE;
      };
      file->pMethods = &methods_;
    }
    return rc;
  }
  // The callbacks are plain C function pointers without access to the object, so the state they
  // need is static. That allows one FullDisk at a time.
  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  sqlite3_vfs vfs_{};
};

// The library's own per-file state, left by a connection that failed on the full disk, outlives
// the test's folder and would meet a later test's store that the system gives the same inode:
// the full disk is met in a child process of its own.
TEST(OpenDatabase, AFullDiskIsSaidToBeFull) {
  ScopedHome home;
  // This opening goes through the system's VFS. The child then meets a store already in WAL mode,
  // where the shared-memory file is needed at once.
  ASSERT_TRUE(open_database("p")); // the store exists, in WAL mode
  // The death test sees only the exit code and stderr of the child. The code carries the exact
  // comparison with the full message, while the pattern matches just its beginning and so avoids
  // the brackets, which are special in a regular expression. On a mismatch the printed text shows
  // what was said.
  EXPECT_EXIT(
      {
        FullDisk full;
        auto db = open_database("p");
        const std::string said = db ? "opened" : db.error();
        std::fprintf(stderr, "said: %s\n", said.c_str());
        std::_Exit(said == "Failed to enable WAL mode: the disk is full (disk I/O error)" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "said: Failed to enable WAL mode: the disk is full");
}

TEST(OpenDatabase, FolderErrorsComeBackAsText) {
  ScopedHome home;
  // A file where the project's folder should be.
  std::filesystem::create_directories(home.support_dir() / "projects");
  ASSERT_TRUE(utils::write_file(home.project_dir("p"), "not a folder"));
  auto db = open_database("p");
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error(), StartsWith("Failed to create project directory: "));

  // The id becomes part of a path, and this one would lead out of the projects folder. It is
  // refused with an error of its own, different from that of a folder that cannot be made.
  auto bad = open_database("../escape");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), StartsWith("Invalid project id"));

  ::unsetenv("HOME");
  // HOME has just been unset. This comes last in the test because without it no store path can be
  // worked out.
  EXPECT_EQ(open_database("p").error(), "HOME environment variable not set");
  // database_exists has no way to report an error, so an unknown home counts as no store.
  EXPECT_FALSE(database_exists("p"));
}

TEST(OpenDatabase, DatabaseExistsOpensNothing) {
  ScopedHome home;
  // Asking must leave no trace: neither the file nor its folder may appear, or a mere question
  // would make a project look as if it existed.
  EXPECT_FALSE(database_exists("p"));
  EXPECT_FALSE(std::filesystem::exists(home.store_path("p")));
  EXPECT_FALSE(std::filesystem::exists(home.project_dir("p")));
  ASSERT_TRUE(open_database("p"));
  EXPECT_TRUE(database_exists("p"));
}

TEST(OpenDatabase, DeletingAProjectCascadesToEveryTable) {
  ScopedHome home;
  auto db = open_database("p");
  ASSERT_TRUE(db);
  // The project rows come first because open_database turns foreign keys on and a child row
  // without its parent would be refused. The same setting makes the final DELETE cascade. Each of
  // the 13 child tables gets a row for P; a new table needs one too, or its count below would be
  // zero without proving anything.
  exec(*db, R"sql(
INSERT INTO projects (project_id, project_name, internal_folder_name, created_at, updated_at)
  VALUES ('P', 'n', 'f', 't', 't'), ('Q', 'n', 'f', 't', 't');
INSERT INTO file_metadata (project_id, file_path) VALUES ('P', 'a'), ('Q', 'a');
INSERT INTO authors VALUES ('P', 'a', 'n', NULL, NULL, 't');
INSERT INTO sections VALUES ('s', 'P', 'f', 'a', 0, 0, 1, 'h', 1, 1, 't');
INSERT INTO anonymization_rules VALUES ('P', 'r', 'x', 'y', 0, 't');
INSERT INTO redaction_map VALUES ('P', 'f', NULL, 'o', 'r', 'x', 0, 't');
INSERT INTO custom_labels VALUES ('P', 'k', 'v');
INSERT INTO combined_outputs VALUES ('P', 'files', 'f.md', 1, NULL, NULL);
INSERT INTO online_sources (id, project_id, url, normalized_url, created_at, updated_at)
  VALUES ('w', 'P', 'u', 'u', 't', 't');
INSERT INTO calibre_library_state VALUES ('P', NULL, NULL, NULL);
INSERT INTO calibre_books (project_id, library_fingerprint, book_id, title, authors, updated_at)
  VALUES ('P', 'l', 1, 't', 'a', 't');
INSERT INTO epub_library_state VALUES ('P', NULL, NULL, NULL);
INSERT INTO epub_books (project_id, library_fingerprint, epub_id, file_path, title, authors,
  last_scanned_at) VALUES ('P', 'l', 'e', 'f', 't', 'a', 't');
INSERT INTO epub_overrides VALUES ('P', 'u', 'f', 't');
DELETE FROM projects WHERE project_id = 'P';
)sql");
  for (const std::string& table : kTables) {
    // schema_version has no project_id column, and projects is the parent table from which the row
    // was deleted directly.
    if (table == "schema_version" || table == "projects")
      continue;
    // Makes sure that the table has a project_id column before the next query filters on it, so a
    // table without one is reported by name.
    auto count = db->query_row(
        "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = 'project_id'",
        [](const Statement& s) { return s.int64(0); }, table);
    ASSERT_EQ(count.value_or(0), 1) << table;
    // Table names come from the fixed list above; values are bound elsewhere.
    EXPECT_EQ(scalar_int(*db, "SELECT COUNT(*) FROM " + table + " WHERE project_id = 'P'"), 0)
        << table;
  }
  // Q has a file row with the same path as P's. Its survival shows that the deletion went by
  // project and did not empty the table.
  EXPECT_EQ(scalar_int(*db, "SELECT COUNT(*) FROM file_metadata WHERE project_id = 'Q'"), 1);
}

// --- migration -----------------------------------------------------------------------------------

class MigrateFrom : public ::testing::TestWithParam<int> {};

// Builds a store at the version given as parameter, opens it once, and compares the result with a
// fresh store and with the seed rows. Each run crosses every step from its version up to 17.
TEST_P(MigrateFrom, ReachesTheCurrentSchemaWithItsDataIntact) {
  ScopedHome home;
  write_old_store(home, "p", GetParam());
  auto db = open_database("p");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar_int(*db, "SELECT version FROM schema_version"), 17);
  EXPECT_EQ(scalar_int(*db, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_FALSE(db->in_transaction());

  // Same tables and columns as a fresh store; the two file_metadata indexes only fresh stores
  // have are the one known difference.
  ScopedHome fresh_home;
  // The fresh store gets a home of its own, so it cannot meet the migrated one. The connection db
  // is already open and keeps its file.
  auto fresh = open_database("f");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(names_of(*db, "table"), kTables);
  for (const std::string& table : kTables) {
    // The columns are compared as sets because ALTER TABLE can only append, so a migrated table
    // has them in another order than a fresh one.
    EXPECT_EQ(columns_of(*db, table), columns_of(*fresh, table)) << table;
  }
  std::vector<std::string> indexes = kIndexes;
  std::erase(indexes, "idx_file_metadata_path");
  std::erase(indexes, "idx_file_metadata_project");
  EXPECT_EQ(names_of(*db, "index"), indexes);

  auto project = read_project_row(*db, "P");
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->project_name, "Alpha");
  EXPECT_EQ(project->vellumark_status, "complete");
  // The value was seeded as last_kilnard_at. A store below version 11 has the column renamed by
  // the migration, and the value has to come along.
  EXPECT_EQ(project->last_processed_at, "2024-02-02T00:00:00+00:00");
  EXPECT_EQ(project->selected_paths_json, "[\"/docs\"]");
  EXPECT_EQ(project->project_source_type, "local");
  EXPECT_EQ(project->project_status, "default");
  EXPECT_EQ(project->project_root_type, "folder");
  // The step from 15 to 16 adds this column with default 0, so the 1 shows that the last step,
  // from 16 to 17, changed the existing row.
  EXPECT_EQ(project->convert_markdown_sources, 1);
  EXPECT_EQ(project->anonymization_enabled, 0);

  EXPECT_EQ(scalar_text(*db, "SELECT checksum FROM file_metadata"), "abc123");
  EXPECT_EQ(scalar_int(*db, "SELECT file_size FROM file_metadata"), 10);
  EXPECT_EQ(scalar_text(*db, "SELECT source_uri FROM file_metadata"), "/docs/a.txt");
  EXPECT_EQ(scalar_int(*db, "SELECT version_number FROM file_metadata"), 1);
  // Stores below version 6 have no identifiers, and the migration computes them; later stores
  // already hold these values from kDeltas. Both ways must end in the same identifiers, which ties
  // the computation to fixed values.
  EXPECT_EQ(scalar_text(*db, "SELECT file_id FROM file_metadata"),
            "918ffbd1-5fae-5b6d-9446-7c90d75c96ea");
  EXPECT_EQ(scalar_text(*db, "SELECT author_id FROM file_metadata"),
            "1d067d91-5332-5862-94d3-2f9f74c53184");
  EXPECT_EQ(scalar_text(*db, "SELECT name FROM authors WHERE project_id = 'P'"), "Unknown");
  // There is one author however the store began: the backfill adds the default author where it is
  // missing and does not add a second one.
  EXPECT_EQ(scalar_int(*db, "SELECT COUNT(*) FROM authors"), 1);
  EXPECT_EQ(scalar_text(*db, "SELECT label_value FROM custom_labels"), "blue");
  EXPECT_EQ(scalar_int(*db, "SELECT character_count FROM combined_outputs"), 100);
  // The row comes from the step 1 to 2 in kDeltas, so a store built at version 1 has no online
  // source to look for.
  if (GetParam() >= 2) {
    EXPECT_EQ(scalar_text(*db, "SELECT url FROM online_sources"), "https://a.example/");
  }
}

// Range leaves out its end, so this runs versions 1 to 16. When the supported version rises, the
// end goes up with it and kDeltas needs one more step.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, MigrateFrom, ::testing::Range(1, 17));

TEST(Migration, Version5BackfillsOnlyRowsWithoutFileId) {
  ScopedHome home;
  write_old_store(home, "p", 5);
  {
    Database db = raw(home.store_path("p"));
    // Adds a column of the next step ahead of time, so the row '/b' can already hold a file_id
    // when the backfill runs. It also means that the step's own ALTER meets an existing column and
    // has to carry on.
    exec(db,
         "ALTER TABLE file_metadata ADD COLUMN file_id TEXT;"
         "INSERT INTO file_metadata (project_id, file_path, file_id) VALUES ('P', '/b', 'abc');");
  }
  auto db = open_database("p");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar_text(*db, "SELECT file_id FROM file_metadata WHERE file_path = '/docs/a.txt'"),
            "918ffbd1-5fae-5b6d-9446-7c90d75c96ea");
  EXPECT_EQ(scalar_text(*db, "SELECT author_id FROM file_metadata WHERE file_path = '/docs/a.txt'"),
            "1d067d91-5332-5862-94d3-2f9f74c53184");
  EXPECT_EQ(scalar_text(*db, "SELECT file_id FROM file_metadata WHERE file_path = '/b'"), "abc");
  // The backfill chooses rows by their missing file_id, so '/b' is passed over as a whole and its
  // author stays NULL.
  EXPECT_EQ(scalar_text(*db, "SELECT author_id FROM file_metadata WHERE file_path = '/b'"),
            std::nullopt);
  EXPECT_EQ(scalar_int(*db, "SELECT COUNT(*) FROM authors"), 1);
  EXPECT_EQ(scalar_text(*db, "SELECT author_id || '|' || name FROM authors WHERE project_id = 'P'"),
            "1d067d91-5332-5862-94d3-2f9f74c53184|Unknown");
}

TEST(Migration, IgnoredAlterOfAnExistingColumnGoesOn) {
  ScopedHome home;
  write_old_store(home, "p", 3);
  {
    Database db = raw(home.store_path("p"));
    // Runs the step 3 to 4 without raising the version. The store then says 3 but has the column
    // of version 4, and the repeated ALTER is ignored.
    exec(db, kDeltas[2]); // og_author already there
  }
  auto db = open_database("p");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar_int(*db, "SELECT version FROM schema_version"), 17);
}

TEST(Migration, Version16RowsHoldingZeroEndWithOne) {
  ScopedHome home;
  write_old_store(home, "p", 16);
  {
    Database db = raw(home.store_path("p"));
    // P holds 0 and Q holds NULL, and both must end as 1. An update that looked only for zeros
    // would leave Q behind, because NULL does not equal 0.
    exec(db, "INSERT INTO projects (project_id, project_name, internal_folder_name, created_at, "
             "updated_at, convert_markdown_sources) VALUES ('Q', 'n', 'f', 't', 't', NULL);"
             "UPDATE projects SET convert_markdown_sources = 0 WHERE project_id = 'P';");
  }
  auto db = open_database("p");
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar_int(*db, "SELECT COUNT(*) FROM projects WHERE convert_markdown_sources = 1"), 2);
}

// A step and its version bump are one transaction: whatever stops a step part-way leaves the
// store exactly at the last completed version, and a later opening migrates it.
TEST(Migration, StoreThatFailedHalfWayIsLeftWholeAndMigratesLater) {
  ScopedHome home;
  write_old_store(home, "p", 8);
  {
    Database db = raw(home.store_path("p"));
    // The trigger lets the step's ALTER succeed and refuses only the bump to 9. ABORT undoes just
    // the statement that raised it, so the column disappears only if the migration rolls back its
    // own transaction.
    exec(db, "CREATE TRIGGER refuse_bump BEFORE UPDATE ON schema_version WHEN NEW.version = 9 "
             "BEGIN SELECT RAISE(ABORT, 'bump refused'); END;");
  }
  auto failed = open_database("p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to bump schema version to 9: bump refused");
  {
    Database db = raw(home.store_path("p"));
    EXPECT_EQ(scalar_int(db, "SELECT version FROM schema_version"), 8);
    // The step's ALTER went with the failed bump.
    EXPECT_FALSE(columns_of(db, "file_metadata").contains("source_uri TEXT 0"));
    exec(db, "DROP TRIGGER refuse_bump");
  }
  auto db = open_database("p");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar_int(*db, "SELECT version FROM schema_version"), 17);
  // The column is filled from file_path, so the value shows that the second opening ran the whole
  // step again and not only the bump.
  EXPECT_EQ(scalar_text(*db, "SELECT source_uri FROM file_metadata"), "/docs/a.txt");
}

TEST(Migration, FailedStepKeepsNoneOfItsEarlierChanges) {
  ScopedHome home;
  write_old_store(home, "p", 11);
  {
    Database db = raw(home.store_path("p"));
    // The step from 11 to 12 adds project_source_type, project_root_path and project_status in
    // that order. With the last one already present, the first two succeed before the step fails,
    // which leaves something to roll back.
    exec(db, "ALTER TABLE projects ADD COLUMN project_status TEXT");
  }
  auto failed = open_database("p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to add project_status column: duplicate column name: project_status");
  Database db = raw(home.store_path("p"));
  EXPECT_EQ(scalar_int(db, "SELECT version FROM schema_version"), 11);
  const auto columns = columns_of(db, "projects");
  // The trailing 1 and 0 are the notnull flags as columns_of writes them. The strings must match
  // that form exactly, or these checks would pass whatever the table holds.
  EXPECT_FALSE(columns.contains("project_source_type TEXT 1"));
  EXPECT_FALSE(columns.contains("project_root_path TEXT 0"));
}

TEST(Migration, ReportedAlterOfAnExistingColumnStopsAtThatVersion) {
  ScopedHome home;
  write_old_store(home, "p", 8);
  {
    Database db = raw(home.store_path("p"));
    // Unlike og_author in the step 3 to 4, an existing source_uri is reported as an error. The
    // difference matters because this step also fills the column, and the store has to stay at 8.
    exec(db, "ALTER TABLE file_metadata ADD COLUMN source_uri TEXT");
  }
  auto db = open_database("p");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Failed to add source_uri column: duplicate column name: source_uri");
  EXPECT_EQ(stored_version(home, "p"), 8);
}

TEST(Migration, LockedStoreIsAnErrorAndStaysAsItWas) {
  ScopedHome home;
  write_old_store(home, "p", 16);
  Database holder = raw(home.store_path("p"));
  // An immediate transaction takes the write lock at once, so the store is locked before
  // open_database tries to migrate it.
  auto tx = holder.transaction(TransactionKind::immediate);
  ASSERT_TRUE(tx);
  // Gives the holder a change of its own, so the test can also see that the failed opening did not
  // disturb it.
  ASSERT_TRUE(holder.execute("UPDATE projects SET project_name = ?1", "Held"));

  // With the timeout of 5000 ms that open_database sets, this call takes about five seconds before
  // it gives up.
  auto db = open_database("p"); // waits for the busy timeout
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Failed to start migration transaction: database is locked");

  // The commit releases the lock. The version is then still 16, and the opening at the end of the
  // test can migrate the store.
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(scalar_int(holder, "SELECT version FROM schema_version"), 16);
  EXPECT_EQ(scalar_text(holder, "SELECT project_name FROM projects"), "Held");
  auto later = open_database("p");
  ASSERT_TRUE(later) << later.error();
}

TEST(Migration, ConcurrentFirstOpeningsAllSucceed) {
  // With 0 the threads race to create the store, and with 1 they race through every migration
  // step. A thread that loses the race must find the work done and not repeat it.
  for (int start : {0, 1}) { // 0: no store yet
    SCOPED_TRACE(start);
    ScopedHome home;
    if (start > 0)
      write_old_store(home, "p", start);
    // Each thread writes only to its own element and the vector keeps its size, so no lock is
    // needed.
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&errors, i] {
        auto db = open_database("p");
        if (!db)
          errors[i] = db.error();
      });
    }
    // The threads are joined before the errors are read and before ScopedHome is destroyed at the
    // end of the round. The checks themselves stay on the main thread.
    for (auto& t : threads)
      t.join();
    for (const auto& e : errors)
      EXPECT_EQ(e, "");
    EXPECT_EQ(stored_version(home, "p"), 17);
  }
}

} // namespace
} // namespace vellumark::store
