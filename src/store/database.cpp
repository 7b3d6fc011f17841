/*
 * Opens one SQLite store per project, brings its schema to the current version and reads its rows
 * into plain structs. open_database makes the project's folder, opens the file through
 * open_connection and passes it to init_schema, which either creates the whole schema or walks an
 * older store up one version at a time. Statement wraps a compiled query and refuses a column
 * whose stored type is not the one asked for, while Transaction rolls back unless commit
 * succeeded. Failures travel as std::expected values, so a result has to be tested before it is
 * used. A Database must outlive the Transactions taken from it.
 */
#include "store/database.hpp"

#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

namespace vellumark::utils {

namespace fs = std::filesystem;

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalises the statement held so far before taking over the other one. Without the self-check, a
// self-assignment would finalise the statement and then keep the dead pointer.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// A moved-from object holds a null pointer here, which sqlite3_finalize accepts as a no-op.
Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// The text belongs to the connection, not to this statement, and describes its most recent call.
// Read it straight after a failure, before another call on the same connection replaces it.
std::string Statement::error() const {
  return sqlite3_errmsg(db_);
}

// Builds the prefix used in the read errors: index 2 of a query whose third column is author_id
// gives "column 2 (author_id)". SQLite may return no name, for instance when memory runs out, and
// then "?" stands in.
std::string Statement::column_label(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return fmt::format("column {} ({})", col, name ? name : "?");
}

// Rewinds the statement, checks the number of values and binds them in order. A statement that has
// been stepped and not reset refuses new bindings, so the reset has to come first; clearing keeps
// values of an earlier use from lingering.
std::expected<void, std::string> Statement::bind_values(std::span<const SqlValue> values) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // This is the highest parameter number, not the number of places where parameters appear. A
  // query that uses ?1 twice and nothing else takes one value.
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != values.size()) {
    return std::unexpected(fmt::format(
        "wrong number of parameters: {} given, the statement takes {}", values.size(), expected));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, the span from 0: values[0] goes to ?1.
    const int index = static_cast<int>(i) + 1;
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(stmt_, index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt_, index, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt_, index, v);
          } else {
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string
            // may go away before the statement is stepped. The length is passed explicitly because
            // a view need not end in a NUL.
            return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          }
        },
        values[i]);
    if (rc != SQLITE_OK)
      return std::unexpected(error());
  }
  return {};
}

// True means a row is ready to be read, false that the statement has finished. The column readers
// are meaningful only after true, and the row they see is gone after the next step or reset.
std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return std::unexpected(error());
}

// Steps to the end and drops any rows on the way, then returns the number of rows changed. The
// count comes from the connection and is set by INSERT, UPDATE and DELETE, so after another kind
// of statement it still shows the last of those.
std::expected<std::int64_t, std::string> Statement::run() {
  while (true) {
    auto r = step();
    if (!r)
      return std::unexpected(r.error());
    if (!*r)
      break;
  }
  return sqlite3_changes64(db_);
}

// Rewinds the statement but leaves its bound values in place; bind_values is what clears them. The
// return code repeats the failure of the last step, which step has already reported, so it is not
// looked at.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// The layers above build on this: NULL comes back as an empty optional, text as a string, and
// other storage types as an error. SQLite would otherwise convert silently, so an integer 12 in a
// text column is reported rather than returned as "12".
std::expected<std::optional<std::string>, std::string> Statement::optional_text(int col) const {
  // SQLite leaves the result of a column read undefined for an index out of range, so the index is
  // checked before the type is asked for.
  if (col < 0 || col >= column_count()) {
    return std::unexpected(fmt::format("column index {} out of range", col));
  }
  // The type has to be read before the value, since a converting read can change what
  // sqlite3_column_type reports.
  switch (sqlite3_column_type(stmt_, col)) {
  case SQLITE_NULL:
    return std::nullopt;
  case SQLITE_TEXT:
    break;
  case SQLITE_INTEGER:
    return std::unexpected(column_label(col) + " holds an integer, expected text");
  case SQLITE_FLOAT:
    return std::unexpected(column_label(col) + " holds a real, expected text");
  default:
    return std::unexpected(column_label(col) + " holds a blob, expected text");
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is asked for after the text pointer, so it describes the UTF-8 form just
  // fetched. Using the count instead of stopping at a NUL keeps text with embedded NULs whole.
  std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  // SQLite stores text without checking its encoding, so a badly encoded value can be found here
  // even though the column type is TEXT.
  if (!is_valid_utf8(value))
    return std::unexpected(column_label(col) + " is not valid UTF-8");
  return value;
}

// The strict form of optional_text: a NULL becomes an error naming the column. Use it for columns
// whose schema says NOT NULL and optional_text for the others.
std::expected<std::string, std::string> Statement::text(int col) const {
  auto v = optional_text(col);
  if (!v)
    return std::unexpected(v.error());
  if (!*v)
    return std::unexpected(column_label(col) + " is NULL, expected text");
  return std::move(**v);
}

// Same contract as optional_text, for integers. Nothing is converted: the text '12' and the real
// 12.0 are both refused if they are stored as such.
std::expected<std::optional<std::int64_t>, std::string> Statement::optional_int64(int col) const {
  if (col < 0 || col >= column_count()) {
    return std::unexpected(fmt::format("column index {} out of range", col));
  }
  switch (sqlite3_column_type(stmt_, col)) {
  case SQLITE_NULL:
    return std::nullopt;
  case SQLITE_INTEGER:
    return sqlite3_column_int64(stmt_, col);
  case SQLITE_TEXT:
    return std::unexpected(column_label(col) + " holds text, expected an integer");
  case SQLITE_FLOAT:
    return std::unexpected(column_label(col) + " holds a real, expected an integer");
  default:
    return std::unexpected(column_label(col) + " holds a blob, expected an integer");
  }
}

// The strict form of optional_int64, for columns where NULL would mean a damaged row.
std::expected<std::int64_t, std::string> Statement::int64(int col) const {
  auto v = optional_int64(col);
  if (!v)
    return std::unexpected(v.error());
  if (!*v)
    return std::unexpected(column_label(col) + " is NULL, expected an integer");
  return **v;
}

// Reads the full 64-bit value first and narrows it only after the range check, so a large value is
// reported instead of wrapped. 2147483647 passes, 2147483648 is an error.
std::expected<std::optional<std::int32_t>, std::string> Statement::optional_int32(int col) const {
  auto v = optional_int64(col);
  if (!v)
    return std::unexpected(v.error());
  if (!*v)
    return std::nullopt;
  if (**v < std::numeric_limits<std::int32_t>::min() ||
      **v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        fmt::format("{} value {} does not fit a 32-bit integer", column_label(col), **v));
  }
  return static_cast<std::int32_t>(**v);
}

