#pragma once
// Export folders and bundle file names: the safe folder name made of a project name, the folder
// under a parent, the version of a new bundle among earlier ones, and the test that recognises a
// bundle file name (so earlier exports are never exported again).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::export_ {

inline constexpr std::string_view kFallbackExportDirName = "ContextExport";

// Never empty; no character that a file system refuses in a name, no trailing full stop or
// space, at most 100 characters, never a reserved device name.
std::string sanitize_context_export_dir_name(std::string_view project_name);

std::filesystem::path default_export_subdirectory(const std::filesystem::path& parent,
                                                  std::string_view project_name);

// One more than the largest version of a bundle of this name and date in the folder; 1 when
// there is none.
std::expected<std::uint32_t, std::string>
next_export_bundle_version(const std::filesystem::path& export_folder, std::string_view name,
                           std::string_view date);

std::string export_bundle_file_stem(std::string_view name, std::string_view date,
                                    std::uint32_t version);
std::string export_bundle_filename(std::string_view stem, std::uint32_t part_count,
                                   std::uint32_t part_number);

// Whether a bare file name is a bundle file of the bundle name `name`, of any date and version.
bool is_export_bundle_file_of(std::string_view file_name, std::string_view name);

} // namespace vellumark::export_