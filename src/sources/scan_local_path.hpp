#pragma once
// The selection scan: expands a project's selected strings into the items a build works on.
// Mail threads, cloud files, web sources and books are sorted out by their prefixes; local paths
// are resolved, selected folders walked, and every local file is either a supported source or an
// unsupported record. Only names and metadata are read, never contents, and nothing fails: what
// cannot be used is skipped, logged or reported.
//
// Ignore rule: inside a selected folder an entry is left out when one of its components below
// that folder is hidden or an ignored name; the folders above the selection and the selected
// folder's own name do not count, so a folder selected inside "~/tmp" or "~/.config" is scanned.
// A file selected directly is never subject to the ignore rule.

#include "convert/mail/mail_message.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vellumark::store {
struct ProjectMetadata;
}

namespace vellumark::sources {

// Turns a selected local path (possibly a "file://" form) into the path to look at: the text as
// written when something exists there, otherwise `resolve_local_path_for_scan` of it.
std::filesystem::path effective_scan_path(std::string_view text);
// Trims, then drops "file://" (any case) and an optional "localhost"; "file:///C:/x" gives
// "C:/x". No percent-decoding.
std::string resolve_local_path_for_scan(std::string_view text);

// At most `limit` bytes cut on a character boundary, then "…(+{n} chars)" with the bytes removed.
std::string truncate_path_for_log(std::string_view text, std::size_t limit);
std::string truncate_path_for_log_default(std::string_view text);

inline constexpr std::array<std::string_view, 36> IGNORED_PATH_NAMES = {
    ".git",     ".svn",      ".hg",         ".bzr",    "node_modules", ".node_modules",
    "venv",     ".venv",     "env",         ".env",    "__pycache__",  ".pytest_cache",
    "target",   ".cargo",    ".idea",       ".vscode", ".vs",          "dist",
    "build",    ".build",    "out",         ".next",   ".DS_Store",    "Thumbs.db",
    ".cache",   "cache",     ".tmp",        "tmp",     "temp",         ".temp",
    "coverage", ".coverage", ".nyc_output", ".gradle", ".mvn",         "vendor"};

// True when one path component is hidden (starts with "." and is not "." or "..") or equals an
// ignored name, ignoring case.
bool is_ignored_path_name(std::string_view component);
// The same test over every normal component of the path.
bool should_ignore_path(const std::filesystem::path& path);
// The test over the components of `path` below `root` only (the scan's rule, see above).
bool should_ignore_below(const std::filesystem::path& root, const std::filesystem::path& path);

// A walk below a selected folder: depth first in listing order, the root entered even when it is
// a link, no link below it followed (a link is neither a folder nor a file here). Entries the
// ignore rule rejects are dropped without trace; `keep` may drop more. A dropped folder is not
// entered. `on_file` gets every regular file kept and answers false to end the walk; `on_error`
// (optional) hears of what could not be read, and the walk goes on.
struct FolderWalk {
  using Keep = std::function<bool(const std::filesystem::path&)>;
  Keep keep;
  std::function<bool(const std::filesystem::path&)> on_file;
  std::function<void(const std::filesystem::path&, const std::error_code&)> on_error =
      [](const std::filesystem::path&, const std::error_code&) {};
};
void walk_selected_folder(const std::filesystem::path& root, const FolderWalk& walk);

// The entries of `root` alone that a walk would take, in listing order: what the walk would
// enter or hand to `on_file`. `on_file` is not called.
struct FolderEntry {
  std::filesystem::path path;
  bool is_folder = false;
};
std::vector<FolderEntry> list_selected_folder(const std::filesystem::path& root,
                                              const FolderWalk& walk);

// True when the exclusion form (utils::local_path_key) of `path` equals an entry or lies below one.
// Entries are compared as given (already in exclusion form); empty entries exclude nothing.
bool path_under_excluded(const std::filesystem::path& path,
                         const std::vector<std::string>& excluded);
// A text whose byte order is the order of the paths (std::filesystem::path comparison) it was
// made from.
std::string path_order_key(std::string_view native);
// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view text);
// The exclusion form lower-cased (full Unicode case mapping).
std::string normalize_file_dedupe_key(const std::filesystem::path& path);
// By extension, ignoring case; Markdown only with `include_markdown`; ".DS_Store" never.
bool is_supported_source_file(const std::filesystem::path& path, bool include_markdown);
// Sorted by path (component by component) with equal neighbours removed.
std::vector<std::filesystem::path> dedupe_sort_path_roots(std::vector<std::filesystem::path> paths);

// The application's own folders, its state and its pack library, in exclusion form (as written
// and, where a link leads elsewhere, as resolved). A pack never reads them: they hold what the
// application writes, so a pack would take in its own outputs and never settle.
std::vector<std::string> own_application_folders();
// True when `path` is one of `own` or lies below one.
bool is_own_application_folder(const std::filesystem::path& path,
                               const std::vector<std::string>& own);
// Why a selected item under one of them is left out.
inline constexpr std::string_view kOwnFolderReason =
    "Vellumark's own folder is not read into a pack: it holds the packs and settings Vellumark "
    "writes.";

struct UnsupportedFileInfo {
  std::string file_name;
  std::string file_path;
  std::string file_type;
  std::string reason;
  bool operator==(const UnsupportedFileInfo&) const = default;
};
nlohmann::ordered_json to_json(const UnsupportedFileInfo& info);
// The record of an unsupported local file: name and extension as written, "unknown" when absent
// or not valid UTF-8.
UnsupportedFileInfo unsupported_file_info(const std::filesystem::path& path, std::string reason);

struct MailThreadRow {
  std::string uri; // as selected
  std::string account_id;
  std::string thread_id;
  convert::MailProvider provider =
      convert::MailProvider::Gmail; // read from `uri` once, at the scan
  bool operator==(const MailThreadRow&) const = default;
};

inline constexpr std::size_t kMaxUnsupportedSample = 100;

struct SelectionScanResult {
  std::vector<MailThreadRow> email_threads;
  std::vector<std::string> gmail_message_uris;
  std::vector<std::string> cloud_file_uris;
  std::vector<std::string> web_uris;
  std::vector<std::string> calibre_uris;
  std::vector<std::string> epub_uris;
  // Ordered by path, component by component, each compared byte by byte.
  std::set<std::filesystem::path> local_files;
  // At most kMaxUnsupportedSample records, by `file_path`, the excluded-items record last.
  std::vector<UnsupportedFileInfo> unsupported_files;
  std::uint64_t total_unsupported_count = 0;
  std::uint64_t excluded_skip_count = 0;
};

// How many selection scans this process has begun: tests tell by it how often a command walks.
std::uint64_t selection_scans_begun();

// `excluded` holds the project's excluded paths in exclusion form, empty ones dropped.
SelectionScanResult run_selection_scan(const std::vector<std::string>& selected,
                                       const std::vector<std::string>& excluded,
                                       bool include_markdown);

// Limits of one build: the number of items of every kind, and the size of one local file.
inline constexpr std::uint64_t kMaxSelectionItems = 5000;
inline constexpr std::uint64_t kMaxSourceFileBytes = 209715200; // 200 MiB; exactly this passes
// Why a file over kMaxSourceFileBytes is left out.
inline constexpr std::string_view kFileTooLargeReason = "File exceeds 200MB limit";

// Local files, mail threads, Gmail messages, cloud items, web sources and books together.
std::uint64_t selection_item_count(const SelectionScanResult& scan);
// "Too many items selected ({n}). Maximum allowed is 5000. ..." when above the limit.
std::expected<void, std::string> check_selection_item_limit(const SelectionScanResult& scan);

// The exclusions of a project as every comparison uses them: exclusion form, empty ones dropped.
std::vector<std::string> project_exclusions(const store::ProjectMetadata& project);

} // namespace vellumark::sources