// Adds the NULL check to optional_int32, so both the range error and the type error of the lower
// layers pass through unchanged.
std::expected<std::int32_t, std::string> Statement::int32(int col) const {
  auto v = optional_int32(col);
  if (!v)
    return std::unexpected(v.error());
  if (!*v)
    return std::unexpected(column_label(col) + " is NULL, expected an integer");
  return **v;
}

// --- Database and Transaction ----------------------------------------------------------------

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from container is valid but its content is unspecified. Clearing it makes sure the
  // source keeps no statements that belong to the connection it just gave away.
  other.cache_.clear();
}

// Closes the connection held so far, with its cached statements, before taking over the other. A
// Transaction that points at either object does not follow the move, so do not move a Database
// while one is open.
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

// close_v2 defers the close until every statement is finalised, so a statement that outlives
// its connection object cannot touch freed memory.
void Database::close() {
  // Destroying the cached statements finalises them. Done first, it lets the close take effect at
  // once unless a statement outside the cache is still alive.
  cache_.clear();
  sqlite3_close_v2(db_);
  // Cleared so that a second close, such as the destructor's after an explicit one, passes a null
  // pointer, which SQLite ignores.
  db_ = nullptr;
}

Database::~Database() {
  close();
}

// Giving the handle back rewinds the statement and leaves it compiled in the cache. A statement
// left halfway through its rows would keep its read open and could hold up other work on the
// store.
CachedStatement::~CachedStatement() {
  if (stmt_ != nullptr)
    stmt_->reset();
}

// Looks the SQL up by its exact text, so a difference in spacing alone gives a second entry. Calls
// with the same text return handles to one Statement, which has one cursor and one set of
// bindings: finish with one handle before asking for the next.
std::expected<CachedStatement, std::string> Database::prepare_cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end())
    return CachedStatement(&it->second);
  auto stmt = prepare(sql);
  if (!stmt)
    return std::unexpected(stmt.error());
  // The key is an owned copy because the caller's view may not live as long as the cache.
  auto it = cache_.emplace(std::string(sql), std::move(*stmt)).first;
  return CachedStatement(&it->second);
}

// Works on a closed or moved-from Database as well, where there is no connection to ask.
std::string Database::error_message() const {
  return db_ ? sqlite3_errmsg(db_) : "no connection";
}

// SQLite switches autocommit off at BEGIN and on again when the transaction ends, including when
// an error makes SQLite roll back by itself. Asking the connection is therefore more reliable than
// keeping a flag.
bool Database::in_transaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

// Compiles the first statement in the text; what follows it is not compiled. Text with several
// statements belongs in execute_batch.
std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_message());
  }
  // Blank text or a lone comment compiles without error but yields no statement. Turning that into
  // an error keeps a null pointer out of Statement.
  if (stmt == nullptr)
    return std::unexpected(std::string("empty statement"));
  return Statement(db_, stmt);
}

// Runs the statements in the text one after another and stops at the first that fails. Those
// before it stay in effect unless the caller has opened a transaction around the call.
std::expected<void, std::string> Database::execute_batch(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view does not promise, hence the copy.
  const std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases SQLite's buffer. It can be missing even
    // on failure, and then the connection's own text is used.
    std::string message = err ? err : error_message();
    sqlite3_free(err);
    return std::unexpected(message);
  }
  return {};
}

// An immediate transaction takes the write lock at BEGIN, so waiting for another writer happens
// here and not halfway through the work. A deferred one takes its locks at the first read or
// write. The result points back at this Database, which must stay where it is until the
// Transaction is gone.
std::expected<Transaction, std::string> Database::transaction(TransactionKind kind) {
  auto r = execute_batch(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r)
    return std::unexpected(r.error());
  return Transaction(this);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Rolls back on any path that leaves without a successful commit, such as the early error returns
// in migrate. After commit or a move db_ is null and nothing happens.
Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; only roll back an open one, and
  // let a failing rollback go (closing the connection discards the changes anyway).
  if (db_ && db_->in_transaction())
    (void)db_->execute_batch("ROLLBACK");
}

