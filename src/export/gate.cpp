#include "export/gate.hpp"

#include "build/build_state.hpp"
#include "export/pack_ahead.hpp"
#include "store/metadata.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>

namespace vellumark::commands {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

constexpr std::string_view kMailServicesMissing = "mail services are not available in this build";

} // namespace

bool local_files_match_kilnar_snapshot(const std::map<std::string, LocalFileStateV1>& present,
                                       const std::map<std::string, LocalFileStateV1>& snapshot) {
  return present == snapshot;
}

std::expected<ExportGatePhase1, std::string>
evaluate_export_gate_phase1(const std::string& project_id) {
  std::optional<ExportSelectionWalk> walked;
  return evaluate_export_gate_phase1(project_id, walked);
}

namespace {

// `record` gets the record that was read and compared.
std::expected<ExportGatePhase1, std::string> compare_pack_with_project(
    const std::string& project_id, std::optional<utils::ProjectMetadata>& record,
    std::optional<ExportSelectionWalk>& walked, PackReadAhead* ahead = nullptr) {
  walked.reset();
  record.reset();
  // The per-file maps serve only the fingerprints of remote items; a selection of local paths
  // alone is compared without them.
  auto stored = utils::read_project_metadata(project_id, utils::ProjectFiles::skip);
  if (stored && std::ranges::any_of(stored->selected_paths, [](const std::string& item) {
        return item.find("://") != std::string::npos;
      }))
    stored = utils::read_project_metadata(project_id);
  if (!stored)
    return std::unexpected(stored.error());
  const utils::ProjectMetadata* project = &record.emplace(std::move(*stored));
  auto library = utils::get_vellumark_library_dir();
  if (!library)
    return std::unexpected(library.error());
  const fs::path combined = *library / project->internal_folder_name / "combined";

  // The checks that need no walk of the selection come first.
  std::error_code ec;
  if (!fs::is_directory(combined, ec))
    return ExportGateStale{};
  auto marker = utils::read_file(combined / std::string(kContextSchemaFileName));
  if (!marker || utils::trim(*marker) != kContextSchemaVersion)
    return ExportGateStale{};
  // The walk needs only the record: it runs while the snapshot is read and parsed. When the
  // snapshot already tells the pack is stale the walk is waited for and dropped; a rebuild
  // follows then, which takes far longer.
  auto walking = utils::start_task([project] { return walk_export_selection(*project); });
  KilnarInputsSnapshotRead read = ahead != nullptr && ahead->combined_folder() == combined
                                      ? ahead->take_inputs_snapshot()
                                      : read_kilnar_inputs_snapshot(combined);
  if (!read.text)
    return ExportGateStale{};
  const auto exclusions = project_exclusions(*project);
  const auto differs_without_walk = [&](const std::optional<KilnarInputsSnapshotV1>& snapshot) {
    return !snapshot || snapshot->v != 1 || snapshot->schema_version != kContextSchemaVersion ||
           sorted(project->selected_paths) != snapshot->selected_paths ||
           sorted(exclusions) != snapshot->excluded_paths;
  };
  if (read.parsed && differs_without_walk(*read.parsed))
    return ExportGateStale{};

  const ExportSelectionWalk& walk = walked.emplace(walking.get());
  const auto& local = walk.local;
  const auto& scan = walk.scan;
  if (!read.parsed) {
    // A pack built from the inputs as they stand left the snapshot they give now, byte for byte.
    if (scan.email_threads.empty()) {
      const auto now =
          serialize_kilnar_inputs_snapshot(kilnar_inputs_snapshot_of(*project, scan, local, {}));
      if (now && *now == *read.text)
        return ExportGateReady{};
    }
    auto parsed = parse_kilnar_inputs_snapshot(*read.text);
    read.parsed.emplace(parsed ? std::optional(std::move(*parsed)) : std::nullopt);
    if (differs_without_walk(*read.parsed))
      return ExportGateStale{};
  }
  const auto& snapshot = **read.parsed;
  if (sorted(local.folder_keys) != snapshot.folder_paths)
    return ExportGateStale{};
  if (!local_files_match_kilnar_snapshot(local.files, snapshot.local_files))
    return ExportGateStale{};
  if (build_remote_uri_fingerprints_for_gate(*project, scan) != snapshot.remote_uri_fingerprints)
    return ExportGateStale{};

  std::vector<std::string> snapshot_threads;
  for (const auto& [uri, count] : snapshot.email_threads)
    snapshot_threads.push_back(uri);
  std::vector<std::string> present_threads;
  for (const auto& row : scan.email_threads)
    present_threads.push_back(row.uri);
  if (sorted(std::move(snapshot_threads)) != sorted(std::move(present_threads)))
    return ExportGateStale{};

  if (scan.email_threads.empty())
    return ExportGateReady{};
  return ExportGateCheckEmailCounts{scan.email_threads, snapshot.email_threads};
}

} // namespace

