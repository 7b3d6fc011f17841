/*
 * Handles the commands that list, create, load, change, delete and open projects, plus a repair of
 * statuses left by an interrupted build. Each project is a folder under "projects" whose name is
 * its id, and its record names a separate output folder in the library. Commands that take an id
 * check it before a path is made from it, then read the record through the metadata functions and
 * answer in JSON. Creation holds a mutex while it picks an output folder name and writes the
 * record that claims it. Loading and updating write back just the fields that changed where a
 * store exists, so that concurrent writers keep their work.
 */
#include "store/project_commands.hpp"

#include "store/metadata.hpp"
#include "store/migrate.hpp"
#include "store/project_folders.hpp"
#include "store/project_health.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "utils/desktop_open.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

namespace vellumark::store {

namespace fs = std::filesystem;
using store::ProjectMetadata;
using store::ProjectSummary;

namespace {

// A path that cannot be examined counts as not a directory, since the error is dropped.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The name doubles as the project id in the metadata calls.
struct ProjectFolder {
  std::string name;
  fs::path path;
};

// The folders under "projects" that hold a legacy record or a store, in listing order.
std::expected<std::vector<ProjectFolder>, std::string> project_folders(const fs::path& projects) {
  auto listed = store::list_project_folders(projects);
  if (!listed) {
    return std::unexpected(store::project_folder_error_text(
        listed.error(), "Failed to read projects directory: ", "Failed to read directory entry: "));
  }
  std::vector<ProjectFolder> out;
  for (auto& folder : *listed) {
    // A staging folder can hold a database, so it is ruled out by name before its contents are
    // looked at.
    if (!folder.name || store::is_migration_staging_name(*folder.name))
      continue;
    if (store::holds_project(folder.path))
      out.push_back({std::move(*folder.name), std::move(folder.path)});
  }
  return out;
}

// Output folder names recorded by projects other than `except`; unreadable projects are passed
// over (their folder names cannot be known).
std::set<std::string> output_folders_in_use(const std::string& except) {
  // A failure to find or list the projects gives an empty set and not an error, so an empty result
  // does not prove that no name is in use.
  std::set<std::string> names;
  auto support = utils::ensure_app_support_dir();
  if (!support)
    return names;
  const fs::path projects = *support / "projects";
  if (!is_dir(projects))
    return names;
  auto folders = project_folders(projects);
  if (!folders)
    return names;
  for (const auto& f : *folders) {
    // A project's own claim must not count, or delete_project would find its output folder in use
    // and keep it.
    if (f.name == except)
      continue;
    if (auto s = store::read_project_summary(f.name))
      names.insert(s->internal_folder_name);
  }
  return names;
}

// Projects created in the same minute would share the time-derived name; a suffix keeps each
// project's output apart. A folder already in the library counts as taken too.
std::string unique_output_folder(const std::string& base, const std::string& project_id) {
  // Collected once, so trying several suffixes does not read the projects again. The caller must
  // hold create_mutex until the chosen name is written.
  const auto in_use = output_folders_in_use(project_id);
  auto library = utils::get_vellumark_library_dir();
  // If the library folder cannot be determined, the recorded names alone decide.
  const auto taken = [&](const std::string& name) {
    return in_use.contains(name) || (library && utils::path_exists(*library / name));
  };
  if (!taken(base))
    return base;
  // The first suffix is 2, as the plain name counts as the first. If notes and notes-2 are taken,
  // the result is notes-3.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!taken(candidate))
      return candidate;
  }
}

// The name comes from a stored record and is joined to the library path, where a whole folder may
// be removed or opened, so it is refused unless it is one plain folder name.
std::expected<void, std::string> check_output_folder_name(const std::string& name) {
  if (utils::is_plain_name(name))
    return {};
  return std::unexpected(fmt::format("Invalid output folder name {}: expected a single folder name",
                                     utils::debug_quote(name)));
}

std::expected<std::string, std::string> checked_project_id(const handler::ProjectArgs& args) {
  if (auto ok = check_project_id(args.project_id); !ok)
    return std::unexpected(ok.error());
  return args.project_id;
}

// Gives the paths one stored form: b, a, a and an entry that normalizes to nothing become a, b.
// Duplicates are removed after normalizing, so two spellings of one path also merge.
std::vector<std::string> normalized_excluded_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string n = utils::normalize_local_path(p);
    if (!n.empty())
      out.push_back(std::move(n));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Serialises the choice of a new project's output folder with the write that claims it.
std::mutex& create_mutex() {
  // A local static is created on first use, and the language makes that thread-safe. The mutex
  // covers threads of this process, not a second running application.
  static std::mutex m;
  return m;
}

} // namespace