// Clears db_ only once COMMIT has succeeded, which is what disarms the destructor. A second call
// finds the null pointer and returns an error without touching the store.
std::expected<void, std::string> Transaction::commit() {
  if (db_ == nullptr)
    return std::unexpected(std::string("transaction already finished"));
  auto r = db_->execute_batch("COMMIT");
  if (!r)
    return r; // still open: the destructor rolls it back
  db_ = nullptr;
  return {};
}

// --- Opening ---------------------------------------------------------------------------------

std::expected<Database, std::string> open_connection(const fs::path& file) {
  // Opens or creates the file and applies the settings that belong to the connection. The schema
  // is left alone; open_database sees to that afterwards.
  std::error_code ec;
  // With URI names accepted, a relative name starting with "file:" would be read as a URI.
  const fs::path absolute = fs::absolute(file, ec);
  const std::string name = ec ? file.string() : absolute.string();
  // c_str() would end at the NUL and SQLite would open a file under the shortened name, so such a
  // path is refused.
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Failed to open database: path contains a NUL byte"));
  }
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's per-connection lock, so one connection must not be used by two
  // threads at the same time. Separate threads can each open their own.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the error text and
    // still has to be closed. The handle is null only when it could not be allocated, and then the
    // text comes from the code alone.
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return std::unexpected("Failed to open database: " + message);
  }
  // From here the Database owns the handle, so the error returns below close it. raw stays valid
  // for the calls in this function but must not be closed separately.
  Database db(raw);
  // A locked store is retried for up to 5000 ms before a statement fails as busy. Transactions
  // begun with the write lock rely on this to queue behind one another.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK ||
      sqlite3_extended_result_codes(raw, 1) != SQLITE_OK) {
    return std::unexpected("Failed to open database: " + db.error_message());
  }
  // Switching a new file to WAL needs a moment of exclusive access and does not wait on the busy
  // handler, so two first openings of the same store would fail at once instead of waiting
  // like every other locked operation does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  // The time is checked after an attempt, so the switch is tried at least once. A store already in
  // WAL mode normally leaves the loop on the first pass.
  while (true) {
    auto wal =
        db.query_row("PRAGMA journal_mode=WAL", [](const Statement& s) { return s.text(0); });
    if (wal)
      break;
    // Extended codes keep the basic code in the low byte, so the mask catches the variants too:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
    const bool busy = (sqlite3_extended_errcode(raw) & 0xff) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("Failed to enable WAL mode: " + wal.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // In WAL mode this setting syncs mainly at checkpoints instead of at each commit. A power
  // failure can lose the latest commits but leaves the store consistent.
  if (auto r = db.execute_batch("PRAGMA synchronous=NORMAL"); !r) {
    return std::unexpected("Failed to set synchronous mode: " + r.error());
  }
  if (auto r = db.execute_batch("PRAGMA foreign_keys=ON"); !r) {
    return std::unexpected("Failed to enable foreign keys: " + r.error());
  }
  return db;
}

namespace {

using StepResult = std::expected<void, std::string>;

// Puts the caller's text in front of SQLite's message, so the text passed as failure should end in
// ": ".
StepResult run(Database& db, std::string_view sql, std::string_view failure) {
  if (auto r = db.execute_batch(sql); !r)
    return std::unexpected(fmt::format("{}{}", failure, r.error()));
  return {};
}

// An ALTER whose failure the step drops (the column typically exists already). A failure that
// ended the surrounding transaction cannot be dropped: the step's remaining work would then run
// outside it.
StepResult alter_ignored(Database& db, std::string_view sql) {
  // A failure such as a duplicate column undoes just that statement and leaves the transaction
  // open, so it is dropped. Callers must already be inside a transaction; without one, any failure
  // counts as fatal here.
  if (auto r = db.execute_batch(sql); !r && !db.in_transaction())
    return std::unexpected(r.error());
  return {};
}

// The current shape, used for new stores. Existing stores never run this text, so a column added
// here also needs a new step in kSteps.
constexpr std::string_view kCreateProjects = R"sql(CREATE TABLE IF NOT EXISTS projects (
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
))sql";

// One row per path within a project, removed together with the project. file_id and author_id may
// be NULL in the schema; the 5-to-6 step fills them for rows that have no file_id.
constexpr std::string_view kCreateFileMetadata = R"sql(CREATE TABLE IF NOT EXISTS file_metadata (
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
))sql";

// Used for new stores and by the 5-to-6 step. Changing it would change what that old step creates,
// so a later column calls for a separate old form, as with sections below.
constexpr std::string_view kCreateAuthors = R"sql(CREATE TABLE IF NOT EXISTS authors (
  project_id TEXT NOT NULL,
  author_id TEXT NOT NULL,
  name TEXT NOT NULL,
  email TEXT,
  organization TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, author_id),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql";

// The current form for new stores. file_version may be NULL because rows written before the 6-to-7
// step have no value for it.
constexpr std::string_view kCreateSections = R"sql(CREATE TABLE IF NOT EXISTS sections (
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
))sql";

// The form the 5-to-6 step creates; 6-to-7 adds file_version.
constexpr std::string_view kCreateSectionsV6 = R"sql(CREATE TABLE IF NOT EXISTS sections (
  section_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  author_id TEXT NOT NULL,
  section_index INTEGER NOT NULL,
  char_start INTEGER NOT NULL,
  char_end INTEGER NOT NULL,
  section_hash TEXT NOT NULL,
  token_estimate INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql";

// Both section indexes lead with project_id, so they serve lookups limited to one project. They
// use no column added after version 6, which lets the 5-to-6 step and a new store share them.
constexpr std::string_view kCreateSectionsFileIndex =
    "CREATE INDEX IF NOT EXISTS idx_sections_project_file ON sections(project_id, file_id)";
