#pragma once
// The application's folders, in the desktop's base directories: the application-support folder
// with the project stores, settings and shared files in the user's data folder, and the output
// library with one folder per project in the user's documents folder. Nothing else in the system
// builds these paths itself. They are read from the environment on every call, as the desktop's
// rules give them, rather than from a library that keeps the first answer for the process.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::utils {

using PathResult = std::expected<std::filesystem::path, std::string>;

// HOME taken verbatim; "HOME environment variable not set" when unset or not valid UTF-8.
PathResult home_dir();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else HOME/.local/share.
// Fails as home_dir does.
PathResult user_data_dir();

// The user's documents folder: XDG_DOCUMENTS_DIR in user-dirs.dirs of the user's configuration
// folder ($XDG_CONFIG_HOME when absolute, else HOME/.config), localised by the desktop, else
// HOME/Documents. Fails as home_dir does.
PathResult user_documents_dir();

// user_data_dir()/Vellumark. Creates nothing. (The web view keeps its own storage in
// user_data_dir()/vellumark, lower case: a folder apart from this one.)
PathResult get_app_support_dir();

// Creates the application-support folder, then its "projects" and "logs" folders, and returns
// the application-support folder.
PathResult ensure_app_support_dir();

// The project's folder under "projects" (not created). Runs ensure_app_support_dir first. An
// identifier that is not one plain folder name is refused before anything is touched.
PathResult get_project_dir(std::string_view project_id);

// The project's legacy record file ".vellumark.json".
PathResult get_metadata_path(std::string_view project_id);

// user_documents_dir()/Vellumark Library. Creates nothing.
PathResult get_vellumark_library_dir();

// Creates the project's output folder with "combined" and "individual" in it and returns it.
PathResult ensure_vellumark_directories(std::string_view folder_name);

// Empties the output folder's "combined" and "individual" folders and removes the ".zip" files
// lying in the output folder itself. A missing output folder is success.
std::expected<void, std::string> clear_vellumark_directory(std::string_view folder_name);

} // namespace vellumark::utils
