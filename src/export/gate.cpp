/*
 * Decides whether the pack in a project's combined folder still matches the project, and rebuilds
 * it until it does or the attempts run out. A comparison goes from cheap checks to costly ones:
 * marker file, snapshot lists, then the walk of the selection and what it found. Mail threads are
 * matched there by URI alone; their message counts are recounted afterwards, outside the
 * comparison. The record and walk of the comparison that passed travel on to the caller, so the
 * export works from the state that was checked.
 */
#include "export/gate.hpp"

#include "pack/build_state.hpp"
#include "pack/mail/mail_counts.hpp"
#include "store/metadata.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace vellumark::export_ {

namespace fs = std::filesystem;

namespace {

// Takes a copy, so the caller's list keeps its order. Comparing sorted lists ignores order but not
// repeats: {b, a} equals {a, b}, while {a, a} differs from {a}.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

constexpr std::string_view kMailServicesMissing = "mail services are not available in this build";

} // namespace

bool local_files_match_kilnar_snapshot(
    const std::map<std::string, pack::LocalFileStateV1>& present,
    const std::map<std::string, pack::LocalFileStateV1>& snapshot) {
  // Map equality covers added, removed and changed files in one test; two empty maps match.
  return present == snapshot;
}

namespace {

// One comparison of the pack with the project: the record it read and, once the checks that need
// none have passed, the walk of its selection.
struct PackComparison {
  ExportGatePhase1 phase;
  store::ProjectMetadata project;
  std::optional<pack::ExportSelectionWalk> walk;
};

std::expected<PackComparison, std::string>
compare_pack_with_project(const std::string& project_id) {
  // The per-file maps serve only the fingerprints of remote items; a selection of local paths
  // alone is compared without them.
  auto stored = store::read_project_metadata(project_id, store::ProjectFiles::skip);
  // One selected item containing "://" is enough to read the record again with its file maps. The
  // second result replaces the first entirely, so its failure is caught by the check below.
  if (stored && std::ranges::any_of(stored->selected_paths, [](const std::string& item) {
        return item.find("://") != std::string::npos;
      }))
    stored = store::read_project_metadata(project_id);
  if (!stored)
    return std::unexpected(stored.error());
  // The phase starts as stale, so each early `return out` below asks for a rebuild without saying
  // so. `stored` has been moved from; use `project` from here on.
  PackComparison out{ExportGateStale{}, std::move(*stored), std::nullopt};
  const store::ProjectMetadata& project = out.project;
  auto library = utils::get_vellumark_library_dir();
  if (!library)
    return std::unexpected(library.error());
  const fs::path combined = *library / project.internal_folder_name / "combined";

  // The checks that need no walk of the selection come first.
  std::error_code ec;
  // With the error code overload, a folder that cannot be queried counts as stale instead of
  // throwing.
  if (!fs::is_directory(combined, ec))
    return out;
  auto marker = utils::read_file(combined / std::string(pack::kContextSchemaFileName));
  // Trimming lets a marker that ends in a line feed still match.
  if (!marker || utils::trim(*marker) != pack::kContextSchemaVersion)
    return out;
  pack::KilnarInputsSnapshotRead read = pack::read_kilnar_inputs_snapshot(combined);
  if (!read.text)
    return out;
  const auto exclusions = sources::project_exclusions(project);
  // Only the project's lists are sorted here; the snapshot's are compared as stored, so they match
  // only if they were written in sorted order. A snapshot that did not parse arrives as an empty
  // optional and counts as different.
  const auto differs_without_walk =
      [&](const std::optional<pack::KilnarInputsSnapshotV1>& snapshot) {
        return !snapshot || snapshot->v != 1 ||
               snapshot->schema_version != pack::kContextSchemaVersion ||
               sorted(project.selected_paths) != snapshot->selected_paths ||
               sorted(exclusions) != snapshot->excluded_paths;
      };
  if (read.parsed && differs_without_walk(*read.parsed))
    return out;

  // The walk is stored in `out` before it is used, so it leaves with the result, and `local` and
  // `scan` refer into it.
  const pack::ExportSelectionWalk& walk = out.walk.emplace(pack::walk_export_selection(project));
  const auto& local = walk.local;
  const auto& scan = walk.scan;
  if (!read.parsed) {
    // A pack built from the inputs as they stand left the snapshot they give now, byte for byte.
    if (scan.email_threads.empty()) {
      // Equal text proves the match without parsing. Unequal text proves nothing yet: it falls
      // through to the parse and the field by field checks.
      const auto now = pack::serialize_kilnar_inputs_snapshot(
          pack::kilnar_inputs_snapshot_of(project, scan, local, {}));
      if (now && *now == *read.text) {
        out.phase = ExportGateReady{};
        return out;
      }
    }
    auto parsed = pack::parse_kilnar_inputs_snapshot(*read.text);
    // Two levels of optional: the outer one says whether parsing was tried, the inner one whether
    // it worked. A failed parse therefore becomes a tried but empty value, which the next check
    // reports as stale.
    read.parsed.emplace(parsed ? std::optional(std::move(*parsed)) : std::nullopt);
    if (differs_without_walk(*read.parsed))
      return out;
  }
  // Both levels hold a value here, because the earlier checks returned on an empty inner one.
  const auto& snapshot = **read.parsed;
  if (sorted(local.folder_keys) != snapshot.folder_paths)
    return out;
  if (!local_files_match_kilnar_snapshot(local.files, snapshot.local_files))
    return out;
  if (pack::build_remote_uri_fingerprints_for_gate(project, scan) !=
      snapshot.remote_uri_fingerprints)
    return out;

  // Only the URIs are compared, sorted because the scan lists threads in selection order while the
  // map lists them by key. Counts wait for the recount.
  std::vector<std::string> snapshot_threads;
  for (const auto& [uri, count] : snapshot.email_threads)
    snapshot_threads.push_back(uri);
  std::vector<std::string> present_threads;
  for (const auto& row : scan.email_threads)
    present_threads.push_back(row.uri);
  if (sorted(std::move(snapshot_threads)) != sorted(std::move(present_threads)))
    return out;

  if (scan.email_threads.empty())
    out.phase = ExportGateReady{};
  else
    out.phase = ExportGateCheckEmailCounts{scan.email_threads, snapshot.email_threads};
  return out;
}

} // namespace

