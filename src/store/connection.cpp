/*
 * Wraps the SQLite C API so that failures come back as text in a std::expected. An open function
 * yields a configured Database, which prepares Statements; each is bound, stepped, read column by
 * column, and finalized when dropped. Error texts come from the connection's last error, so they
 * must be fetched before another call on that connection. Connections are opened without SQLite's
 * own mutex, so a Database and all it hands out belong to one thread at a time. A Transaction
 * keeps the address of its Database, which must stay in place until the transaction ends.
 */
#include "store/connection.hpp"

#include "utils/text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

namespace vellumark::store {

namespace fs = std::filesystem;

namespace {

// The library's text for the last error on `db`. A disk with no room left shows as "disk I/O
// error" when the store's shared-memory file cannot grow: the cause is what the person can act on.
std::string error_text(sqlite3* db) {
  std::string message = sqlite3_errmsg(db);
  // The low byte is the primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff gives 10,
  // SQLITE_IOERR. Without the mask, the detailed variants would miss the comparison below.
  const int code = sqlite3_extended_errcode(db) & 0xff;
  if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && sqlite3_system_errno(db) == ENOSPC)
    return "the disk is full (" + message + ")";
  return message;
}

} // namespace

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the statement it is meant to keep. Finalizing a
  // null statement does nothing, so a moved-from object can be assigned to.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

std::string Statement::error() const {
  return error_text(db_);
}

std::string Statement::column_label(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return fmt::format("column {} ({})", col, name ? name : "?");
}

std::expected<void, std::string> Statement::bind_values(std::span<const SqlValue> values,
                                                        Texts texts) {
  // SQLite refuses to bind to a statement that is part-way through its rows, so the reset comes
  // first. Its result is ignored because it only repeats the failure of the last step. A reset
  // keeps the old bindings, hence the separate clearing, which also lets go of borrowed texts.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const sqlite3_destructor_type held = texts == Texts::borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  // This is the highest parameter number, not the number of places: a text that uses ?1 twice
  // takes one value.
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != values.size()) {
    return std::unexpected(fmt::format(
        "wrong number of parameters: {} given, the statement takes {}", values.size(), expected));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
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
            // The length is passed along, so the text need not end in a NUL. With SQLITE_STATIC,
            // SQLite keeps the caller's pointer; with SQLITE_TRANSIENT it makes its own copy
            // before returning.
            return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), held, SQLITE_UTF8);
          }
        },
        values[i]);
    if (rc != SQLITE_OK)
      return std::unexpected(error());
  }
  return {};
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return std::unexpected(error());
}

// Rows the statement yields, as with a RETURNING clause, are stepped over and dropped. The count
// belongs to the connection's latest INSERT, UPDATE or DELETE, so it means something only after
// one of those; other statements leave the earlier number standing.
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

void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::expected<bool, std::string> Statement::holds(int col, int wanted,
                                                  std::string_view expected) const {
  // SQLite leaves the result undefined for a column that does not exist, so the index is checked
  // before the library sees it.
  if (col < 0 || col >= column_count()) {
    return std::unexpected(fmt::format("column index {} out of range", col));
  }
  // The type has to be read before the value, since a converting read makes it undefined
  // afterwards. Comparing it also prevents silent conversion: SQLite would hand out the text 'abc'
  // as the integer 0.
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL)
    return false;
  if (type == wanted)
    return true;
  const std::string_view held = type == SQLITE_INTEGER ? "an integer"
                                : type == SQLITE_FLOAT ? "a real"
                                : type == SQLITE_TEXT  ? "text"
                                                       : "a blob";
  return std::unexpected(
      fmt::format("{} holds {}, expected {}", column_label(col), held, expected));
}

template <class T>
std::expected<T, std::string> Statement::required(std::expected<std::optional<T>, std::string> read,
                                                  int col, std::string_view expected) const {
  // Two layers are unwrapped: a failed read passes its own error on, and a successful read of NULL
  // becomes an error here.
  if (!read)
    return std::unexpected(std::move(read.error()));
  if (!*read)
    return std::unexpected(fmt::format("{} is NULL, expected {}", column_label(col), expected));
  return std::move(**read);
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(int col) const {
  auto held = holds(col, SQLITE_TEXT, "text");
  if (!held)
    return std::unexpected(std::move(held.error()));
  if (!*held)
    return std::nullopt;
  // The text is fetched before its byte count, so that the count refers to the UTF-8 form the
  // pointer shows. Building the string from that count keeps embedded NUL characters.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  // SQLite stores text without checking its encoding, so a bad value can only be caught on
  // reading.
  if (!utils::is_valid_utf8(value))
    return std::unexpected(column_label(col) + " is not valid UTF-8");
  return value;
}

std::expected<std::string, std::string> Statement::text(int col) const {
  return required(optional_text(col), col, "text");
}

std::expected<std::optional<std::int64_t>, std::string> Statement::optional_int64(int col) const {
  auto held = holds(col, SQLITE_INTEGER, "an integer");
  if (!held)
    return std::unexpected(std::move(held.error()));
  if (!*held)
    return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::expected<std::int64_t, std::string> Statement::int64(int col) const {
  return required(optional_int64(col), col, "an integer");
}

std::expected<std::optional<std::int32_t>, std::string> Statement::optional_int32(int col) const {
  auto v = optional_int64(col);
  if (!v)
    return std::unexpected(v.error());
  if (!*v)
    return std::nullopt;
  // The range is tested on the 64-bit value, before the cast could change it: 2147483647 passes
  // and 2147483648 is refused.
  if (**v < std::numeric_limits<std::int32_t>::min() ||
      **v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        fmt::format("{} value {} does not fit a 32-bit integer", column_label(col), **v));
  }
  return static_cast<std::int32_t>(**v);
}

std::expected<std::int32_t, std::string> Statement::int32(int col) const {
  return required(optional_int32(col), col, "an integer");
}

// --- Database and Transaction ----------------------------------------------------------------

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from map is valid but its contents are unspecified; clearing it leaves the source
  // without statements of a connection it no longer owns.
  other.cache_.clear();
}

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
  // Cached statements go first, so that they do not themselves delay the close. The null
  // afterwards makes a repeated close harmless, as SQLite ignores a null connection.
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Database::~Database() {
  close();
}

