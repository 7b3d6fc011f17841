#pragma once
// Choosing the folder an export is written into: the project's safe name under the chosen
// parent, created when new; when it exists, the person decides to replace it, to pick another
// parent folder or to cancel.

#include "handler/app_handle.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::export_ {

inline constexpr std::string_view kExportCancelledByUser = "Export cancelled by user.";
inline constexpr std::string_view kProvenanceKitFileName = "project_provenance_kit.zip";

// The conflict message box shown when `target` already exists under `parent`.
handler::MessageBoxRequest export_folder_conflict_message(const std::filesystem::path& parent,
                                                          const std::filesystem::path& target);

// A picked folder as a local path: an absolute path as it is, a "file:" URL without host or
// with host localhost decoded; nothing for any other URL or a relative path.
std::optional<std::filesystem::path> local_path_from_picked_folder(std::string_view picked);

// The path with links resolved as far as it exists, for comparing locations.
std::filesystem::path resolved_location(const std::filesystem::path& path);
// `inner` is `outer` or lies below it, compared component by component.
bool is_within_location(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Refuses a target that is, contains or lies inside the project's own pack folders ("combined",
// "individual", "tmp" or the pack folder itself), whatever the project is called.
std::expected<void, std::string>
check_export_target_outside_pack(const std::filesystem::path& target,
                                 const std::filesystem::path& pack_folder);

// Refuses to replace a folder unless it holds nothing but earlier exports of `bundle_name`
// (their part files and the provenance kit); an empty folder may be replaced.
std::expected<void, std::string>
check_replaceable_export_folder(const std::filesystem::path& target, std::string_view bundle_name);

// The folder an export is written into. The new bundle is written into `staging`, a hidden folder
// beside it: an earlier bundle stays whole, and a new folder does not appear, until
// `commit_export_folder` puts the new one in place; `discard_export_folder` drops an unfinished
// one.
struct ExportFolder {
  std::filesystem::path path; // where the bundle is found once it is complete
  std::optional<std::filesystem::path> staging;
  const std::filesystem::path& write_folder() const { return staging ? *staging : path; }
};

// Puts a staged bundle in place of the earlier one (nothing to do without staging). The folder is
// checked again first, so nothing put into it since it was chosen is removed with it.
std::expected<void, std::string> commit_export_folder(const ExportFolder& folder,
                                                      std::string_view bundle_name);
void discard_export_folder(const ExportFolder& folder);

// Returns an export folder to write into, empty, under `parent` (or under a parent the person
// picked instead). `pack_folder` is the project's output folder, which an export may never replace.
// Blocks on the shell's dialogs: call it from a worker.
std::expected<ExportFolder, std::string> resolve_export_directory_with_conflict_prompt(
    handler::AppHandle& app, const std::filesystem::path& parent, std::string_view project_name,
    const std::filesystem::path& pack_folder);

} // namespace vellumark::export_