constexpr std::string_view kCreateSectionsSectionIndex =
    "CREATE INDEX IF NOT EXISTS idx_sections_project_section ON sections(project_id, section_id)";

// Shared by new stores and the 6-to-7 step. Rule ids need to be unique only within their project.
constexpr std::string_view kCreateAnonymizationRules =
    R"sql(CREATE TABLE IF NOT EXISTS anonymization_rules (
  project_id TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  pattern TEXT NOT NULL,
  replacement_token TEXT NOT NULL,
  reversible INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, rule_id),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql";

// There is no primary key, so the same original value can be recorded repeatedly, once for each
// place it occurs. section_id may be NULL while file_id may not.
constexpr std::string_view kCreateRedactionMap = R"sql(CREATE TABLE IF NOT EXISTS redaction_map (
  project_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  section_id TEXT,
  original_value TEXT NOT NULL,
  replacement_value TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  offset INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql";

constexpr std::string_view kCreateRedactionFileIndex =
    "CREATE INDEX IF NOT EXISTS idx_redaction_map_project_file ON redaction_map(project_id, "
    "file_id)";
constexpr std::string_view kCreateRedactionSectionIndex =
    "CREATE INDEX IF NOT EXISTS idx_redaction_map_project_section ON redaction_map(project_id, "
    "section_id)";
// Needs file_metadata.file_id, which older stores gain in the 5-to-6 step. The 6-to-7 step can
// therefore create it, but no earlier step could.
constexpr std::string_view kCreateFileMetadataFileIdIndex =
    "CREATE INDEX IF NOT EXISTS idx_file_metadata_project_file_id ON file_metadata(project_id, "
    "file_id)";

// The key allows one value per label_key in a project, so writing a key again has to replace or
// update the row.
constexpr std::string_view kCreateCustomLabels = R"sql(CREATE TABLE IF NOT EXISTS custom_labels (
  project_id TEXT NOT NULL,
  label_key TEXT NOT NULL,
  label_value TEXT NOT NULL,
  PRIMARY KEY (project_id, label_key),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql";

// part_number and total_parts may be NULL, and the key does not include them: two parts of one
// category need different filenames.
constexpr std::string_view kCreateCombinedOutputs =
    R"sql(CREATE TABLE IF NOT EXISTS combined_outputs (
  project_id TEXT NOT NULL,
  category TEXT NOT NULL,
  filename TEXT NOT NULL,
  character_count INTEGER NOT NULL,
  part_number INTEGER,
  total_parts INTEGER,
  PRIMARY KEY (project_id, category, filename),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql";

// Serves both as the 1-to-2 step and as part of creating a new store. IF NOT EXISTS makes it
// harmless to run where some of the tables are already there.
StepResult create_knowledge_tables(Database& db) {
  // The UNIQUE clause rejects a second row with the same normalized_url in one project; the same
  // address may still appear in other projects. Its implied index starts with project_id.
  if (auto r = run(db, R"sql(CREATE TABLE IF NOT EXISTS online_sources (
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
                   "Failed to create online_sources table: ");
      !r) {
    return r;
  }
  if (auto r = run(db,
                   "CREATE INDEX IF NOT EXISTS idx_online_sources_project ON "
                   "online_sources(project_id)",
                   "Failed to create online_sources index: ");
      !r) {
    return r;
  }
  if (auto r = run(db, R"sql(CREATE TABLE IF NOT EXISTS calibre_library_state (
  project_id TEXT PRIMARY KEY,
  library_path TEXT,
  library_fingerprint TEXT,
  last_scanned_at TEXT,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
                   "Failed to create calibre_library_state table: ");
      !r) {
    return r;
  }
  // Books are keyed by library_fingerprint as well, so the same book_id from two libraries can
  // exist side by side in one project.
  if (auto r = run(db, R"sql(CREATE TABLE IF NOT EXISTS calibre_books (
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
                   "Failed to create calibre_books table: ");
      !r) {
    return r;
  }
  return run(db,
             "CREATE INDEX IF NOT EXISTS idx_calibre_books_project ON calibre_books(project_id)",
             "Failed to create calibre_books index: ");
}

// Reached in two ways: through create_epub_tables, and directly as the 4-to-5 step. A store that
// took the 2-to-3 step here already has the table by then, and the repeat changes nothing.
StepResult create_epub_override_tables(Database& db) {
  if (auto r = run(db, R"sql(CREATE TABLE IF NOT EXISTS epub_overrides (
  project_id TEXT NOT NULL,
  epub_uri TEXT NOT NULL,
  override_file_path TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, epub_uri),
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
                   "Failed to create epub_overrides table: ");
      !r) {
    return r;
  }
  return run(db,
             "CREATE INDEX IF NOT EXISTS idx_epub_overrides_project ON epub_overrides(project_id)",
             "Failed to create epub_overrides index: ");
}

// Serves as the 2-to-3 step and for new stores, and ends by creating the override table so that
// both end up with it.
StepResult create_epub_tables(Database& db) {
  if (auto r = run(db, R"sql(CREATE TABLE IF NOT EXISTS epub_library_state (
  project_id TEXT PRIMARY KEY,
  library_path TEXT,
  library_fingerprint TEXT,
  last_scanned_at TEXT,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql",
                   "Failed to create epub_library_state table: ");
      !r) {
    return r;
  }
  if (auto r = run(db, R"sql(CREATE TABLE IF NOT EXISTS epub_books (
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
                   "Failed to create epub_books table: ");
      !r) {
    return r;
  }
  if (auto r =
          run(db, "CREATE INDEX IF NOT EXISTS idx_epub_books_project ON epub_books(project_id)",
              "Failed to create epub_books index: ");
      !r) {
    return r;
  }
  return create_epub_override_tables(db);
}

