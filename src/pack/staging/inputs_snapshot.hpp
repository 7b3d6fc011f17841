#pragma once
// The inputs a pack was built from, recorded beside its combined documents so that an export can
// tell whether the pack is stale: the selection, the exclusions, the selected folders, size and
// modification time of every local file, the message count of every selected mail thread and a
// fingerprint of every other remote item. The local-file routines also serve the export baseline.

#include "sources/scan_local_path.hpp"
#include "store/metadata.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

inline constexpr std::string_view kContextSchemaFileName = "vellumark_context_schema.txt";
inline constexpr std::string_view kInputsSnapshotFileName = "vellumark_kilnar_inputs_snapshot.json";
inline constexpr std::string_view kContextSchemaVersion = "v3";

// A local file as the pack snapshot and the export baseline both record it.
struct LocalFileStateV1 {
  std::int64_t mtime_ms = 0; // 0 when unreadable or before 1970
  std::uint64_t size = 0;
  bool operator==(const LocalFileStateV1&) const = default;
};

struct KilnarInputsSnapshotV1 {
  std::uint32_t v = 1;
  std::string schema_version = std::string(kContextSchemaVersion);
  std::vector<std::string> selected_paths;
  std::vector<std::string> excluded_paths;
  std::vector<std::string> folder_paths;
  std::map<std::string, LocalFileStateV1> local_files;
  std::map<std::string, std::uint32_t> email_threads;
  std::map<std::string, std::string> remote_uri_fingerprints;
  bool operator==(const KilnarInputsSnapshotV1&) const = default;
};

utils::json::Json to_json(const LocalFileStateV1& s);
utils::json::Json to_json(const KilnarInputsSnapshotV1& s);
// Two-space indentation, no line end after the closing brace.
std::expected<std::string, std::string>
serialize_kilnar_inputs_snapshot(const KilnarInputsSnapshotV1& s);
std::expected<KilnarInputsSnapshotV1, std::string>
parse_kilnar_inputs_snapshot(std::string_view text);

// The snapshot file of a combined folder as read: its text, and its records when they were read
// at once. A snapshot without mail threads is left unread, for it may be the very text that the
// inputs give now, which tells without reading it.
struct KilnarInputsSnapshotRead {
  std::optional<std::string> text; // nothing when the file cannot be read
  // Nothing inside when the text does not read as a snapshot.
  std::optional<std::optional<KilnarInputsSnapshotV1>> parsed;
};
KilnarInputsSnapshotRead read_kilnar_inputs_snapshot(const std::filesystem::path& combined_folder);

// A URI trimmed, any other item in exclusion form.
std::string selection_key_for_export(std::string_view item);
// The canonical path as text with "\" turned into "/"; the path itself (made absolute against
// the working folder) when it cannot be resolved.
std::string canonical_file_key_for_export(const std::filesystem::path& path);
// Nothing unless the path is a readable regular file (links followed).
std::optional<LocalFileStateV1> stat_local_file_export_state(const std::filesystem::path& path);

struct ExportLocalSnapshot {
  std::map<std::string, LocalFileStateV1> files; // canonical file key -> state
  std::vector<std::string> folder_keys;          // sorted, unique
  bool operator==(const ExportLocalSnapshot&) const = default;
};
ExportLocalSnapshot collect_export_local_snapshot(const std::vector<std::string>& selected_paths,
                                                  const std::vector<std::string>& excluded,
                                                  bool include_markdown);
// The same from a scan already run with these selected paths and exclusions; `file_key` gives
// the canonical file key of a scanned file.
using LocalFileKey = std::function<std::string(const std::filesystem::path&)>;
ExportLocalSnapshot collect_export_local_snapshot(const sources::SelectionScanResult& scan,
                                                  const std::vector<std::string>& selected_paths,
                                                  const std::vector<std::string>& excluded,
                                                  const LocalFileKey& file_key);

// One walk of a project's selection: its scan and the local snapshot made from that scan. An
// export walks once, in its gate, and makes its bundle and its baseline from that walk.
struct ExportSelectionWalk {
  sources::SelectionScanResult scan;
  ExportLocalSnapshot local;
  // The local files the build puts into the pack: those of `local` it does not leave out as its
  // own Markdown or as over the size limit.
  std::size_t files_in_pack = 0;
};
// The file keys are resolved folder by folder, as the build resolves them.
ExportSelectionWalk walk_export_selection(const store::ProjectMetadata& project);

// Every selected remote item that is not a mail thread: "m:" + its stored modification time, else
// "h:" + its stored checksum, else "".
std::map<std::string, std::string>
build_remote_uri_fingerprints_for_gate(const store::ProjectMetadata& project,
                                       const sources::SelectionScanResult& scan);

// Counts the messages of one selected thread through the mail services of the running
// application, its row's provider's: an Outlook conversation through the Microsoft listing,
// every other thread (the older "gmail-thread://" form included) through Gmail.
using MailThreadMessageCounter =
    std::function<std::expected<std::uint64_t, std::string>(const sources::MailThreadRow&)>;

// The snapshot of the project's inputs as they stand: `local` is the state of its selection's
// files, `email_threads` the message count of each selected thread.
KilnarInputsSnapshotV1 kilnar_inputs_snapshot_of(
    const store::ProjectMetadata& project, const sources::SelectionScanResult& scan,
    const ExportLocalSnapshot& local, std::map<std::string, std::uint32_t> email_threads);

// Writes the schema marker and then the snapshot into `combined_folder`. A failed count is logged
// and recorded as 0.
std::expected<void, std::string> write_kilnar_export_gate_artifacts(
    const MailThreadMessageCounter& count_messages, const store::ProjectMetadata& project,
    std::string_view project_id, const std::filesystem::path& combined_folder);
// The same from a scan of the project's selection (its exclusions, its markdown choice) that the
// caller already holds, with `file_key` as above.
std::expected<void, std::string> write_kilnar_export_gate_artifacts(
    const MailThreadMessageCounter& count_messages, const store::ProjectMetadata& project,
    const sources::SelectionScanResult& scan, const LocalFileKey& file_key,
    const std::filesystem::path& combined_folder);

} // namespace vellumark::pack
namespace vellumark::utils::json {
template <> struct Decode<pack::LocalFileStateV1> {
  static constexpr std::string_view expected = "struct LocalFileStateV1";
  static std::expected<pack::LocalFileStateV1, std::string> from(Node n);
};
template <> struct Decode<pack::KilnarInputsSnapshotV1> {
  static constexpr std::string_view expected = "struct KilnarInputsSnapshotV1";
  static std::expected<pack::KilnarInputsSnapshotV1, std::string> from(Node n);
};
} // namespace vellumark::utils::json
