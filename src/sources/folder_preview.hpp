#pragma once
// Quick counts of local material without the full selection scan: how many supported files a
// folder holds before it is added (stopping early in huge trees), and an older count of selected
// paths into supported and unsupported files, files and folders. Only names and metadata are
// read; folders are walked as the selection scan walks them, with its ignore rule.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "sources/scan_local_path.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace vellumark::sources {

// The key a file found inside a selected folder is known by: its canonical path as text, else
// the path made absolute.
std::string walked_file_key(const std::filesystem::path& path);

struct DirectorySelectionPreview {
  std::uint64_t supported_count = 0;
  bool supported_truncated = false;
  std::uint64_t entries_visited = 0;
  bool visit_budget_truncated = false;
  std::uint64_t warn_threshold = 0;
  bool operator==(const DirectorySelectionPreview&) const = default;
};
nlohmann::ordered_json to_json(const DirectorySelectionPreview& preview);

// The command's limits: warn above 500 supported files, look at no more than 25,000 files.
inline constexpr std::uint64_t kPreviewSupportedCap = 500;
inline constexpr std::uint64_t kPreviewVisitBudget = 25000;

// "Path does not exist: {}" or "Path is not a directory: {}" for a bad root.
std::expected<DirectorySelectionPreview, std::string>
run_directory_selection_preview(const std::filesystem::path& root, bool include_markdown,
                                std::uint64_t supported_cap, std::uint64_t visit_budget);

struct FileScanResult {
  std::uint64_t supported_count = 0;
  std::vector<UnsupportedFileInfo> unsupported_files;
  std::uint64_t total_unsupported_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t folder_count = 0;
};
nlohmann::ordered_json to_json(const FileScanResult& result);

// Never fails: missing paths and URIs are passed over. Markdown is never supported here, and the
// 200 MiB limit holds only for files found inside selected folders.
FileScanResult run_selected_file_scan(const std::vector<std::string>& selected);

using Reply = std::expected<nlohmann::ordered_json, std::string>;

struct CountDirectorySelectionPreviewArgs {
  std::string root_path;
  bool convert_markdown_sources;
  static constexpr auto args() {
    return std::tuple{handler::arg("rootPath", &CountDirectorySelectionPreviewArgs::root_path),
                      handler::arg("convertMarkdownSources",
                                   &CountDirectorySelectionPreviewArgs::convert_markdown_sources)};
  }
};

Reply count_directory_selection_preview(const CountDirectorySelectionPreviewArgs& args,
                                        handler::AppHandle& app);

struct ScanSelectedFilesArgs {
  std::vector<std::string> selected_paths;
  static constexpr auto args() {
    return std::tuple{handler::arg("selectedPaths", &ScanSelectedFilesArgs::selected_paths)};
  }
};

Reply scan_selected_files(const ScanSelectedFilesArgs& args, handler::AppHandle& app);

} // namespace vellumark::sources