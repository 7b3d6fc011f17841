#pragma once
// A local file's identity as the store records it: size, SHA-256 checksum and modification
// time. Error texts name the path in double quotes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace vellumark::utils {

// Follows links. "Failed to get metadata for {}: {}".
std::expected<std::uint64_t, std::string> get_file_size(const std::filesystem::path& path);

// Streams the file through one 64 KiB buffer; 64 lower-case hexadecimal digits.
// "Failed to open file {}: {}", "Failed to read file {}: {}".
std::expected<std::string, std::string> compute_file_hash(const std::filesystem::path& path);

// RFC 3339 in UTC, "+00:00", with 0, 3, 6 or 9 fraction digits as the time needs.
// "Failed to get metadata for {}: {}", "Failed to get modified time for {}: {}".
std::expected<std::string, std::string> get_file_modified_time(const std::filesystem::path& path);

// What one status of a file tells of it: its size, and its modification time as
// get_file_modified_time gives it (or that function's "Failed to get modified time" error).
struct FileStamp {
  std::uint64_t size = 0;
  std::expected<std::string, std::string> modified;
};
FileStamp file_stamp(const std::filesystem::path& path, const struct stat& status);
// Size and time from one status call, links followed: "Failed to get metadata for {}: {}".
std::expected<FileStamp, std::string> get_file_stamp(const std::filesystem::path& path);

} // namespace vellumark::utils
