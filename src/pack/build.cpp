// The pack build: `vellumark_project` reads the settings and the project record, prepares the
// output folder, plans the build, converts every item kind in a fixed order, combines the
// per-item documents, and finally saves the project record and the export-gate inputs.

#include "pack/build.hpp"

#include "convert/sandbox/conversion_budget.hpp"
#include "pack/build_state.hpp"
#include "pack/mail/mail_counts.hpp"
#include "pack/stages/local_files.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "pack/staging/pack_lock.hpp"
#include "pack/staging/pack_staging.hpp"
#include "sources/path_privacy.hpp"
#include "store/file_metadata.hpp"
#include "store/secure_storage.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace vellumark::pack {

namespace fs = std::filesystem;

// One flag with the conversions', so that a cancel also stops the child converting an item.
std::atomic<bool>& kilnar_cancelled() {
  return convert::conversions_cancelled();
}

// One counter for the whole process, created on first use. A build does not reset it but notes its
// value at the start.
std::atomic<std::uint64_t>& inhouse_primary_invocations() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// --- Events ---------------------------------------------------------------------------------

void emit_progress_message(handler::AppHandle& app, std::string_view project_id,
                           std::string_view message) {
  app.emit("vellumark-progress", {{"project_id", project_id}, {"message", message}});
}

void emit_kilnar_error(handler::AppHandle& app, std::string_view project_id,
                       std::string_view error) {
  utils::log_raw("[ERROR] Kilnar error: " + std::string(error));
  app.emit("vellumark-error", {{"project_id", project_id}, {"error", error}});
}

// Stage, percent and file events carry no project id, unlike the progress message and error
// events.
void emit_stage(BuildState& state, std::string_view stage, std::string_view message) {
  state.app->emit("sv://progress-stage", {{"stage", stage}, {"message", message}});
}

// Values above 100 are sent as 100, so callers may pass a computed share without checking it.
void emit_percent(BuildState& state, std::uint64_t value) {
  state.app->emit("sv://progress-percent", {{"value", std::min<std::uint64_t>(value, 100)}});
}

// Maps n items onto the part of the bar that starts at progress_base and is progress_span wide.
// The share is cut, not rounded: with base 10, span 80 and 3 items, n = 1 gives 10 + trunc(26.67)
// = 36, and n = 3 gives 90.
std::uint64_t processing_percent(const BuildState& state, std::size_t n) {
  // Without items there is nothing to divide by, so the bar stays at the base.
  if (state.total == 0)
    return static_cast<std::uint64_t>(state.progress_base);
  const double share =
      std::trunc(state.progress_span * static_cast<double>(n) / static_cast<double>(state.total));
  return static_cast<std::uint64_t>(state.progress_base + share);
}

// The texts are made valid UTF-8 first: file names on disk can hold other bytes, and
// nlohmann::json throws when it serialises such a string.
void emit_progress_file(BuildState& state, std::string_view file_name, std::string_view file_path,
                        std::string_view file_type) {
  state.app->emit("sv://progress-file", {{"current", state.position},
                                         {"total", state.total},
                                         {"file_name", utils::lossy_utf8(file_name)},
                                         {"file_path", utils::lossy_utf8(file_path)},
                                         {"file_type", utils::lossy_utf8(file_type)}});
}

void emit_unsupported(BuildState& state, std::string_view file_name, std::string_view file_type,
                      std::string_view reason) {
  state.app->emit("sv://progress-unsupported", {{"file_name", utils::lossy_utf8(file_name)},
                                                {"file_type", utils::lossy_utf8(file_type)},
                                                {"reason", utils::lossy_utf8(reason)}});
}

// Stages call this between steps and must pass the error on, since it is the returned error that
// ends the build. The flag is only read here, not cleared, so later checks of the same build fail
// too.
std::expected<void, std::string> check_cancelled(BuildState& state) {
  if (!kilnar_cancelled().load(std::memory_order_relaxed))
    return {};
  emit_stage(state, "cancelled", kCancelledText);
  return std::unexpected(std::string(kCancelledText));
}

