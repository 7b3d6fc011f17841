#pragma once
// File helpers: whole-file reads and the write-to-".tmp"-then-rename rule for JSON files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vellumark::utils {

// The error is the operating system's description of the failure. With a limit, at most that
// many bytes from the start are read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t limit = SIZE_MAX);
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content);
// The pieces one after the other, as one file.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::string_view> pieces);
// The file's text as `parse` reads it (a function giving std::expected), or nothing when the
// file cannot be read or parsed.
template <class Parse>
auto read_parsed(const std::filesystem::path& path, Parse parse)
    -> std::optional<typename std::invoke_result_t<Parse, const std::string&>::value_type> {
  auto text = read_file(path);
  if (!text)
    return std::nullopt;
  auto parsed = parse(*text);
  if (!parsed)
    return std::nullopt;
  return std::move(*parsed);
}

// A file written in a folder without a name: it appears under a name only once it is whole, and
// when it is never named (dropped, or the process ends) nothing of it is left.
class UnnamedFile {
public:
  // The content as an unnamed file of `folder`, or nothing when the folder's file system cannot
  // hold one or no descriptor is free (write it another way then).
  static std::expected<std::optional<UnnamedFile>, std::string>
  write(const std::filesystem::path& folder, std::string_view content);
  // While false, write() gives nothing, as on a file system that holds no unnamed files: for the
  // tests of the other way, which this machine's file systems would never take.
  static void allow(bool allowed);

  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&& other) noexcept;
  ~UnnamedFile();

  // Gives the file `path`, in its folder. A file already there is replaced whole: the content
  // takes `replace_via` (a free name in the same folder) first and is renamed over it.
  std::expected<void, std::string> name(const std::filesystem::path& path,
                                        const std::filesystem::path& replace_via);

private:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes "{path}.tmp" and renames it over `path`.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content);

// True for a path spelled without "." or ".." components and without repeated or trailing
// separators ("/" alone is such a path): joining a name to it with "/" gives another.
bool is_plain_path(std::string_view path);

// The path as UTF-8 text, invalid bytes replaced.
std::string path_text(const std::filesystem::path& path);
// The one spelling of a local path that selections, exclusions, shortcuts and file keys compare:
// "/" as the separator and no trailing separator.
std::string normalize_local_path(std::string_view path);
// normalize_local_path of the path's text.
std::string local_path_key(const std::filesystem::path& path);

// The last path component as UTF-8, or nothing when it is absent or not valid UTF-8.
std::optional<std::string> file_name_utf8(const std::filesystem::path& path);
// The file name without its last extension, as UTF-8.
std::optional<std::string> file_stem_utf8(const std::filesystem::path& path);
// The extension (after the last dot of the file name; none for ".bashrc" or "archive.").
std::optional<std::string> extension_utf8(const std::filesystem::path& path);

// Whether anything stands at the path, a link followed; a path that cannot be examined counts as
// nothing there.
bool path_exists(const std::filesystem::path& path);

// True for a plain folder or file name: not empty, not "." or "..", no slash or backslash.
bool is_plain_name(std::string_view name);

// Resolves paths as std::filesystem::canonical does, each folder once: a file that is not itself
// a link resolves as its folder's canonical path and its name. A stage that resolves thousands
// of files in a few folders asks the file system once per folder and once per file instead of
// once per path component.
class CanonicalPaths {
public:
  // Nothing when the path does not resolve (it is missing or cannot be reached).
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path);

private:
  std::unordered_map<std::string, std::optional<std::filesystem::path>> folders_;
};

} // namespace vellumark::utils
