/*
 * Lists the direct sub-folders of a folder, turns a listing failure into the caller's wording, and
 * tests a folder for either of two marker files.
 */
#include "store/project_folders.hpp"

#include "utils/fs.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vellumark::store {

namespace fs = std::filesystem;

std::expected<std::vector<ProjectFolder>, ProjectFolderError>
list_project_folders(const fs::path& projects) {
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec)
    return std::unexpected(ProjectFolderError{ProjectFolderError::Stage::open, ec.message(), {}});
  std::vector<ProjectFolder> out;
  // The shared error code outlives the loop, so a failed step is told apart from the normal end
  // and returned with the folders found so far. The folder test has its own code: an entry that
  // can't be examined is skipped.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec))
      continue;
    out.push_back({it->path(), utils::file_name_utf8(it->path())});
  }
  if (ec) {
    return std::unexpected(
        ProjectFolderError{ProjectFolderError::Stage::entry, ec.message(), std::move(out)});
  }
  return out;
}

std::string project_folder_error_text(const ProjectFolderError& e, std::string_view open_text,
                                      std::string_view entry_text) {
  return fmt::format("{}{}", e.stage == ProjectFolderError::Stage::open ? open_text : entry_text,
                     e.message);
}

bool holds_project(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".vellumark.json", ec) || fs::exists(folder / "metadata.db", ec);
}

} // namespace vellumark::store