// create_knowledge_tables already includes og_author, so for a store that took the 1-to-2 step
// with this code the ALTER fails as a duplicate column and is dropped. It does its work on stores
// whose online_sources was made without the column.
StepResult migrate_v3_to_v4(Database& db) {
  return alter_ignored(db, "ALTER TABLE online_sources ADD COLUMN og_author TEXT");
}

// Collects the first column of every row as text. Rows that cannot be read are skipped, and a
// failing step ends the collection with what was gathered.
std::expected<std::vector<std::string>, RowsError> collect_texts(Database& db, std::string_view sql,
                                                                 std::span<const SqlValue> params) {
  // The rows are gathered into memory and the statement is finalised on return, so a caller may
  // update the table it has just read from.
  auto stmt = db.prepare(sql);
  if (!stmt)
    return std::unexpected(RowsError{RowsError::Stage::prepare, stmt.error()});
  if (auto b = stmt->bind_values(params); !b) {
    return std::unexpected(RowsError{RowsError::Stage::query, b.error()});
  }
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row)
      break;
    if (auto v = stmt->text(0))
      out.push_back(std::move(*v));
  }
  return out;
}

// Chooses the prefix by the stage that failed. The collector reports just two stages, prepare and
// query, so two texts are enough.
std::string collector_error(const RowsError& e, std::string_view prepare_text,
                            std::string_view query_text) {
  return fmt::format("{}{}", e.stage == RowsError::Stage::prepare ? prepare_text : query_text,
                     e.message);
}

// Adds file and author ids and fills them in for existing rows. The columns and the authors table
// must exist before the loop below writes to them, so the order of the calls matters.
StepResult migrate_v5_to_v6(Database& db) {
  if (auto r = alter_ignored(db, "ALTER TABLE file_metadata ADD COLUMN file_id TEXT"); !r)
    return r;
  if (auto r = alter_ignored(db, "ALTER TABLE file_metadata ADD COLUMN author_id TEXT"); !r) {
    return r;
  }
  if (auto r = run(db, kCreateAuthors, "Failed to create authors table: "); !r)
    return r;
  if (auto r = run(db, kCreateSectionsV6, "Failed to create sections table: "); !r)
    return r;
  if (auto r = run(db, kCreateSectionsFileIndex, "Failed to create sections project_file index: ");
      !r) {
    return r;
  }
  if (auto r =
          run(db, kCreateSectionsSectionIndex, "Failed to create sections project_section index: ");
      !r) {
    return r;
  }

  auto projects = collect_texts(db, "SELECT project_id FROM projects", {});
  if (!projects) {
    return std::unexpected(collector_error(
        projects.error(), "Failed to prepare projects query: ", "Failed to query projects: "));
  }
  // Taken once, so the authors inserted by this step share one creation time.
  const std::string created_at = now_rfc3339();
  for (const std::string& project_id : *projects) {
    const std::string author_id = default_author_id(project_id);
    // OR IGNORE keeps an author row that already exists under this id, with its name and date,
    // instead of failing on the primary key.
    auto inserted = db.execute("INSERT OR IGNORE INTO authors (project_id, author_id, name, email, "
                               "organization, created_at) VALUES (?1, ?2, ?3, NULL, NULL, ?4)",
                               project_id, author_id, "Unknown", created_at);
    if (!inserted)
      return std::unexpected("Failed to insert default author: " + inserted.error());

    const SqlValue params[] = {std::string_view(project_id)};
    // Rows that already have a file_id are left out, so their file_id and author_id stay as they
    // are.
    auto files = collect_texts(db,
                               "SELECT file_path FROM file_metadata WHERE project_id = ?1 AND "
                               "(file_id IS NULL OR file_id = '')",
                               params);
    if (!files) {
      return std::unexpected(collector_error(
          files.error(),
          "Failed to prepare file_metadata query: ", "Failed to query file_metadata: "));
    }
    for (const std::string& file_path : *files) {
      // The id and the author are written together, and the project and path form the primary key,
      // so each update touches one row.
      auto updated =
          db.execute("UPDATE file_metadata SET file_id = ?1, author_id = ?2 WHERE "
                     "project_id = ?3 AND file_path = ?4",
                     compute_file_id(project_id, file_path), author_id, project_id, file_path);
      if (!updated) {
        return std::unexpected("Failed to update file_metadata file_id/author_id: " +
                               updated.error());
      }
    }
  }
  return {};
}

// The added columns may exist already and are therefore tolerated, while a failure to create a
// table or an index stops the step. The file_id index comes from the same constant that new stores
// use.
StepResult migrate_v6_to_v7(Database& db) {
  for (std::string_view sql : {
           "ALTER TABLE projects ADD COLUMN anonymization_enabled INTEGER DEFAULT 0",
           "ALTER TABLE file_metadata ADD COLUMN version_number INTEGER DEFAULT 1",
           "ALTER TABLE file_metadata ADD COLUMN previous_checksum TEXT",
           "ALTER TABLE file_metadata ADD COLUMN version_timestamp TEXT",
           "ALTER TABLE sections ADD COLUMN file_version INTEGER",
       }) {
    if (auto r = alter_ignored(db, sql); !r)
      return r;
  }
  if (auto r = run(db, kCreateAnonymizationRules, "Failed to create anonymization_rules table: ");
      !r) {
    return r;
  }
  if (auto r = run(db, kCreateRedactionMap, "Failed to create redaction_map table: "); !r)
    return r;
  if (auto r =
          run(db, kCreateRedactionFileIndex, "Failed to create redaction_map project_file index: ");
      !r) {
    return r;
  }
  if (auto r = run(db, kCreateRedactionSectionIndex,
                   "Failed to create redaction_map project_section index: ");
      !r) {
    return r;
  }
  return run(db, kCreateFileMetadataFileIdIndex,
             "Failed to create file_metadata project_file_id index: ");
}