// Keeps the order of failures in the list and the reasons in a map beside it; a second failure of
// the same item replaces its reason.
void fail_item(BuildState& state, const std::string& item, std::string reason) {
  state.failed_items.push_back(item);
  state.failure_reasons[item] = std::move(reason);
}

// True means the item has already been recorded as failed and announced, so the caller only has to
// move on to the next one. False means it should be processed as usual.
bool skip_item_of_disconnected_account(BuildState& state, const std::string& item,
                                       std::string_view account_id, bool microsoft,
                                       std::string_view name, std::string_view type) {
  namespace secure_storage = store::secure_storage;
  // Two levels of optional are at work: the outer one tells whether the accounts were looked up
  // yet, the inner one whether that lookup succeeded. The lookup runs once per build, and a failed
  // one is remembered as well.
  if (!state.connected_accounts) {
    auto google = secure_storage::list_accounts();
    auto ms = secure_storage::list_microsoft_accounts();
    std::optional<std::set<std::string>> ids;
    // Both lists are needed. With only one of them, every account of the other service would look
    // disconnected and its items would be skipped.
    if (google && ms) {
      ids.emplace();
      for (const auto& a : *google)
        ids->insert("google:" + a.account_id);
      for (const auto& a : *ms)
        ids->insert("microsoft:" + a.account_id);
    }
    state.connected_accounts = std::move(ids);
  }
  const auto& known = *state.connected_accounts;
  // Unknown accounts let the item through, so a store that cannot be read does not fail every
  // remote item. The service prefix keeps equal ids apart: "google:7" does not stand for
  // "microsoft:7".
  if (!known ||
      known->contains(fmt::format("{}:{}", microsoft ? "microsoft" : "google", account_id)))
    return false;
  utils::log_warn("vellumark", fmt::format("Skipping {} of account {}: not connected", type,
                                           utils::short_account_id(account_id)));
  fail_item(state, item, std::string(kAccountNotConnectedReason));
  emit_unsupported(state, name, type, kAccountNotConnectedReason);
  return true;
}

// A failed write is logged and not returned, so callers cannot tell from this call whether the
// file exists.
void write_document(const fs::path& file, const std::string& text, std::string_view what) {
  if (auto ok = utils::write_file_atomic(file, text); !ok) {
    utils::log_error("vellumark", fmt::format("Failed to write {} file {}: {} (continuing)", what,
                                              utils::debug_quote(file.string()), ok.error()));
  }
}

