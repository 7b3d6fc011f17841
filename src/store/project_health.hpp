#pragma once
// Project health: the type and status fields brought into their value sets, a missing root
// derived from the selection, and a local project's root tested on disk. Nothing here writes to a
// store or fails.

#include "store/metadata.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::store {

std::string normalize_project_status(std::string_view status);
std::string normalize_project_root_type(std::string_view root_type);
std::string normalize_project_source_type(std::string_view source_type);

// A selected item is a local path when, trimmed, it is non-empty and either holds no "://" or
// starts with "file://".
bool is_local_filesystem_selection_path(std::string_view item);
// Trimmed, "file://" removed and a leading "~" expanded from HOME (else USERPROFILE).
std::filesystem::path resolve_stored_path_for_fs_check(std::string_view stored);
bool is_file_accessible(std::string_view stored);

ProjectSummary apply_project_health(ProjectSummary summary);

// The former product's projects folder, when it exists as a folder.
std::optional<std::filesystem::path> legacy_scrivmoor_projects_dir();
// Direct subfolders holding ".vellumark.json" or "metadata.db".
std::size_t count_project_like_dirs(const std::filesystem::path& folder);

} // namespace vellumark::store