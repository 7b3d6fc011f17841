/*
 * Keeps one application-wide shortcut list in global_shortcuts.json and fills it from the
 * projects' own lists the first time it is needed. Until a settings flag says this was done,
 * get_global_shortcuts reads the file, merges in each project's shortcuts, saves the result and
 * then sets the flag; afterwards it just reads the file. Saves go through a temporary file and a
 * rename, and an existing file that does not decode is copied aside first. The order of merge,
 * save and flag matters, because it lets a failed run be repeated.
 */
#include "store/global_shortcuts.hpp"

#include "store/database.hpp"
#include "store/project_folders.hpp"
#include "store/settings.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/time.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace vellumark::store {

// The shape of the file on disk: an object whose "shortcuts" member holds the list.
struct ShortcutsFile {
  std::vector<ProjectShortcut> shortcuts;
};

} // namespace vellumark::store
namespace vellumark::utils::json {

// Must stand before the first decode_text<ShortcutsFile> below, since a template has to be
// specialized before it is used.
template <> struct Decode<store::ShortcutsFile> {
  static constexpr std::string_view expected = "struct ShortcutsFile";
  static std::expected<store::ShortcutsFile, std::string> from(Node n) {
    ObjectReader r(n, expected);
    store::ShortcutsFile f;
    f.shortcuts = r.required<std::vector<store::ProjectShortcut>>("shortcuts");
    // required() gives back a plain value with no error beside it, so `f` may be returned only
    // after finish() has reported success.
    if (auto done = r.finish(); !done)
      return std::unexpected(done.error());
    return f;
  }
};

} // namespace vellumark::utils::json