// The NUL test matters because a std::string can contain one while file system calls stop at it:
// "a", NUL, "b" would then address the folder a.
std::expected<void, std::string> check_project_id(const std::string& project_id) {
  if (utils::is_plain_name(project_id) && project_id.find('\0') == std::string::npos)
    return {};
  return std::unexpected(fmt::format("Invalid project id {}: expected a single folder name",
                                     utils::debug_quote(project_id)));
}

// Treats each "in_progress" status as left over from a build that never ended, so it must run
// before new builds start. Returns how many statuses were rewritten, and 0 also when the projects
// cannot be found or listed.
std::size_t repair_interrupted_builds() {
  auto support = utils::ensure_app_support_dir();
  if (!support)
    return 0;
  const fs::path projects = *support / "projects";
  if (!utils::path_exists(projects))
    return 0;
  auto folders = project_folders(projects);
  if (!folders)
    return 0;
  std::size_t repaired = 0;
  for (const auto& f : *folders) {
    auto summary = store::read_project_summary(f.name);
    if (!summary || summary->vellumark_status != "in_progress")
      continue;
    // A project with a last_processed_at has finished a build before and goes back to "complete";
    // one without it gets the default status.
    const std::string status =
        summary->last_processed_at ? std::string("complete") : store::default_vellumark_status();
    if (auto ok = store::write_vellumark_status(f.name, status); !ok) {
      utils::log_warn("projects", fmt::format("Could not repair the status of '{}' after an "
                                              "interrupted build: {}",
                                              f.name, ok.error()));
      // One failed write does not keep the remaining projects from being repaired.
      continue;
    }
    utils::log_info("projects",
                    fmt::format("'{}' was being built when the application ended; its status "
                                "is {} again",
                                f.name, status));
    ++repaired;
  }
  return repaired;
}

Reply list_projects(const handler::NoArgs&, handler::AppHandle&) {
  auto support = utils::ensure_app_support_dir();
  if (!support)
    return std::unexpected(support.error());
  const fs::path projects = *support / "projects";
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  if (!utils::path_exists(projects))
    return reply;
  auto folders = project_folders(projects);
  if (!folders)
    return std::unexpected(folders.error());

  std::vector<ProjectMetadata> list;
  // A project whose record cannot be read is listed after the others, as damaged and why, so
  // that it does not vanish without a word; its folder is left as it is.
  std::vector<std::pair<std::string, std::string>> damaged;
  for (const auto& f : *folders) {
    auto summary = store::read_project_summary(f.name);
    if (!summary) {
      utils::log_warn("projects", fmt::format("Skipped '{}' (unreadable metadata): {}. Directory "
                                              "left intact; repair or restore from backup.",
                                              f.name, summary.error()));
      damaged.emplace_back(f.name, summary.error());
      continue;
    }
    // The health result goes into the reply only; this command does not store it, unlike
    // load_project_summary.
    list.push_back(store::metadata_from_summary(store::apply_project_health(std::move(*summary))));
  }
  // Latest updated_at first. The sort is stable, so projects with equal times stay in listing
  // order.
  std::stable_sort(list.begin(), list.end(),
                   [](const ProjectMetadata& a, const ProjectMetadata& b) {
                     return a.updated_at > b.updated_at;
                   });

  if (auto legacy = store::legacy_scrivmoor_projects_dir()) {
    const std::size_t count = store::count_project_like_dirs(*legacy);
    // Only writes a warning; the reply is the same either way. Damaged projects are not in `list`,
    // so they widen the gap that triggers it.
    if (count > list.size()) {
      utils::log_warn(
          "storage",
          fmt::format("Found {} project folder(s) under legacy path {} but only {} loaded from "
                      "{}. If projects disappeared after an update, copy UUID folders from the "
                      "legacy path into the current projects directory (quit the app first, back "
                      "up both sides).",
                      count, utils::debug_quote(legacy->string()), list.size(),
                      utils::debug_quote(projects.string())));
    }
  }
  for (const auto& m : list)
    reply.push_back(store::to_json(m));
  for (auto& [id, reason] : damaged) {
    // The record is unreadable, so the entry is built from defaults, with the folder name serving
    // as both id and name. Only these entries have a damaged_reason.
    ProjectMetadata m;
    m.project_id = id;
    m.project_name = id;
    m.project_status = "error";
    auto entry = store::to_json(m);
    entry["damaged_reason"] = std::move(reason);
    reply.push_back(std::move(entry));
  }
  return reply;
}