// An existing column is accepted here. Rows that were there before read as 0, the default.
StepResult migrate_v7_to_v8(Database& db) {
  return alter_ignored(db,
                       "ALTER TABLE projects ADD COLUMN export_with_provenance INTEGER DEFAULT 0");
}

// Unlike the tolerant steps, this one fails if the column exists already. The new column is NULL
// in the existing rows, and the UPDATE then gives each of them its own file_path as source_uri.
StepResult migrate_v8_to_v9(Database& db) {
  if (auto r = run(db, "ALTER TABLE file_metadata ADD COLUMN source_uri TEXT",
                   "Failed to add source_uri column: ");
      !r) {
    return r;
  }
  return run(db, "UPDATE file_metadata SET source_uri = file_path WHERE source_uri IS NULL",
             "Failed to backfill source_uri: ");
}

StepResult migrate_v9_to_v10(Database& db) {
  return run(db, "ALTER TABLE projects ADD COLUMN excluded_paths_json TEXT",
             "Failed to add excluded_paths_json column: ");
}

// Renaming keeps the stored values. Both statements fail if the old names are missing, so the step
// relies on a version 10 store still having them; the surrounding transaction undoes the first
// rename if the second fails.
StepResult migrate_v10_to_v11(Database& db) {
  if (auto r = run(db, "ALTER TABLE projects RENAME COLUMN kilnar_status TO vellumark_status",
                   "Failed to rename kilnar_status: ");
      !r) {
    return r;
  }
  return run(db, "ALTER TABLE projects RENAME COLUMN last_kilnard_at TO last_processed_at",
             "Failed to rename last_kilnard_at: ");
}

// SQLite accepts a NOT NULL column on an existing table only with a non-NULL default. That default
// is also what old rows show: 'local' for the source type and 'default' for the status.
StepResult migrate_v11_to_v12(Database& db) {
  if (auto r = run(db,
                   "ALTER TABLE projects ADD COLUMN project_source_type TEXT NOT NULL DEFAULT "
                   "'local'",
                   "Failed to add project_source_type column: ");
      !r) {
    return r;
  }
  if (auto r = run(db, "ALTER TABLE projects ADD COLUMN project_root_path TEXT",
                   "Failed to add project_root_path column: ");
      !r) {
    return r;
  }
  return run(db, "ALTER TABLE projects ADD COLUMN project_status TEXT NOT NULL DEFAULT 'default'",
             "Failed to add project_status column: ");
}

StepResult migrate_v12_to_v13(Database& db) {
  return run(db, "ALTER TABLE projects ADD COLUMN shortcuts_json TEXT",
             "Failed to add shortcuts_json column: ");
}

// Existing projects read as 'folder' after this step, the same value a new store uses by default.
StepResult migrate_v13_to_v14(Database& db) {
  return run(db, "ALTER TABLE projects ADD COLUMN project_root_type TEXT NOT NULL DEFAULT 'folder'",
             "Failed to add project_root_type column: ");
}

// Neither column has a default, so projects from before this step hold NULL in both, and
// read_project_row returns them as empty.
StepResult migrate_v14_to_v15(Database& db) {
  if (auto r = alter_ignored(db, "ALTER TABLE projects ADD COLUMN last_export_at TEXT"); !r) {
    return r;
  }
  return alter_ignored(db, "ALTER TABLE projects ADD COLUMN last_export_snapshot_json TEXT");
}

// Existing projects start at 0 here, and the next step turns that into 1. A store going from
// version 15 to 17 therefore ends with 1 in those rows.
StepResult migrate_v15_to_v16(Database& db) {
  return alter_ignored(
      db, "ALTER TABLE projects ADD COLUMN convert_markdown_sources INTEGER DEFAULT 0");
}

// Changes rows holding 0 or NULL and leaves other values as they are. It cannot tell a 0 chosen on
// purpose from one that came from the default.
StepResult migrate_v16_to_v17(Database& db) {
  return run(db,
             "UPDATE projects SET convert_markdown_sources = 1 WHERE convert_markdown_sources = 0 "
             "OR convert_markdown_sources IS NULL",
             "Failed to enable convert_markdown_sources default: ");
}

using StepFn = StepResult (*)(Database&);

// kSteps[n - 1] takes a store from version n to n + 1.
constexpr std::array<StepFn, 16> kSteps = {
    create_knowledge_tables, create_epub_tables, migrate_v3_to_v4,   create_epub_override_tables,
    migrate_v5_to_v6,        migrate_v6_to_v7,   migrate_v7_to_v8,   migrate_v8_to_v9,
    migrate_v9_to_v10,       migrate_v10_to_v11, migrate_v11_to_v12, migrate_v12_to_v13,
    migrate_v13_to_v14,      migrate_v14_to_v15, migrate_v15_to_v16, migrate_v16_to_v17,
};

