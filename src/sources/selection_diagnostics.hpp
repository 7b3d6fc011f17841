#pragma once
// Two read-only looks at a project's stored selection: whether the folders that were fully
// selected at the last build have gained supported files since, and the numbers behind what the
// page shows (kinds, paths outside the project root, duplicates, and the selection scan's totals).

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::store {
struct ProjectMetadata;
}

namespace vellumark::sources {

// True when a folder that stood in both the selection and the last build's selection holds a
// supported file of at most 200 MiB that the last build did not convert.
bool has_new_files_in_selected_folders(const store::ProjectMetadata& project);

struct ContextSelectionDiagnostics {
  std::string project_id;
  std::optional<std::string> project_root_path;
  std::uint64_t selected_paths_total = 0;
  std::uint64_t count_local_paths = 0;
  std::uint64_t count_gmail = 0;
  std::uint64_t count_gmail_thread = 0;
  std::uint64_t count_cloud_file_paths = 0;
  std::uint64_t count_web = 0;
  std::uint64_t count_calibre = 0;
  std::uint64_t count_epub = 0;
  std::uint64_t local_under_project_root = 0;
  std::uint64_t local_outside_project_root = 0;
  std::uint64_t supported_files = 0;
  std::uint64_t ui_supported_total = 0;
  std::uint64_t engine_total = 0;
  std::uint64_t cloud_file_items = 0;
  std::uint64_t duplicate_local_after_normalize = 0;
  std::uint64_t duplicate_local_groups_normalized = 0;
  std::uint64_t duplicate_local_after_canonical = 0;
  std::uint64_t duplicate_local_groups_canonical = 0;
  std::vector<std::string> sample_duplicate_normalized_keys;
  std::vector<std::string> sample_duplicate_canonical_keys;
  std::string note_non_visible_local_paths;
};
nlohmann::ordered_json to_json(const ContextSelectionDiagnostics& d);

ContextSelectionDiagnostics diagnose_selection(const store::ProjectMetadata& project);

using Reply = std::expected<nlohmann::ordered_json, std::string>;

Reply check_for_new_files_in_directories(const handler::ProjectArgs& args, handler::AppHandle& app);
Reply diagnose_context_selection(const handler::ProjectArgs& args, handler::AppHandle& app);

} // namespace vellumark::sources