/*
 * Runs the JSON-to-SQLite migration for one requested project or for each folder under "projects",
 * and answers with a JSON array of results. migrate_json_to_sqlite picks the ids, timed_migration
 * runs and times each one, and to_json shapes the entry. An error fails the whole command when one
 * project was requested; in a run over the folders it becomes an entry and the loop goes on.
 */
#include "store/migrate_commands.hpp"

#include "store/migrate.hpp"
#include "store/project_commands.hpp"
#include "store/project_folders.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

#include <chrono>
#include <filesystem>
#include <vector>

namespace vellumark::store {

namespace fs = std::filesystem;

namespace {

// On an error the result, with its measured time, is dropped and just the message is returned.
// That is why the loop over all folders keeps a start time of its own.
std::expected<MigrationResult, std::string> timed_migration(const std::string& project_id) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = store::migrate_single_project(project_id);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  MigrationResult r;
  r.project_id = project_id;
  r.duration_ms = static_cast<std::uint64_t>(elapsed.count());
  if (!outcome)
    return std::unexpected(outcome.error());
  r.success = outcome->success;
  r.files_migrated = outcome->files_migrated;
  r.labels_migrated = outcome->labels_migrated;
  r.outputs_migrated = outcome->outputs_migrated;
  r.error = outcome->error;
  return r;
}

} // namespace

nlohmann::ordered_json to_json(const MigrationResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project_id"] = r.project_id;
  j["success"] = r.success;
  j["files_migrated"] = r.files_migrated;
  j["labels_migrated"] = r.labels_migrated;
  j["outputs_migrated"] = r.outputs_migrated;
  // The key is present either way, with null for no error.
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  j["duration_ms"] = r.duration_ms;
  return j;
}

std::expected<nlohmann::ordered_json, std::string> migrate_json_to_sqlite(const MigrateArgs& args,
                                                                          handler::AppHandle&) {
  const std::optional<std::string>& requested = args.project_id;
  // Checked before the id is used to build a path.
  if (requested) {
    if (auto ok = check_project_id(*requested); !ok)
      return std::unexpected(ok.error());
  }

  auto support = utils::ensure_app_support_dir();
  if (!support)
    return std::unexpected(support.error());
  const fs::path projects = *support / "projects";
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  std::error_code ec;
  (void)fs::status(projects, ec);
  // A missing or unreadable "projects" folder gives an empty array and no error, even if a
  // particular project was requested.
  if (ec || !fs::exists(projects, ec))
    return reply;

  if (requested) {
    auto result = timed_migration(*requested);
    if (!result)
      return std::unexpected(result.error());
    reply.push_back(to_json(*result));
    return reply;
  }

  auto listed = store::list_project_folders(projects);
  if (!listed) {
    return std::unexpected(store::project_folder_error_text(
        listed.error(), "Failed to read projects directory: ", "Failed to read directory entry: "));
  }
  std::vector<std::string> names;
  for (auto& folder : *listed) {
    // Folders without a name value are passed over, as are staging folders an interrupted
    // migration left behind.
    if (folder.name && !store::is_migration_staging_name(*folder.name))
      names.push_back(std::move(*folder.name));
  }
  // Migrations run after the listing: each one adds and removes a staging folder under
  // "projects", which must not show up in the listing.
  for (const auto& name : names) {
    const auto start = std::chrono::steady_clock::now();
    auto result = timed_migration(name);
    if (result) {
      reply.push_back(to_json(*result));
      continue;
    }
    // success stays false and the counts stay 0 by default, so only the id, the error and the time
    // need filling in.
    MigrationResult failed;
    failed.project_id = name;
    failed.error = result.error();
    failed.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    reply.push_back(to_json(failed));
  }
  return reply;
}

} // namespace vellumark::store