// Gives the verdict alone and drops the record and the walk. A pack with mail threads never comes
// back as ready here, only as needing its counts checked.
std::expected<ExportGatePhase1, std::string>
evaluate_export_gate_phase1(const std::string& project_id) {
  auto compared = compare_pack_with_project(project_id);
  if (!compared)
    return std::unexpected(std::move(compared.error()));
  return std::move(compared->phase);
}

bool export_gate_email_counts_still_match(const ExportGateCheckEmailCounts& check,
                                          const pack::MailThreadMessageCounter& count_messages) {
  for (const auto& row : check.rows) {
    auto expected = check.snapshot_counts.find(row.uri);
    // Without a count from build time there is nothing to compare with, so the pack counts as
    // changed.
    if (expected == check.snapshot_counts.end())
      return false;
    // An empty counter gives an error for each row, which then takes the same path as a failed
    // count: a warning, and the thread is kept.
    auto counted = count_messages ? count_messages(row)
                                  : std::expected<std::uint64_t, std::string>(
                                        std::unexpected(std::string(kMailServicesMissing)));
    // A thread that cannot be counted now is kept as it was built: rebuilding would meet the
    // same failure, and three rebuilds later the export would fail for one unreachable thread.
    if (!counted) {
      utils::log_warn("export_gate", fmt::format("email count check failed for {}: {} (keeping "
                                                 "the thread as built)",
                                                 row.uri, counted.error()));
      continue;
    }
    if (static_cast<std::uint32_t>(*counted) != expected->second)
      return false;
  }
  return true;
}

// Each round compares first, so a pack that already matches is returned without a rebuild. A
// failed comparison or rebuild ends the loop at once instead of using up another attempt.
std::expected<ExportReadyPack, std::string>
ensure_combined_outputs_ready_for_export(handler::AppHandle& app, const std::string& project_id,
                                         const pack::MailThreadMessageCounter& count_messages,
                                         const ExportGateRebuild& rebuild) {
  std::uint8_t attempts = 0;
  while (true) {
    ++attempts;
    std::expected<PackComparison, std::string> compared;
    // Only the comparison is covered: what it throws becomes an error value, while exceptions from
    // the recount or the rebuild pass to the caller.
    try {
      compared = compare_pack_with_project(project_id);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("export gate join: {}", e.what()));
    }
    if (!compared)
      return std::unexpected(std::move(compared.error()));
    // A pack is found ready only by a comparison that walked the selection.
    const auto* check = std::get_if<ExportGateCheckEmailCounts>(&compared->phase);
    // `check` points into `compared`, so the recount must finish before the record and walk are
    // moved out.
    if (std::holds_alternative<ExportGateReady>(compared->phase) ||
        (check != nullptr && export_gate_email_counts_still_match(*check, count_messages)))
      return ExportReadyPack{std::move(compared->project), std::move(*compared->walk)};
    if (auto built = rebuild(app, project_id); !built)
      return std::unexpected(built.error());
    if (attempts >= kExportGateMaxAttempts)
      return std::unexpected(std::string(kExportGateUnstable));
  }
}

namespace {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const export_::ExportGateRebuild& full_rebuild() {
  static const ExportGateRebuild rebuild = [](handler::AppHandle& a, const std::string& id) {
    return pack::run_vellumark_build(a, id, false, true);
  };
  return rebuild;
}

} // namespace

std::expected<ExportReadyPack, std::string>
ensure_combined_outputs_ready_for_export(handler::AppHandle& app, const std::string& project_id) {
  return ensure_combined_outputs_ready_for_export(
      app, project_id, pack::mail_thread_message_counter(app), full_rebuild());
}

} // namespace vellumark::export_
