/*
 * Reads, upserts and prunes a project's rows in file_metadata. The single-row and whole-project
 * reads share one column list and one decoder, so both yield the same record. Both ways of writing
 * a batch share one staging step, which upserts the entries inside an open transaction and hands
 * it back uncommitted. The direct writer commits it at once, while the staged batch runs that step
 * as a background task and holds the connection and transaction in a shared block until commit()
 * or destruction. Pruning selects and deletes under one write lock.
 */
#include "store/file_metadata.hpp"

#include "utils/time.hpp"

namespace vellumark::store {

namespace {

// The order here is a contract with record_at, which reads by position: checksum is offset 0 and
// source_uri offset 10. A column added, removed or moved here needs the same change there.
constexpr std::string_view kRecordColumns =
    "checksum, file_size, modified_timestamp, text_extractable, output_filename, file_id, "
    "author_id, version_number, previous_checksum, version_timestamp, source_uri";

// The record in the columns of kRecordColumns, starting at column `first`.
std::expected<FileMetadata, std::string> record_at(const Statement& s, int first) {
  // With `first` = 0 the record fills columns 0 to 10; with `first` = 1, where file_path comes
  // ahead of it, columns 1 to 11.
  FileMetadata m;
  std::optional<std::int64_t> text_extractable;
  VM_READ(m.checksum, s.optional_text(first + 0));
  VM_READ(m.file_size, s.optional_int64(first + 1));
  VM_READ(m.modified_timestamp, s.optional_text(first + 2));
  VM_READ(text_extractable, s.optional_int64(first + 3));
  VM_READ(m.output_filename, s.optional_text(first + 4));
  VM_READ(m.file_id, s.optional_text(first + 5));
  VM_READ(m.author_id, s.optional_text(first + 6));
  VM_READ(m.version_number, s.optional_int32(first + 7));
  VM_READ(m.previous_checksum, s.optional_text(first + 8));
  VM_READ(m.version_timestamp, s.optional_text(first + 9));
  VM_READ(m.source_uri, s.optional_text(first + 10));
  // The flag is stored as an integer: 0 becomes false, any other number true, and NULL leaves the
  // field absent, so "not known" stays distinct from "no".
  if (text_extractable)
    m.text_extractable = *text_extractable != 0;
  return m;
}

} // namespace

std::expected<std::optional<FileMetadata>, std::string>
read_file_metadata_row(Database& db, std::string_view project_id, std::string_view file_path) {
  // Built once, on the first call, and the same text is then given to prepare_cached each time.
  static const std::string sql = "SELECT " + std::string(kRecordColumns) +
                                 " FROM file_metadata WHERE project_id = ?1 AND file_path = ?2";
  auto stmt = db.prepare_cached(sql);
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = (*stmt)->bind(project_id, file_path); !b)
    return std::unexpected(b.error());
  auto row = (*stmt)->step();
  if (!row)
    return std::unexpected(row.error());
  // A missing row is a normal result, an empty optional inside a successful return; the error side
  // is kept for database failures.
  if (!*row)
    return std::nullopt;
  return record_at(**stmt, 0);
}

std::expected<std::unordered_map<std::string, FileMetadata>, std::string>
read_file_metadata_rows(Database& db, std::string_view project_id) {
  static const std::string sql = "SELECT file_path, " + std::string(kRecordColumns) +
                                 " FROM file_metadata WHERE project_id = ?1";
  auto stmt = db.prepare(sql);
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(project_id); !b)
    return std::unexpected(b.error());
  std::unordered_map<std::string, FileMetadata> rows;
  while (true) {
    auto row = stmt->step();
    if (!row)
      return std::unexpected(row.error());
    if (!*row)
      return rows;
    // The path is column 0 because this query puts file_path ahead of the shared columns, hence
    // the offset of 1 for the record.
    std::string path;
    VM_READ(path, stmt->text(0));
    auto record = record_at(*stmt, 1);
    if (!record)
      return std::unexpected(record.error());
    // The upsert's conflict target needs (project_id, file_path) to be unique, so within one
    // project no path comes up twice and emplace drops nothing.
    rows.emplace(std::move(path), std::move(*record));
  }
}

std::expected<std::optional<FileMetadata>, std::string>
get_file_metadata(std::string_view project_id, std::string_view file_path) {
  // Checked before opening, so that a mere lookup leaves a project without a store as it is.
  if (!database_exists(project_id))
    return std::nullopt;
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto row = read_file_metadata_row(*db, project_id, file_path);
  if (!row)
    return std::unexpected("Failed to query file_metadata: " + row.error());
  return row;
}