std::expected<ExportGatePhase1, std::string>
evaluate_export_gate_phase1(const std::string& project_id,
                            std::optional<ExportSelectionWalk>& walked) {
  std::optional<utils::ProjectMetadata> record;
  return compare_pack_with_project(project_id, record, walked);
}

bool export_gate_email_counts_still_match(const ExportGateCheckEmailCounts& check,
                                          const MailThreadMessageCounter& count_messages) {
  for (const auto& row : check.rows) {
    auto expected = check.snapshot_counts.find(row.uri);
    if (expected == check.snapshot_counts.end())
      return false;
    auto counted = count_messages ? count_messages(row, is_microsoft_thread_uri(row.uri))
                                  : std::expected<std::uint64_t, std::string>(
                                        std::unexpected(std::string(kMailServicesMissing)));
    if (!counted) {
      utils::log_warn("export_gate", fmt::format("email count check failed for {}: {} (treating "
                                                 "as stale)",
                                                 row.uri, counted.error()));
      return false;
    }
    if (static_cast<std::uint32_t>(*counted) != expected->second)
      return false;
  }
  return true;
}

std::expected<void, std::string> ensure_combined_outputs_ready_for_export(
    AppHandle& app, const std::string& project_id, const MailThreadMessageCounter& count_messages,
    const ExportGateRebuild& rebuild, ExportGateFinding& finding) {
  std::uint8_t attempts = 0;
  PackReadAhead* const ahead = finding.ahead;
  finding = {};
  finding.ahead = ahead;
  while (true) {
    ++attempts;
    std::expected<ExportGatePhase1, std::string> phase1;
    try {
      // What was read ahead is the pack as it was before any rebuild.
      phase1 = compare_pack_with_project(project_id, finding.project, finding.walk,
                                         attempts == 1 ? ahead : nullptr);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("export gate join: {}", e.what()));
    }
    if (!phase1)
      return std::unexpected(phase1.error());
    if (std::holds_alternative<ExportGateReady>(*phase1))
      return {};
    if (const auto* check = std::get_if<ExportGateCheckEmailCounts>(&*phase1);
        check != nullptr && export_gate_email_counts_still_match(*check, count_messages))
      return {};
    finding.rebuilt = true;
    if (auto built = rebuild(app, project_id); !built)
      return std::unexpected(built.error());
    if (attempts >= kExportGateMaxAttempts)
      return std::unexpected(std::string(kExportGateUnstable));
  }
}

std::expected<void, std::string> ensure_combined_outputs_ready_for_export(
    AppHandle& app, const std::string& project_id, const MailThreadMessageCounter& count_messages,
    const ExportGateRebuild& rebuild, std::optional<ExportSelectionWalk>* ready_walk) {
  ExportGateFinding finding;
  auto ready =
      ensure_combined_outputs_ready_for_export(app, project_id, count_messages, rebuild, finding);
  if (ready && ready_walk != nullptr)
    *ready_walk = std::move(finding.walk);
  return ready;
}

const MailThreadMessageCounter& no_mail_services_counter() {
  static const MailThreadMessageCounter counter =
      [](const MailThreadRow&, bool) -> std::expected<std::uint64_t, std::string> {
    return std::unexpected(std::string(kMailServicesMissing));
  };
  return counter;
}

namespace {

const ExportGateRebuild& full_rebuild() {
  static const ExportGateRebuild rebuild = [](AppHandle& a, const std::string& id) {
    return run_vellumark_build(a, id, false, true);
  };
  return rebuild;
}

} // namespace

std::expected<void, std::string>
ensure_combined_outputs_ready_for_export(AppHandle& app, const std::string& project_id,
                                         std::optional<ExportSelectionWalk>* ready_walk) {
  return ensure_combined_outputs_ready_for_export(app, project_id, no_mail_services_counter(),
                                                  full_rebuild(), ready_walk);
}

std::expected<void, std::string>
ensure_combined_outputs_ready_for_export(AppHandle& app, const std::string& project_id,
                                         ExportGateFinding& finding) {
  return ensure_combined_outputs_ready_for_export(app, project_id, no_mail_services_counter(),
                                                  full_rebuild(), finding);
}

} // namespace vellumark::commands