// Builds the current schema directly, without passing through the steps in kSteps. It opens no
// transaction of its own and relies on init_schema to wrap it in one.
StepResult create_fresh_schema(Database& db) {
  struct Create {
    std::string_view sql;
    std::string_view failure;
  };
  // Run from top to bottom, so a table has to stand before its indexes. The sql and failure texts
  // are paired so that an error names the object that could not be made.
  static constexpr Create kCreates[] = {
      {kCreateProjects, "Failed to create projects table: "},
      {kCreateFileMetadata, "Failed to create file_metadata table: "},
      {kCreateAuthors, "Failed to create authors table: "},
      {kCreateSections, "Failed to create sections table: "},
      {kCreateSectionsFileIndex, "Failed to create sections project_file index: "},
      {kCreateSectionsSectionIndex, "Failed to create sections project_section index: "},
      {kCreateAnonymizationRules, "Failed to create anonymization_rules table: "},
      {kCreateRedactionMap, "Failed to create redaction_map table: "},
      {kCreateRedactionFileIndex, "Failed to create redaction_map project_file index: "},
      {kCreateRedactionSectionIndex, "Failed to create redaction_map project_section index: "},
      {"CREATE INDEX IF NOT EXISTS idx_file_metadata_project ON file_metadata(project_id)",
       "Failed to create file_metadata index: "},
      {"CREATE INDEX IF NOT EXISTS idx_file_metadata_path ON file_metadata(file_path)",
       "Failed to create file_metadata path index: "},
      {kCreateFileMetadataFileIdIndex, "Failed to create file_metadata project_file_id index: "},
      {kCreateCustomLabels, "Failed to create custom_labels table: "},
      {kCreateCombinedOutputs, "Failed to create combined_outputs table: "},
      {"CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)",
       "Failed to create schema_version table: "},
  };
  for (const Create& c : kCreates) {
    if (auto r = run(db, c.sql, c.failure); !r)
      return r;
  }
  if (auto r = create_knowledge_tables(db); !r)
    return r;
  if (auto r = create_epub_tables(db); !r)
    return r;
  // Writes the single row that read_schema_version reads and migrate updates. It comes last, after
  // the objects it vouches for.
  if (auto r = db.execute("INSERT INTO schema_version (version) VALUES (?1)", kSchemaVersion); !r) {
    return std::unexpected("Failed to set schema version: " + r.error());
  }
  return {};
}

// A failed query gives the same answer as a missing table. init_schema then asks again under the
// write lock before it creates anything.
bool has_schema_table(Database& db) {
  auto count = db.query_row(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'",
      [](const Statement& s) { return s.int64(0); });
  return count && *count > 0;
}

std::expected<std::int64_t, std::string> read_schema_version(Database& db) {
  auto v = db.query_row("SELECT version FROM schema_version",
                        [](const Statement& s) { return s.int64(0); });
  if (!v)
    return std::unexpected("Failed to read schema version: " + v.error());
  return v;
}

// The lower bound also protects the lookup in kSteps: a version of 0 would give the index 0 - 1,
// which wraps to a huge number. The upper bound keeps this code from writing to a store with a
// schema it does not know.
StepResult check_version_range(std::int64_t v) {
  if (v < 1)
    return std::unexpected(std::string("Database schema version is too old and needs migration"));
  if (v > kSchemaVersion) {
    return std::unexpected(
        fmt::format("Database schema version {} is newer than supported {}", v, kSchemaVersion));
  }
  return {};
}

// Each step runs with its version bump in one transaction, so an error or a crash part-way
// leaves the store exactly at the last completed version and the next opening repeats the step
// from a clean start. The version is read again inside every transaction: another connection
// may have migrated the store while this one waited for the write lock.
StepResult migrate(Database& db) {
  while (true) {
    // Declared inside the loop, so each pass has a transaction of its own. Each early return below
    // destroys it without a commit, which undoes that pass.
    auto tx = db.transaction(TransactionKind::immediate);
    if (!tx)
      return std::unexpected("Failed to start migration transaction: " + tx.error());
    auto v = read_schema_version(db);
    if (!v)
      return std::unexpected(v.error());
    if (auto r = check_version_range(*v); !r)
      return r;
    // The way out of the loop. Nothing has been written in this pass, so the rollback on return
    // loses nothing.
    if (*v == kSchemaVersion)
      return {};
    // The range check and the test above leave versions from 1 to kSchemaVersion - 1. Version 5
    // picks kSteps[4], which is migrate_v5_to_v6. Raising kSchemaVersion without adding a step
    // would index past the array.
    if (auto r = kSteps[static_cast<std::size_t>(*v - 1)](db); !r)
      return r;
    const std::int64_t next = *v + 1;
    // There is no WHERE because the table holds one row. The bump shares the step's transaction,
    // so the two take effect together.
    if (auto r = db.execute("UPDATE schema_version SET version = ?1", next); !r) {
      return std::unexpected(
          fmt::format("Failed to bump schema version to {}: {}", next, r.error()));
    }
    if (auto r = tx->commit(); !r) {
      return std::unexpected(
          fmt::format("Failed to commit schema version {}: {}", next, r.error()));
    }
  }
}

