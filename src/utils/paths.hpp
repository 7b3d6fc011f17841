#pragma once
// The application's folders, all derived from HOME: the application-support folder with the
// project stores, settings and shared files, and the output library with one folder per project.
// Nothing else in the system builds these paths itself.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::utils {

using PathResult = std::expected<std::filesystem::path, std::string>;

// HOME taken verbatim; "HOME environment variable not set" when unset or not valid UTF-8.
PathResult home_dir();

// HOME/Library/Application Support/Vellumark. Creates nothing.
PathResult get_app_support_dir();

// Creates the application-support folder, then its "projects" and "logs" folders, and returns
// the application-support folder.
PathResult ensure_app_support_dir();

// The project's folder under "projects" (not created). Runs ensure_app_support_dir first. An
// identifier that is not one plain folder name is refused before anything is touched.
PathResult get_project_dir(std::string_view project_id);

// The project's legacy record file ".vellumark.json".
PathResult get_metadata_path(std::string_view project_id);

// HOME/Documents/Vellumark Library. Creates nothing.
PathResult get_vellumark_library_dir();

// Creates the project's output folder with "combined" and "individual" in it and returns it.
PathResult ensure_vellumark_directories(std::string_view folder_name);

// Empties the output folder's "combined" and "individual" folders and removes the ".zip" files
// lying in the output folder itself. A missing output folder is success.
std::expected<void, std::string> clear_vellumark_directory(std::string_view folder_name);

} // namespace vellumark::utils