CachedStatement::~CachedStatement() {
  // A lease that was moved from holds null and must leave the statement to its new holder.
  if (stmt_ != nullptr)
    stmt_->reset();
}

std::expected<CachedStatement, std::string> Database::prepare_cached(std::string_view sql) {
  // The key is the exact SQL text, so a difference in spacing makes a second entry. Two leases of
  // the same text would share one Statement, and the first to end would reset it under the other.
  // Bindings from the last use remain until the next bind.
  if (auto it = cache_.find(sql); it != cache_.end())
    return CachedStatement(&it->second);
  auto stmt = prepare(sql);
  if (!stmt)
    return std::unexpected(stmt.error());
  auto it = cache_.emplace(std::string(sql), std::move(*stmt)).first;
  return CachedStatement(&it->second);
}

std::string Database::error_message() const {
  return db_ ? error_text(db_) : "no connection";
}

bool Database::in_transaction() const {
  // SQLite is asked rather than a flag of our own, because some errors, a full disk among them,
  // can make it roll back by itself.
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is compiled, and the null last argument means that the
  // rest goes unreported; execute_batch is the way to run several.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_message());
  }
  // Blank or comment-only SQL succeeds without yielding a statement, so the return code alone does
  // not reveal it.
  if (stmt == nullptr)
    return std::unexpected(std::string("empty statement"));
  return Statement(db_, stmt);
}

std::expected<void, std::string> Database::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
  // first failing statement; outside a transaction, the statements before it keep their effect.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(error_message());
  return {};
}

std::expected<Transaction, std::string> Database::transaction(TransactionKind kind) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here, while DEFERRED takes
  // no lock until the first access. SQLite does not nest BEGIN, so a call inside an open
  // transaction returns an error.
  auto r = execute_batch(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r)
    return std::unexpected(r.error());
  return Transaction(this);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; only roll back an open one, and
  // let a failing rollback go (closing the connection discards the changes anyway).
  if (db_ && db_->in_transaction())
    (void)db_->execute_batch("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  if (db_ == nullptr)
    return std::unexpected(std::string("transaction already finished"));
  auto r = db_->execute_batch("COMMIT");
  if (!r)
    return r; // still open: the destructor rolls it back
  // Clearing the pointer disarms the destructor and makes a second commit an error.
  db_ = nullptr;
  return {};
}

// --- Opening ---------------------------------------------------------------------------------

std::expected<Database, std::string> open_readonly_connection(const fs::path& file) {
  const std::string name = file.string();
  // c_str() would end the name at the NUL, and a different file would be opened.
  if (name.find('\0') != std::string::npos)
    return std::unexpected(std::string("path contains a NUL byte"));
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which carries the message and must be closed;
    // it is null only when memory ran out. The text is copied before the close frees it.
    std::string message = raw ? error_text(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return std::unexpected(message);
  }
  // From here on db owns the handle, so the early returns below close it.
  Database db(raw);
  sqlite3_busy_timeout(raw, 5000);
  // The library opens files lazily: a file that is no database shows only at the first read.
  if (auto probe = db.execute_batch("SELECT 1 FROM sqlite_master LIMIT 1"); !probe)
    return std::unexpected(probe.error());
  return db;
}

std::expected<Database, std::string> open_connection(const fs::path& file) {
  std::error_code ec;
  // With URI names accepted, a relative name starting with "file:" would be read as a URI.
  const fs::path absolute = fs::absolute(file, ec);
  const std::string name = ec ? file.string() : absolute.string();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Failed to open database: path contains a NUL byte"));
  }
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? error_text(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return std::unexpected("Failed to open database: " + message);
  }
  Database db(raw);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK ||
      sqlite3_extended_result_codes(raw, 1) != SQLITE_OK) {
    return std::unexpected("Failed to open database: " + db.error_message());
  }
  // Switching a new file to WAL needs a moment of exclusive access and does not wait on the busy
  // handler, so two first openings of the same store would fail at once instead of waiting
  // like every other locked operation does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  while (true) {
    auto wal =
        db.query_row("PRAGMA journal_mode=WAL", [](const Statement& s) { return s.text(0); });
    if (wal)
      break;
    // The code is that of the connection's last failure, so no other call on it may come between
    // the query and this line.
    const bool busy = (sqlite3_extended_errcode(raw) & 0xff) == SQLITE_BUSY;
    // Only a busy file is worth another try; with 10 ms pauses, the 5000 ms allow about 500 rounds
    // at most.
    if (!busy || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("Failed to enable WAL mode: " + wal.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // In WAL mode NORMAL syncs at checkpoints instead of at each commit: a power cut may lose the
  // latest commits but does not corrupt the file.
  if (auto r = db.execute_batch("PRAGMA synchronous=NORMAL"); !r) {
    return std::unexpected("Failed to set synchronous mode: " + r.error());
  }
  // SQLite keeps this setting per connection, not in the file, and ignores it inside a
  // transaction, so it is made at each opening, before any work starts.
  if (auto r = db.execute_batch("PRAGMA foreign_keys=ON"); !r) {
    return std::unexpected("Failed to enable foreign keys: " + r.error());
  }
  return db;
}

} // namespace vellumark::store
