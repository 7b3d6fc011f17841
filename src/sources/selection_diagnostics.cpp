/*
 * Turns a project's stored metadata into a JSON reply, for two requests that both load it through
 * read_project and do their disk work inside run_blocking_work. The new-file check walks selected
 * folders and stops at the first supported file whose key is absent from the stored checksums. The
 * diagnostics pass first sorts the selected items by their text alone, then runs the selection
 * scan for the totals, so its two sets of numbers need not agree. Both honour the project's
 * exclusions, and neither keeps state between calls.
 */
#include "sources/selection_diagnostics.hpp"

#include "handler/blocking_work.hpp"
#include "sources/folder_preview.hpp"
#include "sources/scan_local_path.hpp"
#include "store/metadata.hpp"
#include "store/project_commands.hpp"
#include "utils/cloud_file_uri.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace vellumark::sources {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; such a path counts as
// no folder. A link to a directory passes, because is_directory follows links.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::expected<store::ProjectMetadata, std::string> read_project(const std::string& id) {
  if (auto ok = store::check_project_id(id); !ok) {
    return std::unexpected(ok.error());
  }
  return store::read_project_metadata(id);
}

bool is_mail_thread_prefix(std::string_view item) {
  return item.starts_with("gmail-thread://") || item.starts_with("email-thread://google/") ||
         item.starts_with("email-thread://microsoft/");
}

// The slash test keeps siblings out: with root "/a/b", "/a/b/c" has '/' at index 4 and passes,
// while "/a/bc" has 'c' there and fails.
bool under_root(const std::string& form, const std::string& root) {
  return form == root ||
         (form.starts_with(root) && form.size() > root.size() && form[root.size()] == '/');
}

// Adds n - 1 for every group of n > 1 entries and samples the first eight of them.
void count_duplicates(const std::map<std::string, std::uint64_t>& groups, std::uint64_t& extra,
                      std::uint64_t& group_count, std::vector<std::string>& samples) {
  for (const auto& [key, n] : groups) {
    if (n < 2) {
      continue;
    }
    // Groups of 3 and 2 entries add 2 + 1 = 3 here and count as two groups.
    extra += n - 1;
    ++group_count;
    // The cap limits the samples alone; later groups are still counted. The map is ordered, so the
    // samples are the first eight in key order.
    if (samples.size() < 8) {
      samples.push_back(fmt::format("{} ({} paths)", key, n));
    }
  }
}

} // namespace

bool has_new_files_in_selected_folders(const store::ProjectMetadata& project) {
  // Without a record of an earlier build every file would look new, so the answer is no when even
  // one of the three is missing.
  if (project.last_synced_paths.empty() || !project.last_processed_at ||
      project.checksums.empty()) {
    return false;
  }
  const auto excluded = project_exclusions(project);
  std::vector<fs::path> folders;
  for (const auto& item : project.selected_paths) {
    // The comparison is on the exact stored text, so a folder added since the last build, or
    // spelled differently then, is not looked at.
    const bool synced =
        std::find(project.last_synced_paths.begin(), project.last_synced_paths.end(), item) !=
        project.last_synced_paths.end();
    if (synced && is_folder(item) && !path_under_excluded(item, excluded)) {
      folders.emplace_back(item);
    }
  }
  for (const auto& folder : folders) {
    // Checked again because walking the earlier folders takes time, and this one may have gone
    // since the list was made.
    if (!is_folder(folder)) {
      continue;
    }
    bool found = false;
    auto look_at = [&](const fs::path& file) {
      if (!is_supported_source_file(file, project.convert_markdown_sources)) {
        return true;
      }
      // A size that cannot be read counts as within the limit.
      auto size = utils::get_file_size(file);
      if (size && *size > kMaxSourceFileBytes) {
        return true;
      }
      // The value is assigned, not accumulated, so the walk has to end at the first false; a known
      // file visited afterwards would clear the finding. Only the presence of the key counts: a
      // file whose contents changed is not new.
      found = !project.checksums.contains(walked_file_key(file));
      return !found;
    };
    walk_selected_folder(
        folder, {.keep = [&](const fs::path& p) { return !path_under_excluded(p, excluded); },
                 .on_file = look_at});
    if (found) {
      return true;
    }
  }
  return false;
}

nlohmann::ordered_json to_json(const ContextSelectionDiagnostics& d) {
  nlohmann::ordered_json j;
  j["project_id"] = d.project_id;
  // Naming the JSON type gives both arms a common type. An absent root becomes null, so the key is
  // present in either case.
  j["project_root_path"] =
      d.project_root_path ? nlohmann::ordered_json(*d.project_root_path) : nullptr;
  j["selected_paths_total"] = d.selected_paths_total;
  j["count_local_paths"] = d.count_local_paths;
  j["count_gmail"] = d.count_gmail;
  j["count_gmail_thread"] = d.count_gmail_thread;
  j["count_cloud_file_paths"] = d.count_cloud_file_paths;
  j["count_web"] = d.count_web;
  j["count_calibre"] = d.count_calibre;
  j["count_epub"] = d.count_epub;
  j["local_under_project_root"] = d.local_under_project_root;
  j["local_outside_project_root"] = d.local_outside_project_root;
  j["supported_files"] = d.supported_files;
  j["ui_supported_total"] = d.ui_supported_total;
  j["engine_total"] = d.engine_total;
  j["cloud_file_items"] = d.cloud_file_items;
  j["duplicate_local_after_normalize"] = d.duplicate_local_after_normalize;
  j["duplicate_local_groups_normalized"] = d.duplicate_local_groups_normalized;
  j["duplicate_local_after_canonical"] = d.duplicate_local_after_canonical;
  j["duplicate_local_groups_canonical"] = d.duplicate_local_groups_canonical;
  j["sample_duplicate_normalized_keys"] = d.sample_duplicate_normalized_keys;
  j["sample_duplicate_canonical_keys"] = d.sample_duplicate_canonical_keys;
  j["note_non_visible_local_paths"] = d.note_non_visible_local_paths;
  return j;
}

