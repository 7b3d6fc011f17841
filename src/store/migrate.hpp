#pragma once
// Moving a project of the older layout (one ".vellumark.json" file) into a SQLite store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::store {

struct MigrationOutcome {
  std::optional<std::string> error;
  std::uint64_t files_migrated = 0;
  std::uint64_t labels_migrated = 0;
  std::uint64_t outputs_migrated = 0;
  bool success = false;
};

// Copies the legacy record into a new store. The store is built under a temporary name and only
// moved into the project's folder once every row is committed and counted, so a failure leaves
// the project exactly as it was: JSON only, free to be migrated again.
std::expected<MigrationOutcome, std::string> migrate_single_project(const std::string& project_id);

// The folder under "projects" in which the store of a migrating project is built; it is never a
// project of its own.
std::string migration_staging_name(const std::string& project_id);
bool is_migration_staging_name(std::string_view folder_name);

// The legacy file's top-level "shortcuts" value as compact JSON ("[]" without one).
std::expected<std::string, std::string>
legacy_shortcuts_json_from_metadata_file(const std::string& project_id);

} // namespace vellumark::store