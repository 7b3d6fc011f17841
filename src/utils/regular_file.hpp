#pragma once
// Opening a file that a selection or a converter names, where anything may have been put since it
// was listed.

#include <expected>
#include <filesystem>
#include <string>

namespace vellumark::utils {

// The error for a path that holds something other than a regular file or a folder.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// A descriptor open for reading, the caller's to close, only when the path is a regular file: a
// FIFO, socket or device put where a file was is refused without blocking (kNotRegularFile), a
// folder with the system's "Is a directory". Other errors are the system's description.
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path);

} // namespace vellumark::utils
