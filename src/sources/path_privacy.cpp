#include "sources/path_privacy.hpp"

#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace vellumark::sources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileScheme = "file://";

// A list of anchors resolved, and whether every one resolved to a plain absolute path; when they
// all did, their texts too, so that the anchor above a file is found by looking up the folders
// above it, not by comparing it with every anchor.
struct ResolvedAnchors {
  const fs::path* given_data = nullptr;
  std::vector<fs::path> given;
  std::vector<fs::path> resolved;
  bool plain = false;
  std::unordered_set<std::string_view> texts;
};

// What a ResolvedPathScope holds: each path's resolution, the folders resolved so far, and the
// last list of anchors resolved: a stage passes the same anchors for every file it shows.
struct Resolved {
  std::unordered_map<std::string, std::optional<fs::path>> paths;
  utils::CanonicalPaths folders;
  std::shared_ptr<const ResolvedAnchors> anchors;
};

thread_local Resolved* resolved_paths = nullptr;

// The anchors last resolved in any scope, shared by the scopes of other threads while one lives:
// the workers of a stage each open a scope (and open it again for each run of files they take),
// and each would otherwise resolve the same thousands of anchors again.
struct SharedAnchors {
  std::mutex mutex;
  std::size_t scopes = 0;
  std::shared_ptr<const ResolvedAnchors> last;
};

SharedAnchors& shared_anchors() {
  static SharedAnchors shared;
  return shared;
}

// Canonical when the path resolves, else as written.
fs::path canonical_or_as_written(const fs::path& path) {
  return canonical_local_path(path).value_or(path);
}

// Components with the empty one that a trailing "/" leaves dropped.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& c : path) {
    if (!c.empty()) {
      out.push_back(c);
    }
  }
  return out;
}

bool is_component_prefix(const std::vector<fs::path>& prefix, const std::vector<fs::path>& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The last component that names something (not the root), as text.
std::optional<std::string> last_name(const std::vector<fs::path>& comps) {
  if (comps.empty() || comps.back() == "/") {
    return std::nullopt;
  }
  return utils::lossy_utf8(comps.back().native());
}

std::string join_rest(const std::vector<fs::path>& comps, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < comps.size(); ++i) {
    if (!out.empty()) {
      out += '/';
    }
    out += comps[i].native();
  }
  // A backslash is an ordinary character of a file name here, not a separator.
  return utils::lossy_utf8(out);
}

} // namespace

ResolvedPathScope::ResolvedPathScope() : owner_(resolved_paths == nullptr) {
  if (owner_) {
    resolved_paths = new Resolved();
    auto& shared = shared_anchors();
    const std::lock_guard lock(shared.mutex);
    ++shared.scopes;
  }
}

ResolvedPathScope::~ResolvedPathScope() {
  if (owner_) {
    delete resolved_paths;
    resolved_paths = nullptr;
    auto& shared = shared_anchors();
    const std::lock_guard lock(shared.mutex);
    if (--shared.scopes == 0) {
      shared.last.reset();
    }
  }
}

std::optional<fs::path> canonical_local_path(const fs::path& path) {
  if (resolved_paths == nullptr) {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    if (ec) {
      return std::nullopt;
    }
    return c;
  }
  auto [known, fresh] = resolved_paths->paths.try_emplace(path.native());
  if (fresh) {
    known->second = resolved_paths->folders.resolve(path);
  }
  return known->second;
}

void note_canonical_local_path(const fs::path& path) {
  if (resolved_paths != nullptr) {
    resolved_paths->paths.try_emplace(path.native(), path);
  }
}

bool is_probably_local_filesystem_path(std::string_view text) {
  const auto t = utils::trim(text);
  if (t.starts_with(kFileScheme)) {
    return true;
  }
  if (t.find("://") != std::string_view::npos) {
    return false;
  }
  return t.starts_with('/') && !t.starts_with("//");
}

std::vector<fs::path> build_anchor_paths(const std::vector<std::string>& selected_paths,
                                         const std::optional<std::string>& root_path) {
  std::vector<fs::path> anchors;
  if (root_path) {
    const auto root = utils::trim(*root_path);
    if (!root.empty()) {
      anchors.push_back(canonical_or_as_written(fs::path(std::string(root))));
    }
  }
  for (const auto& item : selected_paths) {
    if (!is_probably_local_filesystem_path(item)) {
      continue;
    }
    std::string_view rest = item;
    if (rest.starts_with(kFileScheme)) {
      rest.remove_prefix(kFileScheme.size());
    }
    anchors.push_back(canonical_or_as_written(fs::path(std::string(rest))));
  }
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  return anchors;
}

