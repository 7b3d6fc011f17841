#pragma once
// Project records: the full `ProjectMetadata`, the lighter `ProjectSummary`, the combined-output
// records and the saved source location `ProjectShortcut`, with their JSON forms; reading and
// writing a project in its SQLite store; and the legacy one-file JSON form of older versions.

#include "utils/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::store {

struct OutputFileInfo {
  std::string filename;
  // Bytes of UTF-8 text, whatever the name says; the pack build writes it that way.
  std::uint64_t character_count = 0;
  std::optional<std::uint64_t> part_number;
  std::optional<std::uint64_t> total_parts;

  bool operator==(const OutputFileInfo&) const = default;
};

struct CombinedOutputsInfo {
  std::vector<OutputFileInfo> files;
  std::vector<OutputFileInfo> email;
  std::vector<OutputFileInfo> cloud;
  std::vector<OutputFileInfo> knowledge;

  bool empty() const {
    return files.empty() && email.empty() && cloud.empty() && knowledge.empty();
  }
  bool operator==(const CombinedOutputsInfo&) const = default;
};

struct ProjectShortcut {
  std::string id;
  std::string path;
  std::string type;
  std::optional<std::string> label;

  bool operator==(const ProjectShortcut&) const = default;
};

std::string default_project_source_type();
std::string default_project_root_type();
std::string default_project_status();
std::string default_vellumark_status();

struct ProjectMetadata {
  std::string project_id;
  std::string project_name;
  std::string project_source_type = default_project_source_type();
  std::optional<std::string> project_root_path;
  std::string project_root_type = default_project_root_type();
  std::string project_status = default_project_status();
  std::string internal_folder_name;
  std::string created_at;
  std::string updated_at;
  std::vector<std::string> selected_paths;
  std::vector<std::string> excluded_paths;
  std::string custom_instructions;
  std::map<std::string, std::string> custom_labels;
  std::string engine_version;
  std::map<std::string, std::string> checksums;
  std::map<std::string, std::uint64_t> file_sizes;
  std::map<std::string, std::string> file_modified_timestamps;
  std::map<std::string, bool> text_extractable;
  std::map<std::string, std::string> output_filenames;
  std::optional<std::string> last_processed_at;
  std::string vellumark_status = default_vellumark_status();
  std::optional<CombinedOutputsInfo> combined_outputs_info;
  std::optional<std::string> last_output_path;
  std::vector<std::string> last_synced_paths;
  bool anonymization_enabled = false;
  bool convert_markdown_sources = true;
  bool export_with_provenance = false;
  std::optional<std::string> last_export_at;
  std::optional<std::string> last_export_snapshot_json;

  // A new project: one instant for both times and the output folder name ("%Y-%m-%d_%H%M" UTC).
  static ProjectMetadata make_new(std::string project_id, std::string project_name);
  void update_timestamp();

  bool operator==(const ProjectMetadata&) const = default;
};

struct ProjectSummary {
  std::string project_id;
  std::string project_name;
  std::string project_source_type = default_project_source_type();
  std::optional<std::string> project_root_path;
  std::string project_root_type = default_project_root_type();
  std::string project_status = default_project_status();
  std::string internal_folder_name;
  std::string created_at;
  std::string updated_at;
  std::vector<std::string> selected_paths;
  std::vector<std::string> excluded_paths;
  std::string custom_instructions;
  std::map<std::string, std::string> custom_labels;
  std::string engine_version;
  std::optional<std::string> last_processed_at;
  std::string vellumark_status = default_vellumark_status();
  std::optional<std::string> last_output_path;
  std::vector<std::string> last_synced_paths;

  bool operator==(const ProjectSummary&) const = default;
};

ProjectSummary summary_of(const ProjectMetadata& m);
// The summary's fields with empty per-file maps, no combined outputs, default switches and no
// export state (the shape of a project list entry).
ProjectMetadata metadata_from_summary(const ProjectSummary& s);

// JSON values in the records' key order; dump(-1) gives the reply form, dump(2) the file form.
utils::json::Json to_json(const OutputFileInfo& o);
utils::json::Json to_json(const CombinedOutputsInfo& c);
utils::json::Json to_json(const ProjectShortcut& s);
utils::json::Json to_json(const ProjectMetadata& m);
utils::json::Json to_json(const ProjectSummary& s);