// Creates the schema in a new store, accepts a current one and migrates an older one. The first
// look at the table takes no write lock, so opening a store that is already set up does not wait
// for writers.
StepResult init_schema(Database& db) {
  if (!has_schema_table(db)) {
    // Created in one transaction too: a store left with an empty version table by an interrupted
    // creation could never be opened again.
    auto tx = db.transaction(TransactionKind::immediate);
    if (!tx)
      return std::unexpected("Failed to start schema transaction: " + tx.error());
    // Asked again now that the write lock is held: another connection may have created the schema
    // while this one waited. In that case control falls out of the block, which ends the
    // transaction before migrate starts its own; SQLite does not allow a BEGIN inside another.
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
  // Rejects a store that is too old or too new before a migration is attempted. migrate repeats
  // the check because the version can change in between.
  if (auto r = check_version_range(*v); !r)
    return r;
  if (*v == kSchemaVersion)
    return {};
  return migrate(db);
}

} // namespace

// The entry point for using a store: it creates the folder and the file when they are missing and
// returns a connection whose schema is current. On a schema error the Database is destroyed on the
// way out, which closes the file.
std::expected<Database, std::string> open_database(std::string_view project_id) {
  auto dir = get_project_dir(project_id);
  if (!dir)
    return std::unexpected(dir.error());
  std::error_code ec;
  // A folder that already exists is not an error here, so reopening a project passes straight
  // through.
  fs::create_directories(*dir, ec);
  if (ec)
    return std::unexpected("Failed to create project directory: " + ec.message());
  auto db = open_connection(*dir / "metadata.db");
  if (!db)
    return db;
  if (auto r = init_schema(*db); !r)
    return std::unexpected(r.error());
  return db;
}

// Looks for the file without creating anything, unlike open_database. A project id that gives no
// folder, or a file system error during the check, counts as not existing.
bool database_exists(std::string_view project_id) {
  auto dir = get_project_dir(project_id);
  if (!dir)
    return false;
  std::error_code ec;
  return fs::exists(*dir / "metadata.db", ec);
}

// --- Row readers -----------------------------------------------------------------------------

namespace {

// The first sixteen columns are shared by the full and the summary reads.
#define VM_PROJECT_COLUMNS_16                                                                      \
  "project_id, project_name, project_source_type, project_root_path, project_root_type, "          \
  "project_status, internal_folder_name, created_at, updated_at, selected_paths_json, "            \
  "custom_instructions, engine_version, last_processed_at, vellumark_status, last_output_path, "   \
  "last_synced_paths_json"

// The six columns after the shared sixteen have positions 16 to 21, and read_project_row reads
// them by those numbers. Changing the order here means changing it there too.
constexpr std::string_view kProjectFullQuery =
    "SELECT " VM_PROJECT_COLUMNS_16 ", anonymization_enabled, export_with_provenance, "
    "excluded_paths_json, last_export_at, last_export_snapshot_json, convert_markdown_sources "
    "FROM projects WHERE project_id = ?1";
// Position 16 is excluded_paths_json in this query but anonymization_enabled in the full one, so
// the two readers cannot share code past the first sixteen columns.
constexpr std::string_view kProjectSummaryQuery =
    "SELECT " VM_PROJECT_COLUMNS_16 ", excluded_paths_json FROM projects WHERE project_id = ?1";

#undef VM_PROJECT_COLUMNS_16

// Assigns a typed read to a field, returning the read's error from the enclosing function.
#define VM_READ(field, expr)                                                                       \
  do {                                                                                             \
    auto vm_value = (expr);                                                                        \
    if (!vm_value)                                                                                 \
      return std::unexpected(std::move(vm_value.error()));                                         \
    (field) = std::move(*vm_value);                                                                \
  } while (false)

// Reads by position, so the numbers must follow the order of the shared column list. A NULL or a
// wrong type in a column read with text() makes the whole row fail rather than leaving a field
// empty.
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

// Runs a query that takes the project id as its one parameter and turns each row into a Row
// through map. A step or a row that fails discards what was gathered and returns the error, where
// collect_texts would carry on or return a partial list. The stage in RowsError tells the caller
// which phase failed.
template <class Row, class Map>
std::expected<std::vector<Row>, RowsError> read_rows(Database& db, std::string_view sql,
                                                     std::string_view project_id, Map map) {
  auto stmt = db.prepare(sql);
  if (!stmt)
    return std::unexpected(RowsError{RowsError::Stage::prepare, stmt.error()});
  if (auto b = stmt->bind(project_id); !b) {
    return std::unexpected(RowsError{RowsError::Stage::query, b.error()});
  }
  std::vector<Row> rows;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return std::unexpected(RowsError{RowsError::Stage::row, more.error()});
    if (!*more)
      break;
    // The mapper gets a const Statement, so it can read columns but cannot step or reset the
    // cursor that this loop is driving.
    auto row = map(std::as_const(*stmt));
    if (!row)
      return std::unexpected(RowsError{RowsError::Stage::row, row.error()});
    rows.push_back(std::move(*row));
  }
  return rows;
}

} // namespace

// Reads the full project row. The shared reader fills the first sixteen fields, then the lambda
// adds positions 16 to 21, which may be NULL.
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

// Like read_project_row but with a shorter query. Of the later fields it sets just
// excluded_paths_json; the others keep the value a new ProjectRow starts with, which does not mean
// the store holds none.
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

// Sorted by path, so repeated reads of an unchanged store give the same order. Only file_path is
// required; the other columns may be NULL and arrive as empty optionals.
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

std::expected<std::vector<CombinedOutputRow>, RowsError>
read_combined_output_rows(Database& db, std::string_view project_id) {
  // Parts come back in ascending order within their category. SQLite sorts NULL first, so an
  // output without a part_number comes before the numbered ones of the same category.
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

#undef VM_READ

} // namespace vellumark::utils
