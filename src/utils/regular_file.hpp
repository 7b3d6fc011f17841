#pragma once
// Opening a file that a selection or a converter names, where anything may have been put since it
// was listed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace vellumark::utils {

// The error for a path that holds something other than a regular file or a folder.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// A descriptor open for reading, the caller's to close, only when the path is a regular file: a
// FIFO, socket or device put where a file was is refused without blocking (kNotRegularFile), a
// folder with the system's "Is a directory". Other errors are the system's description.
// `status`, when given, receives the status of the file opened.
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path,
                                                  struct stat* status = nullptr);

// read_file (utils/fs.hpp), which also gives the status of the file as it was opened: what it
// says (size, times) is of the very file read.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          struct stat& status,
                                                          std::size_t limit = SIZE_MAX);

} // namespace vellumark::utils
