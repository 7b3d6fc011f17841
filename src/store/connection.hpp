#pragma once
// The connection to one SQLite file.
//
// The wrapper is deliberately thin: a connection, prepared statements whose values are always
// bound (never spliced into SQL text), strictly typed column reads, one-row queries and
// transactions that roll back unless committed. Errors are the library's own texts; callers put
// them behind their "Failed to <action>: " prefix.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vellumark::store {

// What a one-row query reports when the statement produced no row.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// One bound value.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
} // namespace detail

// Turns an argument into the value bound for it: integers and bools as integers, texts as
// text, nullptr and an empty optional as NULL.
template <class T> SqlValue to_sql_value(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (detail::IsOptional<D>::value) {
    if (!v)
      return nullptr;
    return to_sql_value(*v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<D>) {
    static_assert(sizeof(D) < 8 || std::is_signed_v<D>, "unsigned 64-bit values do not fit");
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else {
    return std::string_view(v);
  }
}

class Statement {
public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // How bound texts are held: copied into the statement, or borrowed from the caller, who keeps
  // them alive and unchanged until the statement is bound again or destroyed.
  enum class Texts { copied, borrowed };

  // Binds the values in order to ?1..?N after a reset. A count that differs from the
  // statement's parameter count is refused before anything runs.
  std::expected<void, std::string> bind_values(std::span<const SqlValue> values,
                                               Texts texts = Texts::copied);
  template <class... Args>
  std::expected<void, std::string> bind_as(Texts texts, const Args&... args) {
    const SqlValue values[] = {to_sql_value(args)..., SqlValue{nullptr}};
    return bind_values(std::span<const SqlValue>(values, sizeof...(Args)), texts);
  }
  template <class... Args> std::expected<void, std::string> bind(const Args&... args) {
    return bind_as(Texts::copied, args...);
  }

  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps to the end; the number of rows the statement changed.
  std::expected<std::int64_t, std::string> run();
  void reset();

  // Typed reads of the current row. A value of another storage class, or NULL where a value is
  // required, is an error naming the column; texts must be valid UTF-8.
  std::expected<std::string, std::string> text(int col) const;
  std::expected<std::optional<std::string>, std::string> optional_text(int col) const;
  std::expected<std::int64_t, std::string> int64(int col) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int64(int col) const;
  std::expected<std::int32_t, std::string> int32(int col) const;
  std::expected<std::optional<std::int32_t>, std::string> optional_int32(int col) const;
  int column_count() const;

private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string error() const;
  std::string column_label(int col) const;
  // Whether the column holds a value of the storage class `wanted` (false: NULL); any other
  // class, or no such column, is an error that names what was `expected`.
  std::expected<bool, std::string> holds(int col, int wanted, std::string_view expected) const;
  // The value of a read that may be NULL, where NULL is an error that names what was `expected`.
  template <class T>
  std::expected<T, std::string> required(std::expected<std::optional<T>, std::string> read, int col,
                                         std::string_view expected) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Transaction;

enum class TransactionKind { deferred, immediate };

// A statement the connection keeps prepared for reuse. The lease resets it when it ends, so that
// a query left part-way does not go on holding its read snapshot.
class CachedStatement {
public:
  CachedStatement(CachedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();
  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

private:
  friend class Database;
  explicit CachedStatement(Statement* stmt) : stmt_(stmt) {}
  Statement* stmt_ = nullptr;
};

// An open connection, used by one thread and closed when dropped.
class Database {
public:
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  std::expected<Statement, std::string> prepare(std::string_view sql);
  // The statement of this SQL text, prepared at its first use on this connection and kept until
  // the connection closes: for statements that run once per file of a build. One lease of a
  // given text at a time.
  std::expected<CachedStatement, std::string> prepare_cached(std::string_view sql);
  // Runs SQL text without parameters (schema statements, pragmas); several statements allowed.
  std::expected<void, std::string> execute_batch(std::string_view sql);
  // Prepares, binds and runs one statement; the number of rows changed.
  template <class... Args>
  std::expected<std::int64_t, std::string> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt)
      return std::unexpected(stmt.error());
    if (auto b = stmt->bind(args...); !b)
      return std::unexpected(b.error());
    return stmt->run();
  }
  // One-row query: `map(const Statement&)` returns std::expected<R, std::string> for the first
  // row; further rows are ignored; no row is kNoRowsText.
  template <class F, class... Args>
  auto query_row(std::string_view sql, F&& map, const Args&... args)
      -> decltype(map(std::declval<const Statement&>())) {
    using Result = decltype(map(std::declval<const Statement&>()));
    auto stmt = prepare(sql);
    if (!stmt)
      return Result(std::unexpect, stmt.error());
    if (auto b = stmt->bind(args...); !b)
      return Result(std::unexpect, b.error());
    auto row = stmt->step();
    if (!row)
      return Result(std::unexpect, row.error());
    if (!*row)
      return Result(std::unexpect, std::string(kNoRowsText));
    return map(std::as_const(*stmt));
  }

  std::expected<Transaction, std::string>
  transaction(TransactionKind kind = TransactionKind::deferred);
  bool in_transaction() const;
  std::string error_message() const;
  sqlite3* handle() const { return db_; }

private:
  friend std::expected<Database, std::string> open_connection(const std::filesystem::path& file);
  friend std::expected<Database, std::string>
  open_readonly_connection(const std::filesystem::path& file);
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // Node-based, so that leased statements keep their address while others are added.
  std::map<std::string, Statement, std::less<>> cache_;
};

// Rolls back when dropped without a successful commit.
class Transaction {
public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  std::expected<void, std::string> commit();

private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// Assigns a typed read of a column to a field; a failed read returns its error from the enclosing
// function.
#define VM_READ(field, expr)                                                                       \
  do {                                                                                             \
    auto vm_value = (expr);                                                                        \
    if (!vm_value)                                                                                 \
      return std::unexpected(std::move(vm_value.error()));                                         \
    (field) = std::move(*vm_value);                                                                \
  } while (false)

// A row whose first N columns are required texts, as the record made of them in column order (an
// aggregate or a pair); an unreadable column gives its error, the first such column's.
template <class Record, std::size_t N>
std::expected<Record, std::string> texts_row(const Statement& s) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->std::expected<Record, std::string> {
    std::expected<std::string, std::string> columns[] = {s.text(static_cast<int>(I))...};
    for (auto& column : columns) {
      if (!column)
        return std::unexpected(std::move(column.error()));
    }
    return Record{std::move(*columns[I])...};
  }
  (std::make_index_sequence<N>{});
}

// Where a multi-row reader failed, so that each caller can name its own step.
struct RowsError {
  enum class Stage { prepare, query, row };
  Stage stage = Stage::row;
  std::string message;
};

// Runs a multi-row query bound to one project and maps each row; a failing row ends it with that
// row's error.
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
    auto row = map(std::as_const(*stmt));
    if (!row)
      return std::unexpected(RowsError{RowsError::Stage::row, row.error()});
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Opens (creating when missing) the file with the connection settings every store uses: read-write,
// URI names, no per-connection mutex, 5 s busy timeout, extended result codes, WAL journal,
// synchronous NORMAL. Errors: "Failed to open database: {}", "Failed to enable WAL mode: {}",
// "Failed to set synchronous mode: {}". The schema is not touched.
std::expected<Database, std::string> open_connection(const std::filesystem::path& file);

// Opens another program's SQLite file read-only, never creating it, and reads its header once so
// that a file which is no database fails here. The error is the library's own text.
std::expected<Database, std::string> open_readonly_connection(const std::filesystem::path& file);

} // namespace vellumark::store