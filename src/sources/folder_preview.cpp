/*
 * Counts supported and unsupported files below selected paths by walking folders with a callback
 * for each file. The preview takes one root, and its callback ends the walk once a limit is
 * reached. The scan takes many paths, never ends a walk early, and gathers files in containers
 * keyed by path, so a file met twice under one key counts once. The commands run this work through
 * run_blocking_work and turn the result into JSON.
 */
#include "sources/folder_preview.hpp"

#include "handler/blocking_work.hpp"
#include "sources/file_browser.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace vellumark::sources {

namespace fs = std::filesystem;

namespace {

// Paths compare component by component: repeated and trailing separators and inner "." make
// no difference, ".." does.
fs::path component_key(const fs::path& path) {
  // "/d//x/./y/" becomes "/d/x/y". A leading "." is kept, so "./a" and "a" remain different keys.
  fs::path out;
  bool first = true;
  for (const auto& part : path) {
    if (part.empty() || (part == "." && !first)) {
      continue;
    }
    out /= part;
    first = false;
  }
  return out;
}

// Hands the status back through `st`, so callers can test the kind without asking the file system
// again. Any error counts as not existing.
bool exists_at(const fs::path& path, fs::file_status& st) {
  std::error_code ec;
  st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

} // namespace

// Links are resolved where possible, so two links to one file share a key. The path itself is the
// last resort, when even the working folder cannot be read.
std::string walked_file_key(const fs::path& path) {
  return utils::lossy_utf8(canonical_or_absolute(path).value_or(path).native());
}

nlohmann::ordered_json to_json(const DirectorySelectionPreview& p) {
  nlohmann::ordered_json j;
  j["supported_count"] = p.supported_count;
  j["supported_truncated"] = p.supported_truncated;
  j["entries_visited"] = p.entries_visited;
  j["visit_budget_truncated"] = p.visit_budget_truncated;
  j["warn_threshold"] = p.warn_threshold;
  return j;
}

// `count` returns false to end the walk. The file that goes over the cap is still counted: with a
// cap of 500 the 501st supported file ends the walk and supported_count is 501.
std::expected<DirectorySelectionPreview, std::string>
run_directory_selection_preview(const fs::path& root, bool include_markdown,
                                std::uint64_t supported_cap, std::uint64_t visit_budget) {
  fs::file_status st;
  const std::string shown = utils::lossy_utf8(root.native());
  if (!exists_at(root, st)) {
    return std::unexpected("Path does not exist: " + shown);
  }
  if (!fs::is_directory(st)) {
    return std::unexpected("Path is not a directory: " + shown);
  }
  // The first file makes `visited` 1, so the equality test below would never match a budget of 0.
  const std::uint64_t budget = visit_budget == 0 ? 1 : visit_budget;
  DirectorySelectionPreview out;
  out.warn_threshold = supported_cap;
  auto count = [&](const fs::path& file) {
    const std::uint64_t visited = out.entries_visited + 1;
    // The cap is tested before the budget, so a file that meets both limits sets only
    // supported_truncated. The && keeps unsupported files from raising the count.
    if (is_supported_source_file(file, include_markdown) && ++out.supported_count > supported_cap) {
      out.supported_truncated = true;
      out.entries_visited = visited;
      return false;
    }
    out.entries_visited = visited;
    if (visited == budget) {
      out.visit_budget_truncated = true;
      return false;
    }
    return true;
  };
  walk_selected_folder(root, {.keep = {}, .on_file = count});
  return out;
}

// The list may be only a sample; total_unsupported_count is the full number.
nlohmann::ordered_json to_json(const FileScanResult& r) {
  nlohmann::ordered_json j;
  j["supported_count"] = r.supported_count;
  auto list = nlohmann::ordered_json::array();
  for (const auto& info : r.unsupported_files) {
    list.push_back(to_json(info));
  }
  j["unsupported_files"] = std::move(list);
  j["total_unsupported_count"] = r.total_unsupported_count;
  j["file_count"] = r.file_count;
  j["folder_count"] = r.folder_count;
  return j;
}

// A project converts its Markdown sources unless told not to: the scan counts them as the build
// of such a project takes them, never as unsupported files.
constexpr bool kBuildConvertsMarkdown = true;

// file_count and folder_count count the selected items, repeats included, while the supported and
// unsupported totals count distinct keys. The same supported file selected twice gives file_count
// 2 and supported_count 1.
FileScanResult run_selected_file_scan(const std::vector<std::string>& selected) {
  FileScanResult out;
  std::set<fs::path> supported;
  // Keyed by `file_path`, so the records come out in byte order.
  std::map<std::string, UnsupportedFileInfo> unsupported;
  auto record = [&](const fs::path& path, std::string key, std::string_view reason) {
    // The first record for a key wins. The key is copied into the record before it is moved into
    // the map, so these steps must keep their order.
    if (!unsupported.contains(key)) {
      auto info = unsupported_file_info(path, std::string(reason));
      info.file_path = key;
      unsupported.emplace(std::move(key), std::move(info));
    }
  };
  // Files found inside a selected folder: the size limit first, then the type.
  auto take = [&](const fs::path& file) {
    // When the size cannot be read, the type alone decides.
    auto size = utils::get_file_size(file);
    if (size && *size > kMaxSourceFileBytes) {
      record(file, walked_file_key(file), kFileTooLargeReason);
    } else if (is_supported_source_file(file, kBuildConvertsMarkdown)) {
      supported.insert(component_key(file));
    } else {
      record(file, walked_file_key(file), "Unsupported file type");
    }
    return true;
  };
  for (const auto& item : selected) {
    const fs::path path(item);
    fs::file_status st;
    if (!exists_at(path, st)) {
      continue;
    }
    if (fs::is_regular_file(st)) {
      ++out.file_count;
      if (is_supported_source_file(path, kBuildConvertsMarkdown)) {
        supported.insert(component_key(path));
      } else {
        // A directly selected file is keyed by the caller's own text, whereas files found in a
        // walk are keyed by walked_file_key.
        record(path, item, "Unsupported file type");
      }
    } else if (fs::is_directory(st)) {
      walk_selected_folder(path, {.keep = {}, .on_file = take});
      ++out.folder_count;
    }
  }
  out.supported_count = supported.size();
  // Taken from the whole map, before the loop moves out at most kMaxUnsupportedSample records, the
  // first ones in key order.
  out.total_unsupported_count = unsupported.size();
  for (auto& [_, info] : unsupported) {
    if (out.unsupported_files.size() == kMaxUnsupportedSample) {
      break;
    }
    out.unsupported_files.push_back(std::move(info));
  }
  return out;
}

// Here the caller decides whether Markdown counts as supported; the scan below fixes that with
// kBuildConvertsMarkdown.
Reply count_directory_selection_preview(const CountDirectorySelectionPreviewArgs& args,
                                        handler::AppHandle&) {
  const auto& root = args.root_path;
  const auto& markdown = args.convert_markdown_sources;
  return handler::run_blocking_work("Failed to count directory selection preview", [&]() -> Reply {
    auto preview =
        run_directory_selection_preview(root, markdown, kPreviewSupportedCap, kPreviewVisitBudget);
    if (!preview) {
      return std::unexpected(preview.error());
    }
    return to_json(*preview);
  });
}

Reply scan_selected_files(const ScanSelectedFilesArgs& args, handler::AppHandle&) {
  const auto& selected = args.selected_paths;
  return handler::run_blocking_work("Failed to join scan task", [&]() -> Reply {
    return to_json(run_selected_file_scan(selected));
  });
}

} // namespace vellumark::sources