namespace {

// Mail threads, then cloud files; the web pages and books follow them.
std::expected<void, std::string> process_remote_items(BuildState& state) {
  // The first stage to return an error ends the sequence, and the later ones do not run.
  if (auto ok = process_mail_threads(state); !ok)
    return ok;
  if (auto ok = process_cloud_items(state); !ok)
    return ok;
  return process_knowledge_items(state);
}

// Documents of the pack's files: those of items that converted (a failed local file's
// placeholder is not one) and those of unchanged files whose earlier document is used again.
std::size_t converted_count(const BuildState& state) {
  // Starts from the converted documents, takes off those whose item failed, and adds reused items
  // not among them. With documents a, b, c, a failed c and reused b, d this gives 3 - 1 + 1 = 3.
  std::size_t c = state.converted_documents.size();
  for (const auto& key : state.failed_items)
    if (state.converted_documents.contains(key))
      --c;
  for (const auto& item : state.reuse)
    if (!state.converted_documents.contains(item.key))
      ++c;
  return c;
}

// One converted and two failed items read "Converted 1 file (2 skipped)". With nothing converted,
// the failure count separates an empty selection from one in which no item succeeded.
std::string build_summary_message(std::size_t c, std::size_t f) {
  if (c > 0)
    return fmt::format("Converted {} file{} ({} skipped)", c, c == 1 ? "" : "s", f);
  if (f == 0)
    return "No supported files were found in the selection.";
  return "No files produced output (all files were skipped or unsupported)";
}

// Sends the error event and returns the same text, so that a caller can report and leave in one
// statement. The event goes out first because the string is moved into the result.
std::expected<void, std::string> fail_reported(BuildState& state, std::string error) {
  pack::emit_kilnar_error(*state.app, state.project_id, error);
  return std::unexpected(std::move(error));
}

// The name a person knows an item by: what the item stage showed it as, a local file's name, or
// the item string itself.
std::string failed_item_name(const BuildState& state, const std::string& item) {
  if (const auto label = state.display_labels.find(item); label != state.display_labels.end())
    return label->second;
  // Text with "://" is a URI, and its last path segment would be no useful name. A local path such
  // as /docs/report.pdf gives report.pdf, or the whole path when no file name can be taken from
  // it.
  if (item.find("://") == std::string::npos)
    return utils::file_name_utf8(fs::path(item)).value_or(item);
  return item;
}

// The completion event names every item the pack lacks, with its reason, so that the page can
// say which ones before anything is exported; a build without such items sends the project alone.
nlohmann::json completion_payload(const BuildState& state) {
  nlohmann::json payload{{"project_id", state.project_id}};
  if (state.failed_items.empty() && state.failed_outcomes.empty())
    return payload;
  auto& failed = payload["failed"] = nlohmann::json::array();
  // Holds views, not copies, which stay valid because the state is const here and outlives the
  // function.
  std::set<std::string_view> named;
  const auto name = [&](const std::string& item, std::string_view reason) {
    if (!named.insert(item).second)
      return;
    failed.push_back({{"item", utils::lossy_utf8(item)},
                      {"name", utils::lossy_utf8(failed_item_name(state, item))},
                      {"reason", utils::lossy_utf8(reason)}});
  };
  // These go first, so an item that is also in failed_outcomes is named once, with the reason
  // recorded here. An item without a recorded reason still appears, with an empty one.
  for (const auto& item : state.failed_items) {
    const auto reason = state.failure_reasons.find(item);
    name(item, reason == state.failure_reasons.end() ? std::string_view() : reason->second);
  }
  for (const auto& [item, reason] : state.failed_outcomes)
    name(item, reason);
  return payload;
}

// The records of items this build no longer has (deselected, deleted) go: kept, they would make
// every later read and edit of the project slower without end.
void prune_records_of_unselected_items(const BuildState& state) {
  // Collects the keys of everything the build knows of, local and remote, and has the store drop
  // the other records. A new kind of item must be added here too, or its records would be removed
  // after each successful build.
  std::unordered_set<std::string> kept;
  for (const auto* items : {&state.to_convert, &state.reuse}) {
    for (const auto& item : *items)
      kept.insert(item.key);
  }
  // Failed items count as selected: they may convert next time, and their records must last until
  // then.
  kept.insert(state.failed_items.begin(), state.failed_items.end());
  for (const auto& row : state.scan.email_threads)
    kept.insert(row.uri);
  for (const auto* list : {&state.scan.cloud_file_uris, &state.scan.web_uris,
                           &state.scan.calibre_uris, &state.scan.epub_uris})
    kept.insert(list->begin(), list->end());
  // A build that kept nothing has nothing to tell the stored records by.
  if (kept.empty())
    return;
  auto pruned = store::prune_file_metadata(state.project_id, kept);
  if (!pruned)
    utils::log_warn("vellumark", "Failed to remove records of unselected items: " + pruned.error());
}

// The order matters: the gate files are finished in staging, staging is promoted, the record is
// saved as complete, and only then are old records pruned and completion announced. The record
// therefore never says "complete" before the new pack is in place.
std::expected<void, std::string> finish_build(BuildState& state) {
  pack::emit_progress_message(*state.app, state.project_id, "Finalizing");
  emit_stage(state, "finalizing", "Finalizing");
  emit_percent(state, 95);

  // Started when the combined documents were written.
  if (!state.gate_artifacts.valid())
    state.gate_artifacts = start_export_gate_artifacts(state);
  // Waiting here is required even though a failure is only a warning: the task writes into the
  // staged folder promoted next and reads the project record changed below.
  if (auto ok = state.gate_artifacts.get(); !ok) {
    utils::log_warn("vellumark", "Failed to write export gate artifacts (export may re-kilnar "
                                 "every time): " +
                                     ok.error());
  }
  if (auto ok = promote_pack_staging(state.project_folder, state.staging); !ok)
    return fail_reported(state, ok.error());
  auto& project = state.project;
  // Set only now, after promotion; last_synced_paths takes the selection this pack was built from.
  project.last_processed_at = utils::now_rfc3339();
  project.vellumark_status = "complete";
  project.last_synced_paths = project.selected_paths;
  project.update_timestamp();
  if (auto ok = store::write_build_outcome(state.project_id, project); !ok) {
    utils::log_error("vellumark", "Failed to write project metadata: " + ok.error());
    return fail_reported(state, ok.error());
  }
  // Runs after the outcome is saved, and a failure inside it only logs a warning, since the pack
  // is already complete by then.
  prune_records_of_unselected_items(state);
  emit_percent(state, 100);
  if (auto ok = state.app->emit_checked("vellumark-complete", completion_payload(state)); !ok) {
    return std::unexpected("Failed to emit completion event: " + ok.error());
  }
  return {};
}

} // namespace