namespace {

// Every row of the batch inside an open transaction; the caller commits or drops it.
std::expected<std::optional<Transaction>, std::string>
stage_file_metadata(Database& db, std::string_view project_id,
                    std::span<const FileMetadataEntry> entries) {
  // A deferred transaction takes the write lock at its first write, not here, so a store held by
  // another writer shows up as an error from running the first upsert.
  auto tx = db.transaction(TransactionKind::deferred);
  if (!tx)
    return std::unexpected("Failed to start transaction: " + tx.error());
  // COALESCE keeps a known source URI: with "u" stored and none incoming, "u" stays, whereas a
  // stored checksum with none incoming becomes NULL. If a path occurs twice in a batch, the later
  // entry overwrites the earlier one under the same rule.
  auto stmt = db.prepare(
      "INSERT INTO file_metadata (project_id, file_path, checksum, file_size, modified_timestamp, "
      "text_extractable, output_filename, file_id, author_id, version_number, previous_checksum, "
      "version_timestamp, source_uri) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13) ON CONFLICT(project_id, file_path) DO UPDATE SET checksum = excluded.checksum, "
      "file_size = excluded.file_size, modified_timestamp = excluded.modified_timestamp, "
      "text_extractable = excluded.text_extractable, output_filename = excluded.output_filename, "
      "file_id = excluded.file_id, author_id = excluded.author_id, version_number = "
      "excluded.version_number, previous_checksum = excluded.previous_checksum, "
      "version_timestamp = excluded.version_timestamp, source_uri = "
      "COALESCE(excluded.source_uri, file_metadata.source_uri)");
  if (!stmt)
    return std::unexpected("Failed to prepare batch update statement: " + stmt.error());
  // An error on any entry returns with the transaction uncommitted, so dropping it undoes the
  // entries already written.
  for (const auto& [path, m] : entries) {
    // The rows outlive the statement, which ends with this function: no text is copied.
    auto bound = stmt->bind_as(Statement::Texts::borrowed, project_id, path, m.checksum,
                               m.file_size, m.modified_timestamp, m.text_extractable,
                               m.output_filename, m.file_id, m.author_id, m.version_number,
                               m.previous_checksum, m.version_timestamp, m.source_uri);
    if (!bound)
      return std::unexpected("Failed to execute batch update: " + bound.error());
    if (auto r = stmt->run(); !r)
      return std::unexpected("Failed to execute batch update: " + r.error());
  }
  // On success the optional is filled; the wrapper lets the staged batch and the direct writer
  // pass the same type to commit_staged.
  return std::optional<Transaction>(std::move(*tx));
}

// Needs a filled optional, since it is dereferenced without a check. Both callers make sure of
// that first.
std::expected<void, std::string> commit_staged(std::optional<Transaction>& tx) {
  if (auto r = tx->commit(); !r)
    return std::unexpected("Failed to commit batch update transaction: " + r.error());
  return {};
}

} // namespace

std::expected<void, std::string>
batch_update_file_metadata(std::string_view project_id,
                           std::span<const FileMetadataEntry> entries) {
  // Nothing to write, so the store is not even opened.
  if (entries.empty())
    return {};
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // Declared after `db`, so on every return the transaction is destroyed before its connection.
  auto staged = stage_file_metadata(*db, project_id, entries);
  if (!staged)
    return std::unexpected(staged.error());
  return commit_staged(*staged);
}

// State shared by the batch object and its background task. There is no lock: the task writes the
// fields, and the batch reads them only after waiting for the task. A finished task leaves either
// `failure` or `tx` set, or neither when there were no rows.
struct StagedFileMetadataBatch::Staging {
  std::string project_id;
  // Kept here because the upsert binds its texts by reference, so they must stay alive while the
  // task runs.
  std::vector<FileMetadataEntry> rows;
  std::optional<Database> db;
  std::optional<std::string> failure;
  std::optional<Transaction> tx; // dropped before the connection
};