namespace vellumark::store {

namespace fs = std::filesystem;

namespace {

// The shortcut list an older store kept in its project row.
std::expected<std::vector<ProjectShortcut>, std::string>
store_shortcuts(const std::string& project_id) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto stmt = db->prepare("SELECT shortcuts_json FROM projects WHERE project_id = ?1");
  if (!stmt)
    return std::unexpected("Failed to read shortcuts_json: " + stmt.error());
  if (auto b = stmt->bind(project_id); !b)
    return std::unexpected("Failed to read shortcuts_json: " + b.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected("Failed to read shortcuts_json: " + row.error());
  // No project row, a NULL column and text that does not decode all count as no shortcuts; only
  // database errors are returned and stop the merge.
  if (!*row)
    return std::vector<ProjectShortcut>{};
  auto text = stmt->optional_text(0);
  if (!text)
    return std::unexpected("Failed to read shortcuts_json: " + text.error());
  if (!*text)
    return std::vector<ProjectShortcut>{};
  auto list = utils::json::decode_text<std::vector<ProjectShortcut>>(**text);
  if (!list)
    return std::vector<ProjectShortcut>{};
  return std::move(*list);
}

// The "shortcuts" array of a legacy project file; elements that do not decode are skipped.
std::expected<std::vector<ProjectShortcut>, std::string>
legacy_file_shortcuts(const std::string& project_id) {
  auto dir = utils::get_project_dir(project_id);
  if (!dir)
    return std::unexpected(dir.error());
  const fs::path file = *dir / ".vellumark.json";
  if (!utils::path_exists(file))
    return std::vector<ProjectShortcut>{};
  auto text = read_utf8_file(file);
  if (!text)
    return std::unexpected("Failed to read legacy metadata JSON: " + text.error());
  // Text that is not valid JSON is an error here, while valid JSON without a "shortcuts" array
  // gives an empty list.
  auto value = utils::json::parse_strict(*text);
  if (!value)
    return std::unexpected("Failed to parse metadata JSON: " + value.error());
  std::vector<ProjectShortcut> out;
  if (!value->is_object())
    return out;
  const auto it = value->find("shortcuts");
  if (it == value->end() || !it->is_array())
    return out;
  for (const auto& item : *it) {
    if (auto s = utils::json::decode_value<ProjectShortcut>(item))
      out.push_back(std::move(*s));
  }
  return out;
}

// Appends the projects' shortcuts to `list`, one per normalized path. If the list holds /a, one
// project /a and /b, and the next /b and /c, the result is /a, /b, /c. The first entry for a path
// wins along with its other fields. After an error `list` may be partly extended, so the caller
// must not save it.
std::expected<void, std::string> merge_project_shortcuts(std::vector<ProjectShortcut>& list) {
  std::set<std::string> seen;
  // Existing entries are normalized only for comparison; their stored paths stay as they were.
  for (const auto& s : list)
    seen.insert(utils::normalize_local_path(s.path));

  auto support = utils::ensure_app_support_dir();
  if (!support)
    return std::unexpected(support.error());
  const fs::path projects = *support / "projects";
  if (!utils::path_exists(projects))
    return {};

  auto listed = list_project_folders(projects);
  if (!listed) {
    return std::unexpected(project_folder_error_text(
        listed.error(), "Failed to read projects dir: ", "Failed to read dir entry: "));
  }
  for (const auto& folder : *listed) {
    // The folder name serves as the project id and is used to find its files, so names that are
    // missing or not plain are passed over.
    if (!folder.name || !utils::is_plain_name(*folder.name))
      continue;
    const std::string& name = *folder.name;
    // A store takes precedence: the legacy file is read only for a project that has none.
    auto collected = database_exists(name) ? store_shortcuts(name) : legacy_file_shortcuts(name);
    if (!collected)
      return std::unexpected(collected.error());
    for (auto& s : *collected) {
      s.path = utils::normalize_local_path(s.path);
      // insert() reports true only for a path not seen before, in the list or in an earlier
      // project.
      if (seen.insert(s.path).second)
        list.push_back(std::move(s));
    }
  }
  return {};
}

// A file that no longer decodes reads as an empty list; before a save replaces it, it is copied
// to "global_shortcuts.json.bak-{UTC time}" so that the list in it can still be recovered.
std::expected<void, std::string> keep_undecodable_file(const fs::path& target) {
  if (!utils::path_exists(target))
    return {};
  auto text = read_utf8_file(target);
  // Only a file that reads and decodes needs no copy; one that cannot even be read as UTF-8 goes
  // on to be copied as raw bytes.
  if (text && utils::json::decode_text<ShortcutsFile>(*text))
    return {};
  const std::string stamp = utils::format_time(utils::now(), "%Y%m%dT%H%M%SZ", false);
  fs::path aside = target;
  aside += ".bak-" + stamp;
  // Finds a free name when several copies fall in the same second: after ".bak-S" come ".bak-S-2"
  // and ".bak-S-3". The name is rebuilt from `target` each round so that suffixes do not pile up.
  for (int n = 2; utils::path_exists(aside); ++n) {
    aside = target;
    aside += ".bak-" + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  // A copy and not a move, so the original stays in place until the save's rename replaces it.
  fs::copy_file(target, aside, ec);
  if (ec)
    return std::unexpected("Failed to keep unreadable global_shortcuts.json aside: " +
                           ec.message());
  utils::log_warn("shortcuts",
                  "Unreadable global_shortcuts.json kept as " + aside.filename().string());
  return {};
}

} // namespace

// A missing file and one that does not decode both give an empty list, the latter with a warning;
// failing to read an existing file is an error.
std::expected<std::vector<ProjectShortcut>, std::string> read_global_shortcuts_file() {
  auto dir = utils::ensure_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  const fs::path file = *dir / "global_shortcuts.json";
  if (!utils::path_exists(file))
    return std::vector<ProjectShortcut>{};
  auto text = read_utf8_file(file);
  if (!text)
    return std::unexpected("Failed to read global_shortcuts.json: " + text.error());
  auto decoded = utils::json::decode_text<ShortcutsFile>(*text);
  if (!decoded) {
    utils::log_warn("shortcuts",
                    "global_shortcuts.json could not be read and counts as empty; it is "
                    "kept aside before the next save: " +
                        decoded.error());
    return std::vector<ProjectShortcut>{};
  }
  return std::move(decoded->shortcuts);
}

std::expected<void, std::string>
write_global_shortcuts_file(const std::vector<ProjectShortcut>& shortcuts) {
  auto dir = utils::ensure_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec)
    return std::unexpected("Failed to create app support dir: " + ec.message());
  const fs::path target = *dir / "global_shortcuts.json";
  // In the same directory as the target, so the rename stays within one file system and replaces
  // the file in one step: a reader finds the old list or the new one, not half of one.
  const fs::path tmp = *dir / "global_shortcuts.json.tmp";
  utils::json::Json list = utils::json::Json::array();
  for (const auto& s : shortcuts)
    list.push_back(to_json(s));
  utils::json::Json doc = utils::json::Json::object();
  doc["shortcuts"] = std::move(list);
  // Serialized before any file is written, so a failure here leaves the disk as it was.
  auto text = dump_json(doc, 2);
  if (!text)
    return std::unexpected("Failed to serialize global shortcuts: " + text.error());
  if (auto w = utils::write_file(tmp, *text); !w)
    return std::unexpected("Failed to write global_shortcuts temp: " + w.error());
  // Has to come before the rename, which discards the old contents. If the copy fails the save is
  // given up, the temporary file removed and the old file left alone.
  if (auto kept = keep_undecodable_file(target); !kept) {
    // A separate error code, ignored on purpose: the caller gets the reason the copy failed, not
    // that of the cleanup.
    std::error_code rec;
    fs::remove(tmp, rec);
    return std::unexpected(kept.error());
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(std::string("Failed to finalize global_shortcuts: ") +
                           std::strerror(errno));
  return {};
}

std::expected<std::vector<ProjectShortcut>, std::string> get_global_shortcuts() {
  auto settings = read_settings();
  if (!settings)
    return std::unexpected(settings.error());
  if (settings->shortcuts_migrated_from_projects)
    return read_global_shortcuts_file();

  // The file may already hold entries, from direct saves or from a run that stopped before the
  // flag was set. Starting from them keeps them first, and the merge skips their paths, so
  // repeating it adds no duplicates.
  auto list = read_global_shortcuts_file();
  if (!list)
    return std::unexpected(list.error());
  if (auto merged = merge_project_shortcuts(*list); !merged)
    return std::unexpected(merged.error());
  // Saved before the flag is set. In the other order, a failed save would leave the projects'
  // shortcuts marked as merged and they would not be collected again.
  if (auto w = write_global_shortcuts_file(*list); !w)
    return std::unexpected(w.error());
  // The flag is set on the settings as they are now, not as they were read above, so that a
  // settings change made meanwhile is kept.
  if (auto w = modify_settings([](GlobalSettings& s) {
        s.shortcuts_migrated_from_projects = true;
        return true;
      });
      !w) {
    return std::unexpected(w.error());
  }
  // Read back from the file, so the first call returns its list by the same route as later ones.
  return read_global_shortcuts_file();
}

} // namespace vellumark::store
