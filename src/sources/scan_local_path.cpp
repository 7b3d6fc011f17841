#include "sources/scan_local_path.hpp"

#include "convert/parsing.hpp"
#include "store/metadata.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/selected_item.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vellumark::sources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogArea = "selection_scan";

bool ascii_iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         utils::ascii_lower(text.substr(0, prefix.size())) == utils::ascii_lower(prefix);
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const std::unordered_set<std::string>& ignored_names_lower() {
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> out;
    for (auto n : IGNORED_PATH_NAMES) {
      out.insert(utils::ascii_lower(n));
    }
    return out;
  }();
  return names;
}

bool is_normal_component(const fs::path& c) {
  const auto& n = c.native();
  return !n.empty() && n != "/" && n != "." && n != "..";
}

} // namespace

// --- selected local paths ---------------------------------------------------------------------

std::string resolve_local_path_for_scan(std::string_view text) {
  const std::string_view trimmed = utils::trim(text);
  if (!ascii_iequals_prefix(trimmed, "file://")) {
    return std::string(trimmed);
  }
  std::string_view rest = trimmed.substr(7);
  if (ascii_iequals_prefix(rest, "localhost")) {
    rest = rest.substr(9);
  }
  if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
      (rest[2] == '/' || rest[2] == '\\')) {
    return std::string(rest);
  }
  if (rest.size() >= 4 && rest[0] == '/' && is_ascii_letter(rest[1]) && rest[2] == ':' &&
      (rest[3] == '/' || rest[3] == '\\')) {
    return std::string(rest.substr(1));
  }
  return std::string(rest);
}

fs::path effective_scan_path(std::string_view text) {
  fs::path as_written{std::string(text)};
  std::error_code ec;
  if (!text.empty() && fs::exists(as_written, ec)) {
    return as_written;
  }
  return fs::path(resolve_local_path_for_scan(text));
}

std::string truncate_path_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  std::size_t cut = limit;
  // Step back over continuation bytes so the cut falls before a whole character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return fmt::format("{}\u2026(+{} chars)", text.substr(0, cut), text.size() - cut);
}

std::string truncate_path_for_log_default(std::string_view text) {
  return truncate_path_for_log(text, 512);
}

// --- ignore and exclusion rules -----------------------------------------------------------------

bool is_ignored_path_name(std::string_view component) {
  if (component.empty() || component == "." || component == "..") {
    return false;
  }
  if (component.front() == '.') {
    return true;
  }
  // Every ignored name is short ASCII; an ASCII component lowers to text of its own length, so
  // only other text needs the full case mapping.
  constexpr std::size_t kLongestIgnored = 13;
  if (is_ascii(component)) {
    return component.size() <= kLongestIgnored &&
           ignored_names_lower().contains(utils::ascii_lower(component));
  }
  return ignored_names_lower().contains(unicode_lower(utils::lossy_utf8(component)));
}

bool should_ignore_path(const fs::path& path) {
  for (const auto& c : path) {
    if (is_normal_component(c) && is_ignored_path_name(c.native())) {
      return true;
    }
  }
  return false;
}

bool should_ignore_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
  }
  // A trailing "/" of the root shows up as one empty component.
  while (r != root.end() && r->empty()) {
    ++r;
  }
  if (r != root.end()) {
    return should_ignore_path(path);
  }
  for (; p != path.end(); ++p) {
    if (is_normal_component(*p) && is_ignored_path_name(p->native())) {
      return true;
    }
  }
  return false;
}