// The task holds a reference to the state, so the state must outlive it, and the parts it reads
// must not change until get() returns. finish_build waits before touching the project record, and
// run_vellumark_build waits before giving up a failed build.
utils::Task<std::expected<void, std::string>> start_export_gate_artifacts(const BuildState& state) {
  return utils::start_task([&state]() -> std::expected<void, std::string> {
    // A thread the mail stage fetched is recorded with the messages its document was built from;
    // only the others are asked of the mail services.
    const MailThreadMessageCounter ask_services = mail_thread_message_counter(*state.app);
    // Using the built count also keeps the gate true to the document: a message that arrives after
    // the thread was fetched is not counted as if the pack held it.
    const MailThreadMessageCounter count_messages =
        [&](const sources::MailThreadRow& row) -> std::expected<std::uint64_t, std::string> {
      const auto built = state.email_thread_message_counts.find(row.uri);
      if (built != state.email_thread_message_counts.end())
        return built->second;
      return ask_services(row);
    };
    // The files were resolved while checking; only those the plan left out are resolved here.
    std::unordered_map<std::string, const std::string*> planned_keys;
    // The map points at the keys inside the two lists, so neither list may grow or shrink while
    // the task runs. If a path occurs in both, the entry from to_convert wins.
    for (const auto* items : {&state.to_convert, &state.reuse}) {
      for (const auto& item : *items)
        planned_keys.emplace(item.path.native(), &item.key);
    }
    LocalPathTexts path_texts;
    // Planned and unplanned paths pass through the same normalisation, so a file gets its key in
    // one form whichever way it was found.
    const LocalFileKey file_key = [&](const fs::path& path) {
      const auto it = planned_keys.find(path.native());
      return utils::normalize_local_path(it != planned_keys.end() ? *it->second : path_texts(path));
    };
    return write_kilnar_export_gate_artifacts(count_messages, state.project, state.scan, file_key,
                                              state.combined_dir);
  });
}

