#pragma once
// The column browser's commands: the home folder, one folder's listing, a whole folder tree,
// which paths are files or folders, which paths exist, and a path's parent. They only read the
// file system. Listings and trees never show the six system names, and both start from a path
// resolved by `resolve_path`. Kinds follow links: a link counts as what it leads to, and a link
// whose target is missing is left out.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumark::sources {

struct DirectoryEntry {
  std::string path;
  std::string name;
  bool is_file = false;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
  std::optional<std::string> extension;
};
nlohmann::ordered_json to_json(const DirectoryEntry& entry);

struct DirectoryNode {
  std::string path;
  std::string name;
  bool is_file = false;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
  // Null for files and for folders left with no children.
  std::optional<std::vector<DirectoryNode>> children;
};
nlohmann::ordered_json to_json(const DirectoryNode& node);

// The depth budget of `read_directory_tree`: the root and 99 levels below it.
inline constexpr unsigned kDirectoryTreeDepth = 100;

// The canonical path; failing that the path made absolute, or the working folder's error text.
std::expected<std::filesystem::path, std::string>
canonical_or_absolute(const std::filesystem::path& path);

// The path to work on: canonical when it can be made so, else absolute. "Path does not exist: {}"
// when nothing is there; "Failed to resolve path {}: {}" without a working folder.
std::expected<std::filesystem::path, std::string> resolve_path(std::string_view text);

// ".git", ".venv", ".DS_Store", "Thumbs.db", "__pycache__" and "node_modules", exactly.
bool is_system_file(std::string_view name);

// The tree below `path`, `budget` levels deep at most (0 gives nothing; a regular file with a
// system name too). Links are followed, except a link back into a folder that is already on the
// way down from the root: that one is shown as a folder without children, so the tree never
// repeats itself.
std::expected<std::optional<DirectoryNode>, std::string>
build_directory_tree(const std::filesystem::path& path, unsigned budget);

using Reply = std::expected<nlohmann::ordered_json, std::string>;

Reply get_home_directory(const handler::NoArgs& args, handler::AppHandle& app);

struct ListDirectoryContentsArgs {
  std::string dir_path;
  std::optional<bool> show_hidden;
  static constexpr auto args() {
    return std::tuple{handler::arg("dirPath", &ListDirectoryContentsArgs::dir_path),
                      handler::arg("showHidden", &ListDirectoryContentsArgs::show_hidden)};
  }
};

Reply list_directory_contents(const ListDirectoryContentsArgs& args, handler::AppHandle& app);

struct ReadDirectoryTreeArgs {
  std::string root_path;
  static constexpr auto args() {
    return std::tuple{handler::arg("rootPath", &ReadDirectoryTreeArgs::root_path)};
  }
};

Reply read_directory_tree(const ReadDirectoryTreeArgs& args, handler::AppHandle& app);

struct PathsArgs {
  std::vector<std::string> paths;
  static constexpr auto args() { return std::tuple{handler::arg("paths", &PathsArgs::paths)}; }
};

Reply check_path_types(const PathsArgs& args, handler::AppHandle& app);
Reply validate_paths(const PathsArgs& args, handler::AppHandle& app);

struct GetParentDirectoryArgs {
  std::string path_str;
  static constexpr auto args() {
    return std::tuple{handler::arg("pathStr", &GetParentDirectoryArgs::path_str)};
  }
};

Reply get_parent_directory(const GetParentDirectoryArgs& args, handler::AppHandle& app);

} // namespace vellumark::sources