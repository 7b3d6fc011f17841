#pragma once
// Privacy-safe display of local paths in packs and exports: relative to the deepest anchor (the
// project's root and its selected local items) that contains the path, else "~/..." under the
// home folder, else the bare file name. Remote URIs pass unchanged. Paths are compared by
// components after resolving them on the file system where they exist; none of this fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::sources {

// While one lives on a thread, the paths resolved there are resolved once each: a stage that
// shows the same files and anchors many times over takes the file system as it was when it
// first looked. Scopes nest; the outermost one owns what was resolved. The anchors are shared
// too: those resolved in any scope serve the scopes of every thread while one of them lives.
class ResolvedPathScope {
public:
  ResolvedPathScope();
  ~ResolvedPathScope();
  ResolvedPathScope(const ResolvedPathScope&) = delete;
  ResolvedPathScope& operator=(const ResolvedPathScope&) = delete;

private:
  bool owner_;
};

// The canonical form of a local path, or nothing when it does not resolve; within a scope each
// path (and each folder) is resolved once.
std::optional<std::filesystem::path> canonical_local_path(const std::filesystem::path& path);

// Within a scope, takes `path` as its own canonical form: the caller found it so moments ago.
// Outside a scope, or once the scope has resolved the path, it changes nothing.
void note_canonical_local_path(const std::filesystem::path& path);

// After trimming: starts with "file://", or has no "://" and starts with exactly one "/".
bool is_probably_local_filesystem_path(std::string_view text);

// The canonical forms of the root (when given and not blank) and of every local selected item,
// sorted by components, without duplicates.
std::vector<std::filesystem::path>
build_anchor_paths(const std::vector<std::string>& selected_paths,
                   const std::optional<std::string>& root_path);

// (display text, matched): the path below the deepest containing anchor, the anchor's own name
// when the path is the anchor ("folder" for the root), or the file name ("file") unmatched.
std::pair<std::string, bool>
privacy_relative_path_display_decomposed(std::string_view path,
                                         const std::vector<std::filesystem::path>& anchors);

// "~" or "~/{rest}" when `home` contains the path.
std::optional<std::string> mask_path_under_home_for_export(std::string_view path,
                                                           std::string_view home);

// The home folder: HOME, or USERPROFILE when HOME is unset or not valid UTF-8; empty means none.
std::optional<std::string> export_home_dir();

std::string export_display_path_for_local_file(std::string_view path,
                                               const std::vector<std::filesystem::path>& anchors);

// A local path or "file://" URI as its display text; any other URI unchanged.
std::string privacy_safe_consent_uri(std::string_view uri,
                                     const std::vector<std::filesystem::path>& anchors);

} // namespace vellumark::sources