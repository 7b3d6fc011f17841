#pragma once
// Moving projects of the older JSON layout into SQLite stores, on request.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>

namespace vellumark::store {

struct MigrationResult {
  std::string project_id;
  bool success = false;
  std::uint64_t files_migrated = 0;
  std::uint64_t labels_migrated = 0;
  std::uint64_t outputs_migrated = 0;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
};

nlohmann::ordered_json to_json(const MigrationResult& r);

// `projectId` optional: one project, or every folder under "projects".
struct MigrateArgs {
  std::optional<std::string> project_id;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &MigrateArgs::project_id)};
  }
};

std::expected<nlohmann::ordered_json, std::string> migrate_json_to_sqlite(const MigrateArgs& args,
                                                                          handler::AppHandle& app);

} // namespace vellumark::store