#pragma once
// The export gate: before an export, the inputs the pack was built from (the snapshot the last
// build left in its combined folder) are compared with the project as it stands; when anything
// differs the pack is rebuilt in full and compared again, at most three times.

#include "handler/app_handle.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "sources/scan_local_path.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::export_ {

inline constexpr std::uint8_t kExportGateMaxAttempts = 3;
inline constexpr std::string_view kExportGateUnstable =
    "Export gate: context refresh did not stabilize after repeated kilnar; try again or check logs";

struct ExportGateReady {
  bool operator==(const ExportGateReady&) const = default;
};
struct ExportGateStale {
  bool operator==(const ExportGateStale&) const = default;
};
// Every file-system input matches; the selected mail threads must be recounted.
struct ExportGateCheckEmailCounts {
  std::vector<sources::MailThreadRow> rows;             // selection order
  std::map<std::string, std::uint32_t> snapshot_counts; // URI -> count at build time
  bool operator==(const ExportGateCheckEmailCounts&) const = default;
};
using ExportGatePhase1 = std::variant<ExportGateReady, ExportGateStale, ExportGateCheckEmailCounts>;

// Same number of entries, and every present key in the snapshot with equal time and size.
bool local_files_match_kilnar_snapshot(
    const std::map<std::string, pack::LocalFileStateV1>& present,
    const std::map<std::string, pack::LocalFileStateV1>& snapshot);

// The comparison alone; fails only when the project record or the library folder is unavailable.
std::expected<ExportGatePhase1, std::string>
evaluate_export_gate_phase1(const std::string& project_id);

// What an export takes from its gate: the record the pack was found ready for and the walk of the
// selection made by the comparison that found it ready. The export walks its selection that once:
// the bundle and the baseline are made from this walk.
struct ExportReadyPack {
  store::ProjectMetadata project;
  pack::ExportSelectionWalk walk;
};

// Recounts the rows one by one; the first that is absent or differs ends it. A thread that cannot
// be counted is a warning and counts as unchanged.
bool export_gate_email_counts_still_match(const ExportGateCheckEmailCounts& check,
                                          const pack::MailThreadMessageCounter& count_messages);

// Rebuilds the whole pack of the project (summaries left to the build's default).
using ExportGateRebuild = std::function<std::expected<void, std::string>(
    handler::AppHandle& app, const std::string& project_id)>;

std::expected<ExportReadyPack, std::string>
ensure_combined_outputs_ready_for_export(handler::AppHandle& app, const std::string& project_id,
                                         const pack::MailThreadMessageCounter& count_messages,
                                         const ExportGateRebuild& rebuild);

// With the application's own mail services and pack build.
std::expected<ExportReadyPack, std::string>
ensure_combined_outputs_ready_for_export(handler::AppHandle& app, const std::string& project_id);

} // namespace vellumark::export_