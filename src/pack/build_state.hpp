#pragma once
// The working state of one pack build, shared by its stages: what the build read at the start,
// the plan of the checking stage, the tables the item stages fill (documents, failures, output
// names, store records) and the progress frame every per-item loop reports in. One state lives
// for one call of `vellumark_project`; nothing in it outlives the build except what the final
// steps write out.

#include "convert/types.hpp"
#include "handler/app_handle.hpp"
#include "pack/output/combine.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "pack/output/output_names.hpp"
#include "pack/staging/pack_staging.hpp"
#include "sources/scan_local_path.hpp"
#include "store/file_metadata.hpp"
#include "store/metadata.hpp"
#include "store/settings.hpp"
#include "utils/work_pool.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

// Set by `cancel_vellumark`, cleared when a build starts and again when processing begins; read
// before every item. One flag for the whole process: a cancel stops every running build.
std::atomic<bool>& kilnar_cancelled();
// Successful conversions of the process (router successes, fetched pages, converted threads);
// diagnostics only.
std::atomic<std::uint64_t>& inhouse_primary_invocations();

inline constexpr std::string_view kCancelledText = "Conversion cancelled by user";
// A per-item document is written under its name with this suffix until its item is reported.
inline constexpr std::string_view kPendingDocumentSuffix = ".pending";

// One local candidate of the plan, as the checking stage found it.
struct LocalItem {
  std::filesystem::path path;
  std::string key;                     // path text: the canonical path as text
  bool key_canonical = false;          // the key is the canonical path itself
  std::string file_id;                 // compute_file_id of the project and the key
  std::string modified;                // get_file_modified_time at checking
  std::optional<std::string> checksum; // computed when the file was classified as changed
  std::optional<store::FileMetadata> stored;
  std::string slug;
  // The whole per-item document of an unchanged file, when checking read all of it.
  std::optional<std::string> document;
};

struct BuildState {
  // --- Inputs of the call ---------------------------------------------------------------------
  handler::AppHandle* app = nullptr;
  std::string project_id;
  bool enable_summaries = false;
  bool force_full = false;
  std::uint64_t invocations_at_start = 0;

  // --- Read at the start ----------------------------------------------------------------------
  store::GlobalSettings settings;
  store::ConsentSettings consent; // the copy the consent blocks are made from
  // The build's copy of the project record; its `output_filenames` is the output names map
  // (item key -> slug) and its per-file maps are updated as items are converted.
  store::ProjectMetadata project;
  std::string status_before;  // the record's status when the build began
  bool status_marked = false; // the record was marked "in_progress"
  std::filesystem::path project_folder;
  // The combined outputs and the manifests are written into the staging folder and put in place
  // when the build succeeds; `combined_dir` is the staged one.
  PackStaging staging;
  std::filesystem::path combined_dir;
  std::filesystem::path individual_dir;
  std::vector<std::filesystem::path> anchor_paths;
  std::vector<std::string> exclusions; // exclusion form, empty ones dropped
  // The record's per-file maps, read while the output folder is prepared and the selection is
  // scanned; checking puts them into `project` before it looks at a file. Not valid when the
  // record came with them.
  utils::Task<std::expected<store::ProjectMetadata, std::string>> file_maps;

  // --- Plan (checking stage) ------------------------------------------------------------------
  sources::SelectionScanResult scan;
  std::vector<LocalItem> to_convert; // changed local files, candidate order
  std::vector<LocalItem> reuse;      // unchanged local files whose document is current

  // --- Tables of the item stages --------------------------------------------------------------
  UsedSlugs used_slugs;          // seeded from the output names map when processing starts
  std::string default_author_id; // empty when it could not be obtained
  // Item key (path text or item string) -> finished per-item document text; placeholders of
  // failed local files included.
  std::map<std::string, std::string> converted_documents;
  // Converted local files whose document is read again from its file when the pack is combined
  // (their entries above hold no text): the texts of a whole pack held until then made the
  // build's memory grow with the pack.
  std::unordered_map<std::string, std::filesystem::path> documents_in_folder;
  std::vector<std::string> failed_items;              // item keys, in the order they failed
  std::map<std::string, std::string> failure_reasons; // item key -> reason text
  // Local files whose converter answered with a failed outcome: the pack holds a document that
  // says so, and the item is not counted as failed. Item key and "{code}: {reason}", in order.
  std::vector<std::pair<std::string, std::string>> failed_outcomes;
  std::map<std::string, convert::PdfPageAccounting> pdf_page_accounting;
  std::map<std::string, std::string> conversion_issues; // item key -> issue code
  std::map<std::string, ManifestFileStatus> manifest_file_status;
  std::vector<store::FileMetadataEntry> file_metadata_records;
  std::map<std::string, std::string> display_labels; // item key -> label in combined documents
  std::map<std::string, std::string> web_urls;       // web item -> address of its source
  // Threads fetched, in order, each followed by its attachments that got a document.
  std::vector<std::string> processed_email_threads;
  // Thread item -> the number of messages the mail stage fetched and built it from.
  std::map<std::string, std::uint64_t> email_thread_message_counts;
  std::map<std::string, EmailAttachmentNavMeta> attachment_nav; // attachment URI -> metadata
  std::set<std::string> local_file_ids;                         // converted and reused local files
  // The connected accounts, read once when the first remote item asks; "microsoft:" or
  // "google:" before each id. Null inside when the token store could not say.
  std::optional<std::optional<std::set<std::string>>> connected_accounts;
  // The export-gate files, written once the combined documents are; finishing waits for them.
  utils::Task<std::expected<void, std::string>> gate_artifacts;

