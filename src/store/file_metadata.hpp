#pragma once
// The per-file records of the pack build (table file_metadata) and the project's default author.

#include "store/database.hpp"
#include "utils/work_pool.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellumark::store {

// Every field may be absent; an absent field is NULL in its column.
struct FileMetadata {
  std::optional<std::string> checksum;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> modified_timestamp;
  std::optional<bool> text_extractable;
  std::optional<std::string> output_filename;
  std::optional<std::string> file_id;
  std::optional<std::string> author_id;
  std::optional<std::int32_t> version_number;
  std::optional<std::string> previous_checksum;
  std::optional<std::string> version_timestamp;
  std::optional<std::string> source_uri;

  bool operator==(const FileMetadata&) const = default;
};

// The row of one file on an open store: nothing when there is no row, the database layer's
// error text for any other failure.
std::expected<std::optional<FileMetadata>, std::string>
read_file_metadata_row(Database& db, std::string_view project_id, std::string_view file_path);

// Every row of the project on an open store, by file path.
std::expected<std::unordered_map<std::string, FileMetadata>, std::string>
read_file_metadata_rows(Database& db, std::string_view project_id);

// Nothing when the project has no store (none is created) or the file has no row.
std::expected<std::optional<FileMetadata>, std::string>
get_file_metadata(std::string_view project_id, std::string_view file_path);

using FileMetadataEntry = std::pair<std::string, FileMetadata>;

// Stores every (path, record) pair in one transaction: all or none. An absent source URI keeps
// the stored one; every other absent field clears its column.
std::expected<void, std::string>
batch_update_file_metadata(std::string_view project_id, std::span<const FileMetadataEntry> entries);

// A batch written ahead of the moment it may be kept. The rows go into the store on the file work
// pool, inside one transaction that only commit() ends; a batch dropped before then is rolled
// back, so the stored records stay as they were. commit() gives what batch_update_file_metadata
// would have given. The store accepts no other writer until the batch ends; readers go on. The
// batch's connection is closed when the batch is dropped.
class StagedFileMetadataBatch {
public:
  StagedFileMetadataBatch(std::string project_id, std::vector<FileMetadataEntry> entries);
  StagedFileMetadataBatch(const StagedFileMetadataBatch&) = delete;
  StagedFileMetadataBatch& operator=(const StagedFileMetadataBatch&) = delete;
  ~StagedFileMetadataBatch();
  std::expected<void, std::string> commit();

private:
  struct Staging;
  std::shared_ptr<Staging> staging_;
  utils::Task<void> staged_;  // the rows written, or why they could not be
  utils::Task<void> closing_; // the connection closed once the batch was kept
  bool decided_ = false;
};

// Removes, in one transaction, the project's file rows whose path is not in `kept`: the records of
// items a finished build no longer has. The number removed; 0 without a store.
std::expected<std::size_t, std::string>
prune_file_metadata(std::string_view project_id, const std::unordered_set<std::string>& kept);

// The project's default author identifier, inserting the author row ("Unknown") when missing.
std::expected<std::string, std::string> get_or_create_default_author(std::string_view project_id);

} // namespace vellumark::store