namespace {

// Runs the stages in order and returns at the first error. It undoes nothing itself:
// run_vellumark_build cleans up, using what the state holds by then.
std::expected<void, std::string> build_pack(BuildState& state) {
  handler::AppHandle& app = *state.app;
  const std::string& project_id = state.project_id;
  // Unreadable settings do not stop the build; default ones take their place, and the consent is
  // taken from whichever set is in use.
  state.settings = store::read_settings().value_or(store::GlobalSettings{});
  state.consent = state.settings.consent;
  // The flag outlives a build, so a cancel left over from an earlier one would otherwise stop this
  // one.
  kilnar_cancelled().store(false, std::memory_order_relaxed);
  pack::emit_progress_message(app, project_id, "Scanning selected items");
  emit_stage(state, "scanning", "Scanning selected items");

  // A store's file rows are read beside the scan; a legacy record brings its maps along.
  const bool with_store = store::database_exists(project_id);
  auto project = store::read_project_metadata(project_id, with_store ? store::ProjectFiles::skip
                                                                     : store::ProjectFiles::read);
  if (!project)
    return fail_reported(state, project.error());
  state.project = std::move(*project);
  if (with_store) {
    // The id is captured as a copy, so the task shares nothing with the state while the build goes
    // on filling it.
    state.file_maps =
        utils::start_task([project_id]() -> std::expected<store::ProjectMetadata, std::string> {
          store::ProjectMetadata maps;
          if (auto ok = store::read_project_file_maps(project_id, maps); !ok)
            return std::unexpected(ok.error());
          return maps;
        });
  }
  state.anchor_paths =
      sources::build_anchor_paths(state.project.selected_paths, state.project.project_root_path);
  state.exclusions = sources::project_exclusions(state.project);

  // A legacy record gets its store here; a stored record changes only its status, so that an
  // edit made since it was read is kept.
  state.status_before = state.project.vellumark_status;
  state.project.vellumark_status = "in_progress";
  if (auto ok = with_store ? store::write_vellumark_status(project_id, "in_progress")
                           : store::write_project_metadata(project_id, state.project);
      !ok)
    return fail_reported(state, ok.error());
  // Marked only after the write succeeded, so a build that fails earlier does not make
  // abandon_build write back a status it never changed.
  state.status_marked = true;

  auto folder = utils::ensure_vellumark_directories(state.project.internal_folder_name);
  if (!folder)
    return fail_reported(state, folder.error());
  state.project_folder = *folder;
  auto staging = prepare_pack_staging(*folder);
  if (!staging)
    return fail_reported(state, staging.error());
  state.staging = std::move(*staging);
  state.combined_dir = state.staging.combined;
  // Lies directly in the project folder, unlike the combined folder, whose path comes from
  // staging.
  state.individual_dir = *folder / "individual";
  std::error_code ec;
  // A missing folder is logged but does not end the build here, and the same holds for the one
  // below.
  if (!fs::is_directory(state.combined_dir, ec)) {
    utils::log_error("vellumark", "Combined directory does not exist: " +
                                      utils::debug_quote(state.combined_dir.string()));
  }
  if (!fs::is_directory(state.individual_dir, ec)) {
    utils::log_error("vellumark", "Individual directory does not exist: " +
                                      utils::debug_quote(state.individual_dir.string()));
  }

  emit_progress_message(app, project_id, "Checking for changes");
  emit_stage(state, "checking", "Checking for changes");
  emit_percent(state, 10);
  // The plan fills to_convert and reuse, which the slugs, file ids and progress total below depend
  // on, so it must come before them.
  if (auto ok = plan_build(state); !ok)
    return ok;

  emit_progress_message(app, project_id, "Processing new or modified files");
  emit_stage(state, "processing", "Processing new or modified files");
  state.used_slugs = seed_used_slugs(state.output_names());
  // Only a warning: without an author the documents are still built, but their sections are not
  // stored.
  if (auto author = store::get_or_create_default_author(project_id)) {
    state.default_author_id = std::move(*author);
  } else {
    utils::log_warn("vellumark", "Could not get default author: " + author.error() +
                                     " (sections will not be persisted)");
  }
  for (const auto* items : {&state.to_convert, &state.reuse}) {
    // Covers reused files as well as those to convert. An item the plan gave no id gets one
    // computed from the project and its key.
    for (const auto& item : *items)
      state.local_file_ids.insert(
          item.file_id.empty() ? store::compute_file_id(project_id, item.key) : item.file_id);
  }
  app.emit("sv://progress-file", {{"current", 0}, {"total", state.total}, {"file", ""}});

  kilnar_cancelled().store(false, std::memory_order_relaxed);
  state.position = 0;

  // Local files come before remote items, and both before combining, which works on their
  // documents.
  if (auto ok = process_local_files(state); !ok)
    return ok;
  if (auto ok = process_remote_items(state); !ok)
    return ok;

  // Failed items do not fail the build. They are counted for the log and the stage text, and the
  // completion event names them later.
  const std::size_t f = state.failed_items.size();
  if (f > 0)
    utils::log_warn("vellumark", fmt::format("{} file(s) could not be converted. Check logs for "
                                             "details.",
                                             f));
  emit_stage(state, "finalizing", build_summary_message(converted_count(state), f));
  // Last check before the combining stage, so a cancel made while items were converting does not
  // start it.
  if (auto ok = check_cancelled(state); !ok)
    return ok;

  if (auto ok = run_combining_stage(state); !ok)
    return ok;
  return finish_build(state);
}

// A build that did not finish leaves the pack it found: its staged outputs go and the record
// gets back the status it had.
void abandon_build(BuildState& state) {
  discard_pack_staging(state.staging);
  // Without the mark the stored status was never changed by this build, and status_before may not
  // even have been read.
  if (!state.status_marked)
    return;
  if (auto ok = store::write_vellumark_status(state.project_id, state.status_before); !ok)
    utils::log_warn("vellumark", "Failed to restore the project's status: " + ok.error());
}

} // namespace