// Starts the write and reports no error itself; whatever goes wrong in the task is held in
// `failure` until commit() returns it. The lambda holds its own reference to the staging block, so
// the block lives as long as the task needs it.
StagedFileMetadataBatch::StagedFileMetadataBatch(std::string project_id,
                                                 std::vector<FileMetadataEntry> entries)
    : staging_(std::make_shared<Staging>(Staging{std::move(project_id), std::move(entries),
                                                 std::nullopt, std::nullopt, std::nullopt})) {
  staged_ = utils::start_task([s = staging_] {
    // Neither `failure` nor `tx` is set for an empty batch, which commit() reports as success.
    if (s->rows.empty())
      return;
    auto opened = open_database(s->project_id);
    if (!opened) {
      s->failure = std::move(opened.error());
      return;
    }
    // The connection is put in its final place before the transaction is begun on it, because both
    // must outlive this task.
    s->db.emplace(std::move(*opened));
    auto staged = stage_file_metadata(*s->db, s->project_id, s->rows);
    if (!staged)
      s->failure = std::move(staged.error());
    else if (*staged)
      s->tx.emplace(std::move(**staged));
  });
}

// Ends the batch once, whatever the result. Blocks until the background write is done, then
// returns its stored error or commits.
std::expected<void, std::string> StagedFileMetadataBatch::commit() {
  if (decided_)
    return std::unexpected(std::string("Failed to commit batch update transaction: already ended"));
  // Set before the outcome is known, so a failed commit also counts as the end and cannot be
  // retried on this object.
  decided_ = true;
  staged_.wait();
  // Starts as success, which is the answer for an empty batch.
  std::expected<void, std::string> outcome;
  if (staging_->failure)
    outcome = std::unexpected(*staging_->failure);
  else if (staging_->tx)
    outcome = commit_staged(staging_->tx);
  // Closing the store's last connection copies its log back and waits for the disk, which the
  // build need not wait for: only the batch's end does.
  closing_ = utils::start_task([s = std::move(staging_)]() mutable { s.reset(); });
  // The result was settled before the closing task began. From here on staging_ is null, which is
  // why decided_ must turn a second call away before it is used.
  return outcome;
}

StagedFileMetadataBatch::~StagedFileMetadataBatch() {
  // A batch never kept is rolled back as its transaction is dropped here.
  if (staged_.valid())
    staged_.wait();
}

// The identifier is computed from the project id without a query, but it is returned only once the
// author row has been ensured.
std::expected<std::string, std::string> get_or_create_default_author(std::string_view project_id) {
  std::string author_id = default_author_id(project_id);
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  if (auto r = insert_default_author(*db, project_id, utils::now_rfc3339()); !r)
    return std::unexpected("Failed to ensure default author: " + r.error());
  return author_id;
}

// Paths are compared as exact strings. With rows a, b and c and `kept` holding b and d, a and c
// are deleted and 2 is returned; d has no row and is ignored. An empty `kept` removes all of the
// project's rows.
std::expected<std::size_t, std::string>
prune_file_metadata(std::string_view project_id, const std::unordered_set<std::string>& kept) {
  if (!database_exists(project_id))
    return 0;
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // Immediate takes the write lock before the select, so no other writer can change the rows
  // between choosing them and deleting them.
  auto tx = db->transaction(TransactionKind::immediate);
  if (!tx)
    return std::unexpected(tx.error());
  // Paths are gathered first and deleted later, so the table is not changed while the select walks
  // it. The inner block ends the select statement before the first delete.
  std::vector<std::string> gone;
  {
    auto stmt = db->prepare("SELECT file_path FROM file_metadata WHERE project_id = ?1");
    if (!stmt)
      return std::unexpected(stmt.error());
    if (auto b = stmt->bind(project_id); !b)
      return std::unexpected(b.error());
    while (true) {
      auto row = stmt->step();
      if (!row)
        return std::unexpected(row.error());
      if (!*row)
        break;
      auto path = stmt->text(0);
      if (!path)
        return std::unexpected(path.error());
      if (!kept.contains(*path))
        gone.push_back(std::move(*path));
    }
  }
  // Nothing was changed, so the transaction is simply dropped without a commit.
  if (gone.empty())
    return 0;
  auto remove = db->prepare("DELETE FROM file_metadata WHERE project_id = ?1 AND file_path = ?2");
  if (!remove)
    return std::unexpected(remove.error());
  for (const auto& path : gone) {
    if (auto b = remove->bind(project_id, path); !b)
      return std::unexpected(b.error());
    if (auto ran = remove->run(); !ran)
      return std::unexpected(ran.error());
  }
  if (auto ok = tx->commit(); !ok)
    return std::unexpected(ok.error());
  // Each gathered path is one row, and the lock held since the select keeps that so, hence the
  // list size is the number removed.
  return gone.size();
}

} // namespace vellumark::store