// Serialises a value, turning the JSON library's exceptions (text that is not UTF-8) into an error.
std::expected<std::string, std::string> dump_json(const utils::json::Json& value, int indent);

// The whole file as text; content that is not valid UTF-8 is refused like an unreadable file.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Store operations. Each opens its own connection and closes it before returning.
std::expected<ProjectSummary, std::string> read_project_summary(const std::string& project_id);
// Whether a record comes with its per-file maps (checksums, sizes, times, output names). A caller
// that only changes other fields and writes the record back can leave them out: writing a record
// never touches the stored file rows.
enum class ProjectFiles { read, skip };
std::expected<ProjectMetadata, std::string>
read_project_metadata(const std::string& project_id, ProjectFiles files = ProjectFiles::read);
// The per-file maps of a project's record read with ProjectFiles::skip, with the errors of a whole
// read. The maps of `m` are replaced; nothing else of it is touched.
std::expected<void, std::string> read_project_file_maps(const std::string& project_id,
                                                        ProjectMetadata& m);
std::expected<void, std::string> write_project_metadata(const std::string& project_id,
                                                        const ProjectMetadata& metadata);

// What a build writes into a project's store; every other field stays as the user left it, even
// when it changed while the build ran. The status alone:
std::expected<void, std::string> write_vellumark_status(const std::string& project_id,
                                                        const std::string& status);
// At its end: the status, `last_processed_at`, `last_synced_paths`, `updated_at` and the
// combined outputs of `m`.
std::expected<void, std::string> write_build_outcome(const std::string& project_id,
                                                     const ProjectMetadata& m);

// The fields of a project that a person edits. `write_project_edits` writes the named ones of
// `m`, and `updated_at`, and nothing else: a build's or an export's writes made meanwhile stay.
enum class ProjectField {
  project_name,
  project_source_type,
  project_root_path,
  project_root_type,
  project_status,
  selected_paths,
  excluded_paths,
  last_synced_paths,
  custom_instructions,
  custom_labels,
  convert_markdown_sources,
  export_with_provenance,
};
std::expected<void, std::string> write_project_edits(const std::string& project_id,
                                                     const ProjectMetadata& m,
                                                     std::span<const ProjectField> fields);

// What a successful export writes: `last_export_at`, `last_export_snapshot_json` and
// `updated_at`, and nothing else.
std::expected<void, std::string> write_export_baseline(const std::string& project_id,
                                                       const std::string& last_export_at,
                                                       const std::string& snapshot_json,
                                                       const std::string& updated_at);

// Stores the summary's source type, root path, root type and status and nothing else.
std::expected<void, std::string> write_project_health(const std::string& project_id,
                                                      const ProjectSummary& healed);

// The legacy ".vellumark.json" record of a project without a store.
std::expected<ProjectMetadata, std::string>
read_project_metadata_json(const std::string& project_id);
std::expected<void, std::string> write_project_metadata_json(const std::string& project_id,
                                                             const ProjectMetadata& metadata);
// Sets the given keys of the legacy file and keeps every other key, known or not, as it is.
std::expected<void, std::string> patch_project_metadata_json(const std::string& project_id,
                                                             const utils::json::Json& fields);

} // namespace vellumark::store
namespace vellumark::utils::json {

template <> struct Decode<store::OutputFileInfo> {
  static constexpr std::string_view expected = "struct OutputFileInfo";
  static std::expected<store::OutputFileInfo, std::string> from(Node n);
};
template <> struct Decode<store::CombinedOutputsInfo> {
  static constexpr std::string_view expected = "struct CombinedOutputsInfo";
  static std::expected<store::CombinedOutputsInfo, std::string> from(Node n);
};
template <> struct Decode<store::ProjectShortcut> {
  static constexpr std::string_view expected = "struct ProjectShortcut";
  static std::expected<store::ProjectShortcut, std::string> from(Node n);
};
template <> struct Decode<store::ProjectMetadata> {
  static constexpr std::string_view expected = "struct ProjectMetadata";
  static std::expected<store::ProjectMetadata, std::string> from(Node n);
};

} // namespace vellumark::utils::json