// Owns the state for the whole build and cleans up after a failure. It takes no lock itself, so a
// caller must hold the project's pack lock, as vellumark_project does.
std::expected<void, std::string> run_vellumark_build(handler::AppHandle& app,
                                                     const std::string& project_id,
                                                     bool enable_summaries, bool force_full) {
  BuildState state;
  state.app = &app;
  state.project_id = project_id;
  state.enable_summaries = enable_summaries;
  state.force_full = force_full;
  // Noted before any stage runs, so that calls counted earlier in the process can be told from
  // this build's.
  state.invocations_at_start = inhouse_primary_invocations().load(std::memory_order_relaxed);
  auto built = build_pack(state);
  if (!built) {
    // The export-gate files may still be being written into the staging folder.
    if (state.gate_artifacts.valid())
      (void)state.gate_artifacts.get();
    // Comes after the wait above: discarding the staging folder while the task still writes there
    // would pull it away from under the task.
    abandon_build(state);
  }
  return built;
}

VellumarkReply vellumark_project(const VellumarkProjectArgs& args, handler::AppHandle& app) {
  const auto& project_id = args.project_id;
  const auto& summaries = args.enable_summaries;
  const auto& force_full = args.force_full;
  // The lock needs a name: an unnamed result would be destroyed at the end of this statement,
  // before the build starts.
  const auto pack = lock_project_pack(project_id);
  if (auto ok = run_vellumark_build(app, project_id, summaries.value_or(false),
                                    force_full.value_or(false));
      !ok)
    return std::unexpected(ok.error());
  // Success carries no data, only a JSON null; the details reach the page through the completion
  // event.
  return nlohmann::ordered_json(nullptr);
}

// Only sets the shared flag and returns at once. The reply is true even when no build is running,
// and does not mean that one has stopped.
VellumarkReply cancel_vellumark(const handler::NoArgs&, handler::AppHandle&) {
  kilnar_cancelled().store(true, std::memory_order_relaxed);
  return nlohmann::ordered_json(true);
}

} // namespace vellumark::pack