  // --- Progress frame -------------------------------------------------------------------------
  double progress_base = 10.0;
  double progress_span = 70.0;
  std::size_t total = 0;    // T: items to convert plus every remote item
  std::size_t position = 0; // running 0-based position over all item kinds

  std::map<std::string, std::string>& output_names() { return project.output_filenames; }
};

// --- Events ---------------------------------------------------------------------------------
// Send failures are ignored, except for the completion event (the command reports that one).

void emit_progress_message(handler::AppHandle& app, std::string_view project_id,
                           std::string_view message);
// Prints "Kilnar error: {}" and sends "vellumark-error"; the caller then ends the build with the
// same text.
void emit_kilnar_error(handler::AppHandle& app, std::string_view project_id,
                       std::string_view error);
void emit_stage(BuildState& state, std::string_view stage, std::string_view message);
void emit_percent(BuildState& state, std::uint64_t value);
// 10 + trunc(70 * n / T) for the running position n; the base alone when T is 0.
std::uint64_t processing_percent(const BuildState& state, std::size_t n);
void emit_progress_file(BuildState& state, std::string_view file_name, std::string_view file_path,
                        std::string_view file_type);
void emit_unsupported(BuildState& state, std::string_view file_name, std::string_view file_type,
                      std::string_view reason);

// The per-item cancellation check: sends the stage "cancelled" and yields the cancel text when
// the flag is set.
std::expected<void, std::string> check_cancelled(BuildState& state);

// Records the item as failed, with its reason.
void fail_item(BuildState& state, const std::string& item, std::string reason);

// Why a mail thread or cloud item cannot be built: its account is no longer connected.
inline constexpr std::string_view kAccountNotConnectedReason =
    "Its account is no longer connected. Connect the account again in Settings, or untick the "
    "item.";
// True when the token store holds no account of that provider and id (a store that cannot be
// read says nothing: the item is tried as before). Such an item is recorded as failed with
// `kAccountNotConnectedReason`, reported to the page as skipped and logged.
bool skip_item_of_disconnected_account(BuildState& state, const std::string& item,
                                       std::string_view account_id, bool microsoft,
                                       std::string_view name, std::string_view type);
// Writes a per-item document beside the earlier one and swaps it in, so that a failed write leaves
// that one; a failure is the error line "Failed to write {what} file {path}: {error}
// (continuing)".
void write_document(const std::filesystem::path& file, const std::string& text,
                    std::string_view what);

// --- Stages ---------------------------------------------------------------------------------

// Scan, item limit and change detection; fills `scan`, `to_convert`, `reuse` and `total`.
std::expected<void, std::string> plan_build(BuildState& state);
// Per-item documents of the changed local files.
std::expected<void, std::string> process_local_files(BuildState& state);
// Runs with each local file's document once it is in place, before it is looked for; tests take
// the document away here. An empty function removes the hook.
void set_document_placed_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);
// Per-item documents of the selected mail threads, their attachments' documents with them.
std::expected<void, std::string> process_mail_threads(BuildState& state);
// Per-item documents of the selected cloud files and OneNote pages.
std::expected<void, std::string> process_cloud_items(BuildState& state);
// Per-item documents of the selected web pages, Calibre books and EPUB books, in that order.
std::expected<void, std::string> process_knowledge_items(BuildState& state);
// Deletes per-item documents that this build does not expect (combining stage).
std::expected<void, std::string> remove_old_individual_documents(BuildState& state);
// The combining and splitting stages: the combined documents, navigation, knowledge index,
// manifests and the file records of the converted files.
std::expected<void, std::string> run_combining_stage(BuildState& state);

// Starts writing the export-gate files of this build on the file work pool. It reads the
// project record, the scan and the plan, which nothing changes until finishing waits for it.
utils::Task<std::expected<void, std::string>> start_export_gate_artifacts(const BuildState& state);

// The whole build of one project (the command's body).
std::expected<void, std::string> run_vellumark_build(handler::AppHandle& app,
                                                     const std::string& project_id,
                                                     bool enable_summaries, bool force_full);

} // namespace vellumark::pack