/*
 * Turns paths from command arguments into JSON answers about the file system. The listing, the
 * tree and the per-path checks rest on one stat helper that follows links, so kind, size, time and
 * identity are those of a link's target. Listing and tree resolve their path first, then scan
 * inside run_blocking_work, fill plain structs, sort them and convert them with to_json. The tree
 * recursion shares one stack of folder identities, pushed before a folder's children are visited
 * and popped afterwards, which is what ends link cycles.
 */
#include "sources/file_browser.hpp"

#include "handler/blocking_work.hpp"
#include "sources/scan_local_path.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vellumark::sources {

namespace fs = std::filesystem;

namespace {

// What a path leads to, links followed.
struct Metadata {
  bool is_file = false;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
  // Device and inode identify a folder whatever path led to it; build_tree compares them.
  dev_t device = 0;
  ino_t inode = 0;
};

// Uses stat, not lstat, so a link without a target fails here just like a missing path. A socket
// or device succeeds with is_file and is_dir both false.
std::expected<Metadata, std::string> read_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  Metadata m;
  m.is_file = S_ISREG(st.st_mode);
  m.is_dir = S_ISDIR(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.modified = utils::format_local_time(utils::UnixTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  m.device = st.st_dev;
  m.inode = st.st_ino;
  return m;
}

std::string display_name(const fs::path& path) {
  return utils::file_name_utf8(path).value_or("unknown");
}

// A name that is not valid UTF-8 is shown whatever it looks like.
bool hidden_from_listing(const std::string& name, bool show_hidden) {
  if (!utils::is_valid_utf8(name)) {
    return false;
  }
  // System names stay hidden even with show_hidden set; the flag only lifts the rule for a leading
  // dot. So ".git" never shows, while ".bashrc" shows on request.
  return is_system_file(name) || (!show_hidden && name.starts_with('.'));
}

// Sort group of a name in a listing, lowest first. The double underscore must be tested before the
// single one, or "__init__.py" would land in group 1 instead of 0.
int name_rank(std::string_view name) {
  if (name.starts_with("__")) {
    return 0;
  }
  if (name.starts_with('_')) {
    return 1;
  }
  if (name.starts_with('~')) {
    return 2;
  }
  return 3;
}

// Both fields are needed, because inode numbers are unique only within one device.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

// Recursive worker of build_directory_tree. An error means stat failed, an empty optional that the
// path is left out on purpose; a parent skips the child in both cases, but at the root the caller
// can tell them apart. `above` holds the folders from the root down to the current one and is
// handed back as it was received.
std::expected<std::optional<DirectoryNode>, std::string>
build_tree(const fs::path& path, unsigned budget, std::vector<FolderId>& above,
           const std::vector<std::string>& own) {
  // With a budget of 2 the root is built with 2 and its children with 1; grandchildren get 0 and
  // vanish, so a folder on the last level has null children even when it holds files.
  if (budget == 0) {
    return std::nullopt;
  }
  auto meta = read_metadata(path);
  if (!meta) {
    return std::unexpected("Failed to get metadata: " + meta.error());
  }
  DirectoryNode node;
  node.path = utils::path_text(path);
  node.name = display_name(path);
  node.modified = meta->modified;
  if (meta->is_file) {
    // Matters for the root, since the loop below already drops system names among children. A
    // folder with such a name is still opened when it is the root itself.
    if (is_system_file(path.filename().native())) {
      return std::nullopt;
    }
    node.is_file = true;
    node.size = meta->size;
    return node;
  }
  node.is_dir = true;
  // Compared with the ancestors only, not with every folder seen: two sibling links to one folder
  // elsewhere are both expanded, while a link inside "a" that leads back to "a" stops there.
  const FolderId id{meta->device, meta->inode};
  // A link back into a folder on the way down would repeat that folder's tree to the budget.
  if (std::find(above.begin(), above.end(), id) != above.end()) {
    return node;
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // A folder that cannot be opened stays in the tree with null children and does not fail the
  // whole answer.
  if (ec) {
    return node;
  }
  // Pushed only after the early returns above, so that the single pop after the loop matches it.
  above.push_back(id);
  std::vector<DirectoryNode> children;
  // The error code form of increment ends the scan on a read error without throwing; children
  // found so far are kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path child = it->path();
    if (is_system_file(child.filename().native()) || is_own_application_folder(child, own)) {
      continue;
    }
    auto built = build_tree(child, budget - 1, above, own);
    // The call must have succeeded and also have produced a node.
    if (built && *built) {
      children.push_back(std::move(**built));
    }
  }
  above.pop_back();
  if (!children.empty()) {
    // Folders first, then byte order of the names, so "Zeta" comes before "alpha". The prefix
    // groups of the listing are not used here.
    std::stable_sort(children.begin(), children.end(),
                     [](const DirectoryNode& a, const DirectoryNode& b) {
                       if (a.is_dir != b.is_dir) {
                         return a.is_dir;
                       }
                       return a.name < b.name;
                     });
    node.children = std::move(children);
  }
  return node;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utils::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// The parent by the text alone. A trailing "/" and "." components after the first do not count
// as components; the root and the empty text have no parent.
std::optional<std::string> parent_text(std::string_view text) {
  // Gives the length left after cutting trailing slashes and "." components, but keeps a lone
  // leading slash. For "/a/./" the end goes 5, 4, 3, 2, which leaves "/a".
  auto trim_tail = [&](std::size_t end) {
    for (;;) {
      while (end > 1 && text[end - 1] == '/') {
        --end;
      }
      if (end >= 2 && text[end - 1] == '.' && text[end - 2] == '/') {
        end -= 1;
        continue;
      }
      return end;
    }
  };
  std::size_t end = trim_tail(text.size());
  if (end == 0 || (end == 1 && text[0] == '/')) {
    return std::nullopt;
  }
  // For a single name such as "docs" no slash is found and the parent is the empty text, which is
  // not the same as having no parent.
  const auto slash = text.rfind('/', end - 1);
  if (slash == std::string_view::npos) {
    return std::string();
  }
  // The slash is passed along so that the root survives: for "/a" it is at 0, trim_tail(1) gives 1
  // and the parent is "/". For "a//b" it is at 2 and the parent is "a".
  const std::size_t parent_end = trim_tail(slash + 1);
  return std::string(text.substr(0, parent_end));
}

} // namespace

// Absent optionals are written as null, not left out, so each entry has the same keys in the same
// order.
nlohmann::ordered_json to_json(const DirectoryEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["name"] = e.name;
  j["is_file"] = e.is_file;
  j["is_dir"] = e.is_dir;
  j["size"] = e.size ? nlohmann::ordered_json(*e.size) : nullptr;
  j["modified"] = e.modified ? nlohmann::ordered_json(*e.modified) : nullptr;
  j["extension"] = e.extension ? nlohmann::ordered_json(*e.extension) : nullptr;
  return j;
}

// Recurses into the children, so its depth is bounded by the budget the tree was built with.
nlohmann::ordered_json to_json(const DirectoryNode& n) {
  nlohmann::ordered_json j;
  j["path"] = n.path;
  j["name"] = n.name;
  j["is_file"] = n.is_file;
  j["is_dir"] = n.is_dir;
  j["size"] = n.size ? nlohmann::ordered_json(*n.size) : nullptr;
  j["modified"] = n.modified ? nlohmann::ordered_json(*n.modified) : nullptr;
  if (n.children) {
    auto children = nlohmann::ordered_json::array();
    for (const auto& c : *n.children) {
      children.push_back(to_json(c));
    }
    j["children"] = std::move(children);
  } else {
    j["children"] = nullptr;
  }
  return j;
}

// fs::canonical needs an existing path, so the fallback serves those it cannot resolve. It only
// puts the working folder in front: with "/w" a missing "a/../b" becomes "/w/a/../b", links and
// ".." untouched.
std::expected<fs::path, std::string> canonical_or_absolute(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) {
    return canonical;
  }
  if (path.is_absolute()) {
    return path;
  }
  auto cwd = fs::current_path(ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return cwd / path;
}

// The stat comes first because canonical_or_absolute would let a missing path through.
std::expected<fs::path, std::string> resolve_path(std::string_view text) {
  const fs::path path(text);
  if (!read_metadata(path)) {
    return std::unexpected(fmt::format("Path does not exist: {}", text));
  }
  auto resolved = canonical_or_absolute(path);
  if (!resolved) {
    return std::unexpected(fmt::format("Failed to resolve path {}: {}", text, resolved.error()));
  }
  return resolved;
}

bool is_system_file(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      ".git", ".venv", ".DS_Store", "Thumbs.db", "__pycache__", "node_modules"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Looks up the application's own folders once for the whole walk. The path is used as given, so a
// caller who wants it resolved must do that first.
std::expected<std::optional<DirectoryNode>, std::string> build_directory_tree(const fs::path& path,
                                                                              unsigned budget) {
  std::vector<FolderId> above;
  return build_tree(path, budget, above, own_application_folders());
}

// A HOME that is unset or not valid UTF-8 falls through to USERPROFILE. Whether the folder exists
// is not checked.
Reply get_home_directory(const handler::NoArgs&, handler::AppHandle&) {
  if (auto home = env_text("HOME")) {
    return *home;
  }
  if (auto profile = env_text("USERPROFILE")) {
    return *profile;
  }
  return std::unexpected(std::string("Could not determine home directory"));
}

// A bad root fails the command, while an unreadable entry inside it is only skipped.
Reply list_directory_contents(const ListDirectoryContentsArgs& args, handler::AppHandle&) {
  const auto& dir_path = args.dir_path;
  const auto& show_hidden = args.show_hidden;
  const bool hidden = show_hidden.value_or(false);
  auto resolved = resolve_path(dir_path);
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  // Read again because resolve_path hands back only the path; this also catches a folder removed
  // in between.
  auto meta = read_metadata(*resolved);
  if (!meta) {
    return std::unexpected(fmt::format("Directory does not exist: {}", dir_path));
  }
  if (!meta->is_dir) {
    return std::unexpected(fmt::format("Path is not a directory: {}", dir_path));
  }
  return handler::run_blocking_work("Failed to list directory contents", [&]() -> Reply {
    std::error_code ec;
    fs::directory_iterator it(*resolved, ec);
    if (ec) {
      return std::unexpected("Failed to read directory: " + ec.message());
    }
    std::vector<DirectoryEntry> entries;
    // The application's own folders are not offered: a pack never reads itself.
    const auto own = own_application_folders();
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      if (hidden_from_listing(path.filename().native(), hidden) ||
          is_own_application_folder(path, own)) {
        continue;
      }
      auto m = read_metadata(path);
      // A link without a target, or a file deleted since the iterator saw it, drops out here.
      if (!m) {
        continue;
      }
      DirectoryEntry e;
      e.path = utils::path_text(path);
      e.name = display_name(path);
      e.is_file = m->is_file;
      e.is_dir = m->is_dir;
      e.modified = m->modified;
      if (m->is_file) {
        e.size = m->size;
        e.extension = utils::extension_utf8(path);
      }
      entries.push_back(std::move(e));
    }
    // Folders first, then the name_rank group, then byte order: files come out as "__a", "_b",
    // "~c", "B", "a".
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DirectoryEntry& a, const DirectoryEntry& b) {
                       if (a.is_dir != b.is_dir) {
                         return a.is_dir;
                       }
                       const int ra = name_rank(a.name);
                       const int rb = name_rank(b.name);
                       if (ra != rb) {
                         return ra < rb;
                       }
                       return a.name < b.name;
                     });
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
      out.push_back(to_json(e));
    }
    return out;
  });
}