ContextSelectionDiagnostics diagnose_selection(const store::ProjectMetadata& project) {
  ContextSelectionDiagnostics d;
  d.project_id = project.project_id;
  d.project_root_path = project.project_root_path;
  d.selected_paths_total = project.selected_paths.size();
  const std::string root =
      project.project_root_path ? utils::local_path_key(*project.project_root_path) : "";
  std::map<std::string, std::uint64_t> normalized, canonical;
  for (const auto& item : project.selected_paths) {
    // Each item lands in one kind at most. One that fits none, such as a relative path, shows only
    // in selected_paths_total, so the kinds may add up to less than the total.
    if (is_mail_thread_prefix(item)) {
      ++d.count_gmail_thread;
    } else if (item.starts_with("gmail://")) {
      ++d.count_gmail;
    } else if (utils::parse_cloud_file_uri(item)) {
      ++d.count_cloud_file_paths;
    } else if (item.starts_with("web://")) {
      ++d.count_web;
    } else if (item.starts_with("calibre://")) {
      ++d.count_calibre;
    } else if (item.starts_with("epub://")) {
      ++d.count_epub;
    } else if (item.starts_with('/') && item.find("://") == std::string::npos) {
      const std::string form = utils::local_path_key(item);
      ++normalized[normalize_file_dedupe_key(item)];
      // Both sides went through local_path_key, which makes them comparable. Without a project
      // root, every local path counts as outside.
      if (!root.empty() && under_root(form, root)) {
        ++d.local_under_project_root;
      } else {
        ++d.local_outside_project_root;
      }
      ++d.count_local_paths;
      std::error_code ec;
      // canonical resolves links and needs the path to exist, so a missing path joins only the
      // normalized groups. A file selected both directly and through a link shares one canonical
      // key, giving one group with one extra.
      const auto real = fs::canonical(item, ec);
      if (!ec) {
        ++canonical[utils::lossy_utf8(real.native())];
      }
    }
  }
  const auto scan = run_selection_scan(project.selected_paths, project_exclusions(project),
                                       project.convert_markdown_sources);
  d.supported_files = scan.local_files.size();
  d.cloud_file_items = scan.cloud_file_uris.size();
  // Cloud files are left out here and added only to engine_total: 10 local files, 2 threads and 3
  // cloud files give 12 and 15.
  d.ui_supported_total = d.supported_files + scan.email_threads.size() +
                         scan.gmail_message_uris.size() + scan.web_uris.size() +
                         scan.calibre_uris.size() + scan.epub_uris.size();
  d.engine_total = d.ui_supported_total + d.cloud_file_items;
  count_duplicates(normalized, d.duplicate_local_after_normalize,
                   d.duplicate_local_groups_normalized, d.sample_duplicate_normalized_keys);
  count_duplicates(canonical, d.duplicate_local_after_canonical, d.duplicate_local_groups_canonical,
                   d.sample_duplicate_canonical_keys);
  d.note_non_visible_local_paths =
      fmt::format("{} local selected path(s) are outside project_root_path; they still contribute "
                  "to totals if they exist on disk. URIs (email/knowledge/cloud files) contribute "
                  "without appearing under the Files column root.",
                  d.local_outside_project_root);
  return d;
}

Reply check_for_new_files_in_directories(const handler::ProjectArgs& args, handler::AppHandle&) {
  const auto& id = args.project_id;
  auto project = read_project(id);
  if (!project) {
    return std::unexpected(project.error());
  }
  // The lambda borrows project from this frame, so the work has to be over by the time
  // run_blocking_work returns.
  return handler::run_blocking_work("Failed to join new file check task", [&]() -> Reply {
    return has_new_files_in_selected_folders(*project);
  });
}

Reply diagnose_context_selection(const handler::ProjectArgs& args, handler::AppHandle&) {
  // An argument fault is answered as it is; only reading the project carries the prefix.
  const auto& id = args.project_id;
  return handler::run_blocking_work("Diagnostics task failed", [&]() -> Reply {
    auto project = read_project(id);
    if (!project) {
      return std::unexpected("Failed to load project metadata: " + project.error());
    }
    auto d = diagnose_selection(*project);
    // The reply carries the id that was asked for, whatever id the stored metadata holds.
    d.project_id = id;
    return to_json(d);
  });
}

} // namespace vellumark::sources