namespace {

// An absolute path spelled as canonical paths are: its components are the texts between its
// separators.
bool is_plain_absolute(std::string_view p) {
  return p.starts_with('/') && utils::is_plain_path(p);
}

// The last component of a plain absolute path, none for the root.
std::optional<std::string> last_name_of_plain(std::string_view p) {
  if (p == "/") {
    return std::nullopt;
  }
  return utils::lossy_utf8(p.substr(p.rfind('/') + 1));
}

// The decomposed display of a plain absolute target under plain absolute anchors, found on the
// texts themselves: a component prefix is a text prefix that ends at a separator, so the longest
// anchor above the target is the first of its prefixes, longest first, that is an anchor.
std::pair<std::string, bool> plain_display_decomposed(std::string_view target,
                                                      const ResolvedAnchors& anchors) {
  std::optional<std::string_view> best;
  for (std::size_t end = target.size(); end > 0; end = target.rfind('/', end - 1)) {
    if (anchors.texts.contains(target.substr(0, end))) {
      best = target.substr(0, end);
      break;
    }
  }
  if (!best && anchors.texts.contains("/")) {
    best = "/";
  }
  if (!best) {
    return {last_name_of_plain(target).value_or("file"), false};
  }
  const std::string rest = utils::lossy_utf8(target.substr(*best == "/" ? 1 : best->size()));
  const auto trimmed = utils::trim_chars(rest, "/");
  if (!trimmed.empty()) {
    return {std::string(trimmed), true};
  }
  return {last_name_of_plain(*best).value_or("folder"), true};
}

// The anchors resolved; within a scope once for as long as the same anchors are asked for, so a
// stage that shows every file under a selection of thousands of files does not resolve the
// thousands again for each.
const ResolvedAnchors& resolve_anchors(const std::vector<fs::path>& anchors,
                                       ResolvedAnchors& unscoped) {
  // The list a stage passes is the same list for every file: it is compared whole only when it
  // is not the very list resolved last.
  const auto same = [&](const ResolvedAnchors& r) {
    const bool very = r.given_data == anchors.data() && r.given.size() == anchors.size() &&
                      (anchors.empty() ||
                       (r.given.front() == anchors.front() && r.given.back() == anchors.back()));
    return very || std::equal(r.given.begin(), r.given.end(), anchors.begin(), anchors.end(),
                              [](const fs::path& a, const fs::path& b) {
                                return a.native() == b.native();
                              });
  };
  if (resolved_paths != nullptr) {
    if (resolved_paths->anchors && same(*resolved_paths->anchors)) {
      return *resolved_paths->anchors;
    }
    auto& shared = shared_anchors();
    const std::lock_guard lock(shared.mutex);
    if (shared.last && same(*shared.last)) {
      resolved_paths->anchors = shared.last;
      return *resolved_paths->anchors;
    }
  }
  ResolvedAnchors out;
  out.given_data = anchors.data();
  out.given = anchors;
  out.resolved.reserve(anchors.size());
  out.plain = true;
  for (const auto& anchor : anchors) {
    out.resolved.push_back(canonical_or_as_written(anchor));
    out.plain = out.plain && is_plain_absolute(out.resolved.back().native());
  }
  if (out.plain) {
    for (const auto& a : out.resolved) {
      out.texts.insert(a.native());
    }
  }
  if (resolved_paths == nullptr) {
    unscoped = std::move(out);
    return unscoped;
  }
  auto made = std::make_shared<const ResolvedAnchors>(std::move(out));
  {
    auto& shared = shared_anchors();
    const std::lock_guard lock(shared.mutex);
    shared.last = made;
  }
  resolved_paths->anchors = made;
  return *made;
}

} // namespace

std::pair<std::string, bool>
privacy_relative_path_display_decomposed(std::string_view path,
                                         const std::vector<fs::path>& anchors) {
  const fs::path resolved = canonical_or_as_written(fs::path(std::string(path)));
  // Canonical paths are plain: they need no component objects.
  if (is_plain_absolute(resolved.native())) {
    ResolvedAnchors unscoped;
    const ResolvedAnchors& known = resolve_anchors(anchors, unscoped);
    if (known.plain) {
      return plain_display_decomposed(resolved.native(), known);
    }
  }
  const auto target = components(resolved);
  std::optional<std::vector<fs::path>> best;
  for (const auto& anchor : anchors) {
    auto a = components(canonical_or_as_written(anchor));
    if (is_component_prefix(a, target) && (!best || a.size() > best->size())) {
      best = std::move(a);
    }
  }
  if (!best) {
    return {last_name(target).value_or("file"), false};
  }
  std::string rest = join_rest(target, best->size());
  const auto trimmed = utils::trim_chars(rest, "/");
  if (!trimmed.empty()) {
    return {std::string(trimmed), true};
  }
  return {last_name(*best).value_or("folder"), true};
}

std::optional<std::string> mask_path_under_home_for_export(std::string_view path,
                                                           std::string_view home) {
  const auto target = components(canonical_or_as_written(fs::path(std::string(path))));
  const auto home_comps = components(canonical_or_as_written(fs::path(std::string(home))));
  if (home_comps.empty() || !is_component_prefix(home_comps, target)) {
    return std::nullopt;
  }
  const std::string rest = join_rest(target, home_comps.size());
  std::string_view tail = rest;
  while (tail.starts_with('/')) {
    tail.remove_prefix(1);
  }
  if (tail.empty()) {
    return "~";
  }
  return "~/" + std::string(tail);
}

std::optional<std::string> export_home_dir() {
  const char* home = std::getenv("HOME");
  std::string value;
  if (home && utils::is_valid_utf8(home)) {
    value = home;
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    value = profile;
  }
  if (value.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string export_display_path_for_local_file(std::string_view path,
                                               const std::vector<fs::path>& anchors) {
  auto [text, matched] = privacy_relative_path_display_decomposed(path, anchors);
  if (matched) {
    return text;
  }
  const auto home = export_home_dir();
  if (!home) {
    return text;
  }
  return mask_path_under_home_for_export(path, *home).value_or(text);
}

std::string privacy_safe_consent_uri(std::string_view uri, const std::vector<fs::path>& anchors) {
  if (!is_probably_local_filesystem_path(uri)) {
    return std::string(uri);
  }
  std::string_view rest = uri;
  if (rest.starts_with(kFileScheme)) {
    rest.remove_prefix(kFileScheme.size());
  }
  return export_display_path_for_local_file(rest, anchors);
}

} // namespace vellumark::sources