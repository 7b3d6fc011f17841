/*
 * Works out what a project summary should say about its location. The type fields are first
 * reduced to known values, then an absent root is inferred from the selected paths, and a local
 * project with a non-empty root is tested on disk. That test decides the status and overrides the
 * stored one; other projects keep a normalized stored status. Stored paths go through one resolver
 * before they reach the file system, and file system errors count as "not there" instead of being
 * passed on.
 */
#include "store/project_health.hpp"

#include "store/project_folders.hpp"

#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vellumark::store {

namespace fs = std::filesystem;

namespace {

// HOME, else USERPROFILE; unset or not valid UTF-8 counts as missing.
std::optional<fs::path> user_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && utils::is_valid_utf8(v))
      return fs::path(v);
  }
  return std::nullopt;
}

// Path components that count: the root, then each name; "." after the start and empty names
// left by repeated or trailing separators are dropped.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty())
      continue;
    // "/w/./a/" gives "/", "w", "a", while ".." is kept as a component because nothing is resolved
    // on disk here.
    if (c == "." && !out.empty())
      continue;
    out.push_back(c);
  }
  return out;
}

fs::path join(const std::vector<fs::path>& parts) {
  fs::path out;
  for (const auto& c : parts)
    out /= c;
  return out;
}

bool is_existing_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Equal components settle it without touching the disk. Otherwise both paths must exist, and their
// canonical forms are compared so that links to one file match.
bool same_file(const fs::path& a, const fs::path& b) {
  if (components(a) == components(b))
    return true;
  std::error_code ec1, ec2;
  if (!fs::exists(a, ec1) || !fs::exists(b, ec2))
    return false;
  const auto ca = fs::canonical(a, ec1);
  const auto cb = fs::canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// Every local selection counts, relative ones too: a relative item shares no component with an
// absolute one, so such a mix has no root.
void infer_root_from_selected_paths(ProjectSummary& s) {
  std::vector<fs::path> local;
  for (const auto& item : s.selected_paths) {
    if (!is_local_filesystem_selection_path(item))
      continue;
    local.push_back(resolve_stored_path_for_fs_check(item));
  }
  if (local.empty())
    return;
  std::vector<fs::path> common = components(local.front());
  // The common prefix only shrinks: "/w/a/x.txt" and "/w/a/b/y.txt" leave "/", "w", "a", so the
  // root is "/w/a". A single selection skips the loop and is its own root.
  for (std::size_t i = 1; i < local.size() && !common.empty(); ++i) {
    const auto other = components(local[i]);
    std::size_t n = 0;
    while (n < common.size() && n < other.size() && common[n] == other[n])
      ++n;
    common.resize(n);
  }
  if (common.empty())
    return;
  const fs::path root = join(common);
  s.project_root_path = utils::lossy_utf8(root.string());
  // Only a lone selected file makes a "file" root; otherwise the type set before the call stays.
  if (local.size() == 1 && is_existing_regular_file(local.front()) &&
      same_file(local.front(), root)) {
    s.project_root_type = "file";
  }
}

} // namespace

std::string normalize_project_status(std::string_view status) {
  if (status == "error" || status == "disconnected" || status == "missing")
    return std::string(status);
  return "default";
}

std::string normalize_project_root_type(std::string_view root_type) {
  return root_type == "file" ? "file" : "folder";
}

std::string normalize_project_source_type(std::string_view source_type) {
  if (source_type == "microsoft" || source_type == "google")
    return std::string(source_type);
  return "local";
}

bool is_local_filesystem_selection_path(std::string_view item) {
  const std::string_view t = utils::trim(item);
  if (t.empty())
    return false;
  if (t.find("://") == std::string_view::npos)
    return true;
  return t.starts_with("file://");
}

fs::path resolve_stored_path_for_fs_check(std::string_view stored) {
  std::string_view t = utils::trim(stored);
  if (t.empty())
    return {};
  if (t.starts_with("file://")) {
    t.remove_prefix(7);
    if (t.empty())
      return {};
  }
  // "~/w" becomes "w" under the home folder. Both leading characters are cut because joining an
  // absolute path would replace the home folder. "~name/w", or any "~" without a known home, stays
  // literal.
  if (t.starts_with("~")) {
    if (auto home = user_home()) {
      if (t == "~")
        return *home;
      if (t.size() >= 2 && (t[1] == '/' || t[1] == '\\'))
        return *home / fs::path(std::string(t.substr(2)));
    }
  }
  return fs::path(std::string(t));
}

bool is_file_accessible(std::string_view stored) {
  return is_existing_regular_file(resolve_stored_path_for_fs_check(stored));
}

ProjectSummary apply_project_health(ProjectSummary s) {
  s.project_source_type = normalize_project_source_type(s.project_source_type);
  s.project_root_type = normalize_project_root_type(s.project_root_type);
  // Only an absent root is inferred; an empty one stays empty and skips the disk test below.
  if (!s.project_root_path)
    infer_root_from_selected_paths(s);

  if (s.project_source_type == "local" && s.project_root_path && !s.project_root_path->empty()) {
    const std::string& stored = *s.project_root_path;
    bool healthy = false;
    if (s.project_root_type == "file") {
      healthy = is_file_accessible(stored);
    } else {
      std::error_code ec;
      healthy = fs::is_directory(resolve_stored_path_for_fs_check(stored), ec);
    }
    if (healthy) {
      // A stored "error" or "missing" is cleared as soon as the location is found again.
      s.project_status = "default";
      return s;
    }
    // The path is examined again only to give the log its details; the status is "missing"
    // whatever this finds.
    const fs::path resolved = resolve_stored_path_for_fs_check(stored);
    std::error_code ec;
    const auto st = fs::status(resolved, ec);
    const bool exists = !ec && fs::exists(st);
    const bool is_dir = exists && fs::is_directory(st);
    const bool is_file = exists && fs::is_regular_file(st);
    utils::log_warn("projects",
                    fmt::format("local project location failed fs check project_id={} root_type={} "
                                "stored={} resolved={} exists={} is_dir={} is_file={}",
                                s.project_id, s.project_root_type, utils::debug_quote(stored),
                                utils::debug_quote(resolved.string()), exists, is_dir, is_file));
    s.project_status = "missing";
    return s;
  }
  s.project_status = normalize_project_status(s.project_status);
  return s;
}

std::optional<fs::path> legacy_scrivmoor_projects_dir() {
  const auto home = user_home();
  if (!home)
    return std::nullopt;
  const fs::path dir = *home / "Library" / "Application Support" / "Scrivmoor" / "projects";
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::nullopt;
  return dir;
}

std::size_t count_project_like_dirs(const fs::path& folder) {
  auto listed = list_project_folders(folder);
  // Unreadable entries count as no project: what was listed before them still counts.
  const auto& folders = listed ? *listed : listed.error().listed;
  return static_cast<std::size_t>(
      std::ranges::count_if(folders, [](const ProjectFolder& f) { return holds_project(f.path); }));
}

} // namespace vellumark::store