Reply create_project(const CreateProjectArgs& args, handler::AppHandle&) {
  // Unpacks the members in their declared order, so reordering CreateProjectArgs would change what
  // these names refer to.
  const auto& [name, root_path, root_type] = args;

  utils::log_info("create_project", "Starting project creation");
  const std::string id = utils::uuid_v4();
  const std::string project_name = name.value_or("Untitled");
  utils::log_info("create_project", fmt::format("Project ID: {}, Name: {}", id, project_name));

  ProjectMetadata m = ProjectMetadata::make_new(id, project_name);
  if (root_type)
    m.project_root_type = store::normalize_project_root_type(*root_type);
  // A blank root path counts as none given. Otherwise the text is stored as it came, because
  // trimming is used for the test alone.
  if (root_path && !utils::trim(*root_path).empty())
    m.project_root_path = *root_path;

  utils::log_info("create_project", "Metadata created, writing to database...");
  {
    std::lock_guard lock(create_mutex());
    // The name from make_new is the starting point. It must be final before the write below, which
    // makes it visible to the next creation.
    m.internal_folder_name = unique_output_folder(m.internal_folder_name, id);
    if (auto w = store::write_project_metadata(id, m); !w) {
      utils::log_info("create_project", "Failed to write metadata: " + w.error());
      return std::unexpected(w.error());
    }
  }
  utils::log_info("create_project", "Project created successfully: " + id);
  return store::to_json(m);
}

Reply load_project(const handler::ProjectArgs& args, handler::AppHandle&) {
  auto id = checked_project_id(args);
  if (!id)
    return std::unexpected(id.error());
  // Reads the full record and leaves it unchanged; the health check belongs to the summary
  // command.
  auto m = store::read_project_metadata(*id);
  if (!m)
    return std::unexpected(m.error());
  return store::to_json(*m);
}

Reply load_project_summary(const handler::ProjectArgs& args, handler::AppHandle&) {
  auto id = checked_project_id(args);
  if (!id)
    return std::unexpected(id.error());
  auto summary = store::read_project_summary(*id);
  if (!summary)
    return std::unexpected(summary.error());
  // Works on a copy, so the summary as read stays available for the comparison below.
  ProjectSummary healed = store::apply_project_health(*summary);
  // Only the health fields are written: a change made by another command since the summary was
  // read must not be undone by writing the whole record back.
  if (healed.project_source_type != summary->project_source_type ||
      healed.project_root_path != summary->project_root_path ||
      healed.project_root_type != summary->project_root_type ||
      healed.project_status != summary->project_status) {
    // A failed write fails the command, so the caller is not shown a healed state that was not
    // stored.
    if (auto w = store::write_project_health(*id, healed); !w)
      return std::unexpected(w.error());
  }
  return store::to_json(healed);
}