bool path_under_excluded(const fs::path& path, const std::vector<std::string>& excluded) {
  if (excluded.empty()) {
    return false;
  }
  const std::string form = utils::local_path_key(path);
  for (const auto& entry : excluded) {
    if (entry.empty()) {
      continue;
    }
    if (form == entry ||
        (form.size() > entry.size() && form.starts_with(entry) && form[entry.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> own_application_folders() {
  std::vector<std::string> own;
  for (const auto& dir : {utils::get_app_support_dir(), utils::get_vellumark_library_dir()}) {
    if (!dir)
      continue;
    own.push_back(utils::local_path_key(*dir));
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(*dir, ec);
    if (!ec && resolved != *dir)
      own.push_back(utils::local_path_key(resolved));
  }
  return own;
}

bool is_own_application_folder(const fs::path& path, const std::vector<std::string>& own) {
  return path_under_excluded(path, own);
}

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    return utils::ascii_lower(text);
  }
  auto s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string normalize_file_dedupe_key(const fs::path& path) {
  return unicode_lower(utils::local_path_key(path));
}

std::string path_order_key(std::string_view native) {
  // Paths compare root first (a path with a root directory after one without), then component
  // by component. A key is a root mark, then every component followed by a NUL byte, which no
  // component holds: where one component is a prefix of the other, the shorter one meets NUL
  // first. Runs of separators count as one, and a trailing separator adds an empty component.
  std::string key;
  key.reserve(native.size() + 2);
  std::size_t i = 0;
  const std::size_t n = native.size();
  key += native.starts_with('/') ? '\x01' : '\x00';
  while (i < n && native[i] == '/') {
    ++i;
  }
  if (i == n) {
    return key;
  }
  while (true) {
    const std::size_t j = native.find('/', i);
    key.append(native.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    key += '\0';
    if (j == std::string_view::npos) {
      return key;
    }
    i = j;
    while (i < n && native[i] == '/') {
      ++i;
    }
    if (i == n) {
      key += '\0';
      return key;
    }
  }
}

bool is_supported_source_file(const fs::path& path, bool include_markdown) {
  // The file name and its extension as path::filename and path::extension give them, without
  // building path objects for them.
  std::string_view file_name = path.native();
  if (const auto slash = file_name.rfind('/'); slash != std::string_view::npos) {
    file_name.remove_prefix(slash + 1);
  }
  const std::string name = unicode_lower(utils::lossy_utf8(file_name));
  if (name == ".ds_store" || name == "ds_store") {
    return false;
  }
  const auto dot = file_name == ".." ? std::string_view::npos : file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) {
    return false;
  }
  // The router's own table: a file is selected only when a converter takes it and reads it.
  const convert::LocalExtension* row = convert::find_local_extension(file_name.substr(dot + 1));
  return row != nullptr && row->converted && (!row->markdown_source || include_markdown);
}

std::vector<fs::path> dedupe_sort_path_roots(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// --- unsupported records
// --------------------------------------------------------------------------

nlohmann::ordered_json to_json(const UnsupportedFileInfo& info) {
  nlohmann::ordered_json j;
  j["file_name"] = info.file_name;
  j["file_path"] = info.file_path;
  j["file_type"] = info.file_type;
  j["reason"] = info.reason;
  return j;
}

UnsupportedFileInfo unsupported_file_info(const fs::path& path, std::string reason) {
  UnsupportedFileInfo info;
  info.file_name = utils::file_name_utf8(path).value_or("unknown");
  info.file_path = utils::path_text(path);
  info.file_type = utils::extension_utf8(path).value_or("unknown");
  info.reason = std::move(reason);
  return info;
}

// --- walking a selected folder -------------------------------------------------------------------

namespace {

// One open folder of a walk: its listing and its path as text.
class OpenFolder {
public:
  OpenFolder(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  OpenFolder(OpenFolder&& o) noexcept
      : dir_(std::exchange(o.dir_, nullptr)), path_(std::move(o.path_)) {}
  OpenFolder& operator=(OpenFolder&&) = delete;
  ~OpenFolder() {
    if (dir_)
      ::closedir(dir_);
  }
  DIR* dir() const { return dir_; }
  const std::string& path() const { return path_; }

private:
  DIR* dir_;
  std::string path_;
};

std::error_code last_error() {
  return {errno, std::generic_category()};
}

} // namespace

namespace {

// What one entry of a folder's listing is to a walk: dropped, a folder to enter or a file. Its
// path is left in `path`; a failed status call is told to `on_error`.
enum class EntryKind { dropped, folder, file };

EntryKind classify_entry(const OpenFolder& folder, const dirent* e, const FolderWalk& walk,
                         std::string& path) {
  const std::string_view name = e->d_name;
  if (name == "." || name == "..")
    return EntryKind::dropped;
  // Parents were tested before they were entered, so the entry's own name decides.
  if (is_ignored_path_name(name))
    return EntryKind::dropped;
  path = folder.path();
  if (path.empty() || path.back() != '/')
    path += '/';
  path += name;
  if (walk.keep && !walk.keep(fs::path(path)))
    return EntryKind::dropped;
  unsigned char type = e->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(::dirfd(folder.dir()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      walk.on_error(fs::path(path), last_error());
      return EntryKind::dropped;
    }
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
  }
  return type == DT_DIR ? EntryKind::folder : type == DT_REG ? EntryKind::file : EntryKind::dropped;
}

} // namespace

void walk_selected_folder(const fs::path& root, const FolderWalk& walk) {
  // Listed with the system's own calls: the entry type of the listing answers "folder, file or
  // link" without a status call per entry, and a path object is made only for what a callback
  // is handed.
  std::vector<OpenFolder> stack;
  auto open = [&](std::string dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      walk.on_error(fs::path(dir), last_error());
      return;
    }
    stack.emplace_back(d, std::move(dir));
  };
  open(root.native());
  std::string path;
  while (!stack.empty()) {
    OpenFolder& folder = stack.back();
    errno = 0;
    const dirent* e = ::readdir(folder.dir());
    if (!e) {
      if (errno != 0)
        walk.on_error(fs::path(folder.path()), last_error());
      stack.pop_back();
      continue;
    }
    switch (classify_entry(folder, e, walk, path)) {
    case EntryKind::dropped:
      break;
    case EntryKind::folder:
      open(std::move(path)); // invalidates `folder`
      break;
    case EntryKind::file:
      if (!walk.on_file(fs::path(std::move(path))))
        return;
      break;
    }
  }
}

std::vector<FolderEntry> list_selected_folder(const fs::path& root, const FolderWalk& walk) {
  std::vector<FolderEntry> entries;
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    walk.on_error(root, last_error());
    return entries;
  }
  const OpenFolder folder(d, root.native());
  std::string path;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(folder.dir());
    if (!e) {
      if (errno != 0)
        walk.on_error(root, last_error());
      return entries;
    }
    const EntryKind kind = classify_entry(folder, e, walk, path);
    if (kind != EntryKind::dropped)
      entries.push_back({fs::path(std::move(path)), kind == EntryKind::folder});
  }
}

// --- the scan -----------------------------------------------------------------------------------

namespace {

class SelectionScanner {
public:
  SelectionScanner(const std::vector<std::string>& excluded, bool include_markdown)
      : excluded_(excluded), include_markdown_(include_markdown), own_(own_application_folders()) {}

  void add(const std::string& item) {
    const auto kind = utils::classify_selected_item(item);
    using K = utils::SelectedItemKind;
    switch (kind.kind) {
    case K::MailThread:
      if (seen_threads_.insert(item).second) {
        result_.email_threads.push_back(
            {item, kind.thread->account_id, kind.thread->thread_id,
             kind.microsoft ? convert::MailProvider::Outlook : convert::MailProvider::Gmail});
      }
      return;
    case K::GmailMessage:
      add_unique(seen_gmail_, result_.gmail_message_uris, item);
      return;
    case K::CloudFile:
      add_unique(seen_cloud_, result_.cloud_file_uris, item);
      return;
    case K::WebSource:
      add_unique(seen_web_, result_.web_uris, item);
      return;
    case K::CalibreBook:
      add_unique(seen_calibre_, result_.calibre_uris, item);
      return;
    case K::EpubBook:
      add_unique(seen_epub_, result_.epub_uris, item);
      return;
    case K::LocalPath:
      add_local(item);
      return;
    }
  }

  SelectionScanResult finish() && {
    // Files are ordered once, by keys that order as the paths do; each then joins the set at
    // its end.
    std::sort(found_.begin(), found_.end(),
              [](const Found& a, const Found& b) { return a.key < b.key; });
    for (auto& f : found_) {
      result_.local_files.insert(result_.local_files.end(), std::move(f.path));
    }
    for (auto& [_, info] : unsupported_) {
      result_.unsupported_files.push_back(std::move(info));
    }
    const auto n = result_.excluded_skip_count;
    // Every excluded item counts, though they share one record.
    result_.total_unsupported_count = result_.unsupported_files.size() + n;
    if (n > 0) {
      result_.unsupported_files.push_back(
          {fmt::format("{} excluded path item{}", n, n == 1 ? "" : "s"),
           "(excluded by project settings)", "excluded",
           fmt::format("{} selected file(s) were skipped because they are under excluded paths.",
                       n)});
    }
    if (result_.unsupported_files.size() > kMaxUnsupportedSample) {
      result_.unsupported_files.resize(kMaxUnsupportedSample);
    }
    return std::move(result_);
  }

private:
  static void add_unique(std::unordered_set<std::string>& seen, std::vector<std::string>& list,
                         const std::string& item) {
    if (seen.insert(item).second) {
      list.push_back(item);
    }
  }

  void add_local(const std::string& item) {
    const fs::path path = effective_scan_path(item);
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      utils::log_warn(kLogArea,
                      "path not found on disk (skipped): " + truncate_path_for_log_default(item));
      return;
    }
    if (own_folder(path)) {
      skip_own_folder(path);
      return;
    }
    if (fs::is_regular_file(st)) {
      if (path_under_excluded(path, excluded_)) {
        ++result_.excluded_skip_count;
      } else {
        add_file(path);
      }
      return;
    }
    if (fs::is_directory(st)) {
      walk(path);
    }
  }

  // What a file is to the scan, found on any thread.
  struct SeenFile {
    bool supported = false;
    std::string dedupe_key;
    std::string order_key;
  };

  // What a walk below one entry of a selected folder met, in the order met.
  struct Met {
    enum class Kind { file, excluded, own_folder, error } kind;
    fs::path path;
    std::error_code error;
    SeenFile seen; // a file's keys
  };

  void walk(const fs::path& root) {
    if (path_under_excluded(root, excluded_)) {
      ++result_.excluded_skip_count;
      return;
    }
    const bool any_excluded = std::any_of(excluded_.begin(), excluded_.end(),
                                          [](const std::string& e) { return !e.empty(); });
    // The folders of the root are walked side by side, and what each met is taken here in the
    // order of the root's listing, as one walk would have met it: of two files with one key the
    // first stays.
    std::vector<Met> at_root;
    const auto entries = list_selected_folder(root, collecting(at_root, any_excluded));
    for (auto& met : at_root)
      take(root, std::move(met));
    utils::ordered_map(
        entries.size(), utils::file_work_threads(),
        [&](std::size_t i) {
          std::vector<Met> met;
          const FolderEntry& entry = entries[i];
          if (entry.is_folder)
            walk_selected_folder(entry.path, collecting(met, any_excluded));
          else
            met.push_back({Met::Kind::file, entry.path, {}, see_file(entry.path)});
          return met;
        },
        [&](std::size_t, std::vector<Met> met) {
          for (auto& m : met)
            take(root, std::move(m));
          return true;
        });
  }

  // A walk that only records what it meets; it may run on any thread.
  FolderWalk collecting(std::vector<Met>& met, bool any_excluded) const {
    FolderWalk walk;
    walk.keep = [this, &met, any_excluded](const fs::path& path) {
      if (any_excluded && path_under_excluded(path, excluded_)) {
        met.push_back({Met::Kind::excluded, {}, {}, {}});
        return false;
      }
      // A selected folder that holds the application's own folders (a home or documents
      // folder) is walked around them.
      if (is_own_application_folder(path, own_)) {
        met.push_back({Met::Kind::own_folder, path, {}, {}});
        return false;
      }
      return true;
    };
    walk.on_file = [this, &met](const fs::path& path) {
      met.push_back({Met::Kind::file, path, {}, see_file(path)});
      return true;
    };
    walk.on_error = [&met](const fs::path& at, const std::error_code& ec) {
      met.push_back({Met::Kind::error, at, ec, {}});
    };
    return walk;
  }

  void take(const fs::path& root, Met met) {
    switch (met.kind) {
    case Met::Kind::file:
      add_seen_file(std::move(met.path), std::move(met.seen));
      return;
    case Met::Kind::excluded:
      ++result_.excluded_skip_count;
      return;
    case Met::Kind::own_folder:
      skip_own_folder(met.path);
      return;
    case Met::Kind::error:
      walk_error(root, met.path, met.error);
      return;
    }
  }

  bool own_folder(const fs::path& path) const {
    if (is_own_application_folder(path, own_))
      return true;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return !ec && is_own_application_folder(resolved, own_);
  }

  void skip_own_folder(const fs::path& path) {
    utils::log_warn(kLogArea, "the application's own folder is not scanned: " +
                                  truncate_path_for_log_default(utils::path_text(path)));
    auto info = unsupported_file_info(path, std::string(kOwnFolderReason));
    info.file_type = "folder";
    auto key = info.file_path;
    unsupported_.try_emplace(std::move(key), std::move(info));
  }

  void walk_error(const fs::path& root, const fs::path& at, const std::error_code& ec) {
    utils::log_warn(kLogArea, fmt::format("walk error under {}: IO error for operation on {}: {}",
                                          utils::debug_quote(utils::path_text(root)),
                                          utils::path_text(at), ec.message()));
  }

  SeenFile see_file(const fs::path& path) const {
    SeenFile seen;
    seen.supported = is_supported_source_file(path, include_markdown_);
    if (seen.supported) {
      seen.dedupe_key = normalize_file_dedupe_key(path);
      seen.order_key = path_order_key(path.native());
    }
    return seen;
  }

  void add_file(const fs::path& path) { add_seen_file(path, see_file(path)); }

  void add_seen_file(fs::path path, SeenFile seen) {
    if (seen.supported) {
      if (seen_keys_.insert(std::move(seen.dedupe_key)).second) {
        found_.push_back({std::move(seen.order_key), std::move(path)});
      }
      return;
    }
    auto info = unsupported_file_info(path, "Unsupported file type");
    auto key = info.file_path;
    unsupported_.try_emplace(std::move(key), std::move(info));
  }

  const std::vector<std::string>& excluded_;
  bool include_markdown_;
  const std::vector<std::string> own_;
  SelectionScanResult result_;
  std::unordered_set<std::string> seen_threads_, seen_gmail_, seen_cloud_, seen_web_, seen_calibre_,
      seen_epub_, seen_keys_;
  struct Found {
    std::string key;
    fs::path path;
  };
  std::vector<Found> found_; // distinct files, in the order found
  // Keyed by `file_path`: byte order is the order the records are reported in.
  std::map<std::string, UnsupportedFileInfo> unsupported_;
};

} // namespace

namespace {

std::atomic<std::uint64_t> scans_begun{0};

} // namespace

std::uint64_t selection_scans_begun() {
  return scans_begun.load(std::memory_order_relaxed);
}

SelectionScanResult run_selection_scan(const std::vector<std::string>& selected,
                                       const std::vector<std::string>& excluded,
                                       bool include_markdown) {
  scans_begun.fetch_add(1, std::memory_order_relaxed);
  SelectionScanner scanner(excluded, include_markdown);
  for (const auto& item : selected) {
    scanner.add(item);
  }
  return std::move(scanner).finish();
}

std::uint64_t selection_item_count(const SelectionScanResult& scan) {
  return scan.local_files.size() + scan.email_threads.size() + scan.gmail_message_uris.size() +
         scan.cloud_file_uris.size() + scan.web_uris.size() + scan.calibre_uris.size() +
         scan.epub_uris.size();
}

std::expected<void, std::string> check_selection_item_limit(const SelectionScanResult& scan) {
  const auto n = selection_item_count(scan);
  if (n <= kMaxSelectionItems) {
    return {};
  }
  return std::unexpected(fmt::format("Too many items selected ({}). Maximum allowed is {}. Please "
                                     "reduce your selection before converting.",
                                     n, kMaxSelectionItems));
}

std::vector<std::string> project_exclusions(const store::ProjectMetadata& project) {
  std::vector<std::string> out;
  for (const auto& e : project.excluded_paths) {
    auto form = utils::local_path_key(fs::path(e));
    if (!form.empty()) {
      out.push_back(std::move(form));
    }
  }
  return out;
}

} // namespace vellumark::sources