#pragma once
// The folders under a "projects" folder, listed once for every caller that walks them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::store {

struct ProjectFolder {
  std::filesystem::path path;
  // The folder's name, when it is valid UTF-8.
  std::optional<std::string> name;
};

struct ProjectFolderError {
  enum class Stage { open, entry };
  Stage stage = Stage::open;
  std::string message;
  // What was listed before the failing entry.
  std::vector<ProjectFolder> listed;
};

// Every sub-folder (links followed), in directory order.
std::expected<std::vector<ProjectFolder>, ProjectFolderError>
list_project_folders(const std::filesystem::path& projects);

// The error behind the caller's own text for its stage.
std::string project_folder_error_text(const ProjectFolderError& e, std::string_view open_text,
                                      std::string_view entry_text);

// True when the folder holds a legacy record or a store.
bool holds_project(const std::filesystem::path& folder);

} // namespace vellumark::store