Reply update_project(const UpdateProjectArgs& args, handler::AppHandle&) {
  const std::string& id = args.project_id;
  if (auto ok = check_project_id(id); !ok)
    return std::unexpected(ok.error());

  // The whole record is read even for a small edit, since the reply returns it and a legacy
  // project is written in full.
  auto m = store::read_project_metadata(id);
  if (!m)
    return std::unexpected(m.error());
  const ProjectUpdates& u = args.updates;
  using F = store::ProjectField;
  // Names the fields to store. Each block below must both change the record and add its field
  // here: without the second part, the reply would show the new value while an existing store kept
  // the old one.
  std::vector<F> edited;
  // An absent value means leave the field alone, here and in the blocks that follow.
  if (u.project_name) {
    m->project_name = *u.project_name;
    edited.push_back(F::project_name);
  }
  if (u.project_source_type) {
    m->project_source_type = store::normalize_project_source_type(*u.project_source_type);
    edited.push_back(F::project_source_type);
  }
  if (u.project_root_path) {
    if (utils::trim(*u.project_root_path).empty()) {
      // Blank text clears the root path. The field is still listed as edited below, so that the
      // cleared value is written too.
      m->project_root_path.reset();
    } else {
      m->project_root_path = *u.project_root_path;
    }
    edited.push_back(F::project_root_path);
  }
  if (u.project_root_type) {
    m->project_root_type = store::normalize_project_root_type(*u.project_root_type);
    edited.push_back(F::project_root_type);
  }
  if (u.project_status) {
    m->project_status = store::normalize_project_status(*u.project_status);
    edited.push_back(F::project_status);
  }
  if (u.selected_paths) {
    // Kept in the caller's order and form, unlike the excluded paths, which are normalized, sorted
    // and freed of duplicates.
    m->selected_paths = *u.selected_paths;
    edited.push_back(F::selected_paths);
  }
  if (u.excluded_paths) {
    m->excluded_paths = normalized_excluded_paths(*u.excluded_paths);
    edited.push_back(F::excluded_paths);
  }
  if (u.last_synced_paths) {
    m->last_synced_paths = *u.last_synced_paths;
    edited.push_back(F::last_synced_paths);
  }
  if (u.custom_instructions) {
    m->custom_instructions = *u.custom_instructions;
    edited.push_back(F::custom_instructions);
  }
  if (u.custom_labels) {
    // Replaces the whole map: with labels a and b stored, an update holding only a drops b.
    m->custom_labels = *u.custom_labels;
    edited.push_back(F::custom_labels);
  }
  if (u.convert_markdown_sources) {
    m->convert_markdown_sources = *u.convert_markdown_sources;
    edited.push_back(F::convert_markdown_sources);
  }
  if (u.export_with_provenance) {
    m->export_with_provenance = *u.export_with_provenance;
    edited.push_back(F::export_with_provenance);
  }
  // Runs even when no field was given, so an empty update still refreshes the timestamp in the
  // reply.
  m->update_timestamp();
  // A stored project gets the edited fields alone, so that what a build or an export writes
  // meanwhile is kept; a legacy record moves into its store whole.
  if (auto w = store::database_exists(id) ? store::write_project_edits(id, *m, edited)
                                          : store::write_project_metadata(id, *m);
      !w)
    return std::unexpected(w.error());
  return store::to_json(*m);
}

Reply delete_project(const handler::ProjectArgs& args, handler::AppHandle&) {
  auto id = checked_project_id(args);
  if (!id)
    return std::unexpected(id.error());
  auto dir = utils::get_project_dir(*id);
  if (!dir)
    return std::unexpected(dir.error());
  auto library = utils::get_vellumark_library_dir();
  // Both locations are resolved before anything is removed, so a failure here leaves the project
  // whole.
  if (!library)
    return std::unexpected(library.error());

  // The output folder goes only when it is one plain folder of the library and no other project
  // records it as its own.
  if (auto m = store::read_project_metadata(*id);
      m && check_output_folder_name(m->internal_folder_name) &&
      !output_folders_in_use(*id).contains(m->internal_folder_name)) {
    // The output folder goes first because its name is known only from the record inside the
    // project's folder, which is removed further down.
    const fs::path output = *library / m->internal_folder_name;
    if (utils::path_exists(output)) {
      std::error_code ignored;
      // A failure here is ignored, so leftover output does not stop the project itself from being
      // deleted.
      fs::remove_all(output, ignored);
    }
  }

  // False tells the caller that there was no project folder to delete, as opposed to an error.
  if (!utils::path_exists(*dir))
    return nlohmann::ordered_json(false);
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec)
    return std::unexpected("Failed to delete project directory: " + ec.message());

  (void)store::modify_settings([&](store::GlobalSettings& s) {
    // An empty optional compares unequal to the id, so this also covers having no last project.
    // The callback returns true only after it has changed the settings.
    if (s.last_project_id != *id)
      return false;
    s.last_project_id.reset();
    return true;
  });
  return nlohmann::ordered_json(true);
}

