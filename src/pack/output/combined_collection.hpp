#pragma once
// The pack as an export reads it: the combined documents of the project's "combined" folder,
// chosen and ordered (mail first, then files, then knowledge, then the rest), and their
// concatenation into the one body that the export cuts into parts.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

// 0 for "emails…", 1 for "files…", 2 for "knowledge…", 3 for any other name (or one that is not
// valid UTF-8).
int combined_export_md_rank(const std::filesystem::path& path);

// The folder's own ".md" entries (no recursion), without earlier export bundles,
// "project_context…" files and "knowledge-index.md", by rank and then by path.
std::expected<std::vector<std::filesystem::path>, std::string>
collect_combined_export_md_paths(const std::filesystem::path& combined_folder);

// Every document in list order, each followed by a blank line (a missing final line feed added).
std::expected<std::string, std::string>
build_combined_body_from_md_paths(const std::vector<std::filesystem::path>& paths);

// A file name of an exported context document (any project, date, version and part): packs
// never collect them.
bool is_llm_export_bundle_md_filename(std::string_view file_name);

} // namespace vellumark::pack