Reply read_directory_tree(const ReadDirectoryTreeArgs& args, handler::AppHandle&) {
  const auto& root_path = args.root_path;
  auto resolved = resolve_path(root_path);
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  if (!read_metadata(*resolved)) {
    return std::unexpected(fmt::format("Path does not exist: {}", root_path));
  }
  return handler::run_blocking_work("Failed to read directory tree", [&]() -> Reply {
    auto tree = build_directory_tree(*resolved, kDirectoryTreeDepth);
    if (!tree) {
      return std::unexpected(tree.error());
    }
    // The budget is not 0 here, so an empty result means a root that is a regular file with a
    // system name. Any other regular file gives a single node.
    if (!*tree) {
      return std::unexpected(std::string("Failed to build directory tree"));
    }
    return to_json(**tree);
  });
}

// Paths are not resolved but echoed as received, so the caller can match answers to its input.
// Unreadable ones are left out, and the answer may be shorter than the input.
Reply check_path_types(const PathsArgs& args, handler::AppHandle&) {
  const auto& paths = args.paths;
  return handler::run_blocking_work("Failed to check path types", [&]() -> Reply {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : paths) {
      auto m = read_metadata(p);
      if (!m) {
        continue;
      }
      nlohmann::ordered_json j;
      j["path"] = p;
      j["is_file"] = m->is_file;
      j["is_dir"] = m->is_dir;
      out.push_back(std::move(j));
    }
    return out;
  });
}

// Gives one object for each input path, in order and with duplicates, unlike check_path_types. Any
// stat failure counts as missing, also one caused by a parent folder that may not be searched.
Reply validate_paths(const PathsArgs& args, handler::AppHandle&) {
  const auto& paths = args.paths;
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : paths) {
    const bool exists = read_metadata(p).has_value();
    nlohmann::ordered_json j;
    j["path"] = p;
    j["exists"] = exists;
    j["error"] = exists ? nlohmann::ordered_json(nullptr) : "Path does not exist";
    out.push_back(std::move(j));
  }
  return out;
}

// Works on the text alone, so the path need not exist. The root gives null, a single name such as
// "docs" an empty string.
Reply get_parent_directory(const GetParentDirectoryArgs& args, handler::AppHandle&) {
  const auto& path = args.path_str;
  auto parent = parent_text(path);
  if (!parent) {
    return nullptr;
  }
  return utils::lossy_utf8(*parent);
}

} // namespace vellumark::sources