Reply delete_all_projects(const handler::NoArgs&, handler::AppHandle&) {
  auto support = utils::ensure_app_support_dir();
  if (!support)
    return std::unexpected(support.error());
  const fs::path projects = *support / "projects";
  // Answers 0 as a count, not an error, when there is no "projects" folder.
  if (!utils::path_exists(projects))
    return nlohmann::ordered_json(std::uint32_t{0});

  // Listed first and removed afterwards, so that the removals cannot disturb the listing.
  auto dirs = store::list_project_folders(projects);
  if (!dirs) {
    return std::unexpected(store::project_folder_error_text(
        dirs.error(), "Failed to read projects directory: ", "Failed to read directory entry: "));
  }
  std::uint32_t removed = 0;
  // Goes over the unfiltered listing, so folders without a project record and staging folders are
  // removed and counted too. Output folders in the library are not touched here.
  for (const auto& folder : *dirs) {
    std::error_code rec;
    fs::remove_all(folder.path, rec);
    if (rec) {
      utils::log_raw(fmt::format("Warning: Failed to delete project directory {}: {}",
                                 utils::debug_quote(folder.path.string()), rec.message()));
      // A folder that fails is logged and left out of the count: with three folders and one
      // failure the reply is 2.
      continue;
    }
    ++removed;
  }
  return nlohmann::ordered_json(removed);
}

Reply open_in_finder(const handler::ProjectArgs& args, handler::AppHandle&) {
  auto id = checked_project_id(args);
  if (!id)
    return std::unexpected(id.error());
  auto m = store::read_project_metadata(*id);
  if (!m)
    return std::unexpected(m.error());
  auto library = utils::get_vellumark_library_dir();
  if (!library)
    return std::unexpected(library.error());
  // Checked before the name is joined to the library path, so that what opens is a folder directly
  // inside the library.
  if (auto ok = check_output_folder_name(m->internal_folder_name); !ok)
    return std::unexpected(ok.error());
  const fs::path output = *library / m->internal_folder_name;
  if (!utils::path_exists(output))
    return std::unexpected("Project directory does not exist");
  if (auto opened = utils::open_with_desktop(output); !opened)
    return std::unexpected("Failed to open in the file manager: " + opened.error());
  // Success has no data to report, so the reply is null.
  return nlohmann::ordered_json(nullptr);
}

} // namespace vellumark::store
namespace vellumark::utils::json {

// Each optional that stays empty tells update_project to leave that field alone. The keys are
// spelled with underscores, exactly like the members.
std::expected<store::ProjectUpdates, std::string> Decode<store::ProjectUpdates>::from(Node n) {
  using Strings = std::vector<std::string>;
  ObjectReader r(n, expected);
  store::ProjectUpdates u;
  u.project_name = r.optional<std::string>("project_name");
  u.project_source_type = r.optional<std::string>("project_source_type");
  u.project_root_path = r.optional<std::string>("project_root_path");
  u.project_root_type = r.optional<std::string>("project_root_type");
  u.project_status = r.optional<std::string>("project_status");
  u.selected_paths = r.optional<Strings>("selected_paths");
  u.excluded_paths = r.optional<Strings>("excluded_paths");
  u.last_synced_paths = r.optional<Strings>("last_synced_paths");
  u.custom_instructions = r.optional<std::string>("custom_instructions");
  u.custom_labels = r.optional<std::map<std::string, std::string>>("custom_labels");
  u.convert_markdown_sources = r.optional<bool>("convert_markdown_sources");
  u.export_with_provenance = r.optional<bool>("export_with_provenance");
  // The reads above report no error themselves. A failure shows up here, so `u` must not be
  // returned before this check.
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return u;
}

} // namespace vellumark::utils::json
