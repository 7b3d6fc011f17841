/*
 * Backs two page commands that start alike: take the project's pack lock, have the gate make the
 * combined outputs ready, then either write a bundle or only work out its shape. The writing path
 * also runs a forwarder task, which takes progress values from a channel and emits them to the
 * page while the bundle is written; the baseline is saved last, after a successful write. Errors
 * travel as strings in `std::expected`, and an exception from the main step of either command is
 * turned into such a string.
 */
#include "export/export.hpp"

#include "export/baseline.hpp"
#include "export/body_stream.hpp"
#include "export/bundle.hpp"
#include "export/gate.hpp"
#include "export/target_folder.hpp"
#include "pack/mail/mail_counts.hpp"
#include "pack/output/batching.hpp"
#include "pack/output/combined_collection.hpp"
#include "pack/staging/pack_lock.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/work_pool.hpp"

#include <exception>
#include <memory>
#include <system_error>

namespace vellumark::export_ {

namespace fs = std::filesystem;

void forward_export_progress(handler::AppHandle& app, ExportProgressChannel& channel) {
  // The loop ends when receive() gives nothing, so the channel must be closed before this can
  // return.
  while (auto value = channel.receive())
    (void)app.emit_checked("sv://export-progress", *value);
}

namespace {

// Closes the channel and waits for the forwarder whichever way the command ends, so no event
// outlives the handle it is sent through.
class ForwarderScope {
public:
  explicit ForwarderScope(handler::AppHandle& app)
      : forwarding_(utils::start_task([this, &app] { forward_export_progress(app, channel_); })) {}
  ~ForwarderScope() {
    // Closing must come before waiting: the forwarder leaves its loop only once the channel is
    // closed, so the other order would hang here.
    channel_.close();
    forwarding_.wait();
  }
  ExportProgressChannel& channel() { return channel_; }

private:
  // Declared before the task because members are built in this order: the task uses the channel as
  // soon as it starts.
  ExportProgressChannel channel_;
  utils::Task<void> forwarding_;
};

} // namespace

std::expected<ExportLlmContextShape, std::string>
compute_export_shape(const store::ProjectMetadata& project) {
  auto library = utils::get_vellumark_library_dir();
  if (!library)
    return std::unexpected(library.error());
  const fs::path combined = *library / project.internal_folder_name / "combined";
  std::error_code ec;
  if (!fs::exists(combined, ec) || ec)
    return std::unexpected(std::string("Combined directory does not exist. Run vellumark first."));
  auto documents = pack::collect_combined_export_md_paths(combined);
  if (!documents)
    return std::unexpected(documents.error());
  if (documents->empty())
    return std::unexpected(std::string("No markdown files found in combined directory"));
  const auto body =
      read_export_body(*documents, *library / project.internal_folder_name, {.read_units = false});
  if (!body)
    return std::unexpected(body.error());
  const bool has_navigation = read_pack_navigation(combined).has_value();
  // An empty part list still counts as one part. The index layout needs both a readable navigation
  // file and a body marked `ctx_indexed`; either one alone gives false.
  return ExportLlmContextShape{std::max<std::uint64_t>(1, body->parts.parts.size()),
                               has_navigation && body->ctx_indexed};
}

namespace {

// The page shows a failed export in a person's words; the log keeps the text as it came. A
// person's own cancel is not a failure.
std::unexpected<std::string> export_failed(std::string error) {
  if (error != kExportCancelledByUser)
    utils::log_error("export", "Export failed: " + error);
  return std::unexpected(std::move(error));
}

} // namespace

std::expected<nlohmann::ordered_json, std::string>
export_llm_context(const ExportLlmContextArgs& args, handler::AppHandle& app) {
  const auto& project_id = args.project_id;
  const auto& save_path = args.save_path;

  // Built before the lock, so destroyed after it: on return the pack is released first, and only
  // then does the command wait for the remaining progress events.
  ForwarderScope forwarder(app);
  // The gate's rebuild, the bundle and the baseline read one pack that nothing else changes.
  const auto pack = pack::lock_project_pack(project_id);
  // The gate's walk of the selection is the export's one walk: the bundle and the baseline are
  // made from it.
  auto ready = ensure_combined_outputs_ready_for_export(app, project_id);
  if (!ready)
    return export_failed(ready.error());

  std::expected<ExportLlmContextResult, std::string> written;
  try {
    ExportProgressChannel& channel = forwarder.channel();
    written = write_export_bundle(app, project_id, ready->project, ready->walk, save_path,
                                  [&channel](nlohmann::json v) { channel.send(std::move(v)); });
  } catch (const std::exception& e) {
    utils::log_error("export", std::string("Task join error: ") + e.what());
    return std::unexpected(std::string("Export task failed: ") + e.what());
  }
  if (!written)
    return export_failed(written.error());

  // A baseline that cannot be saved leaves a finished bundle behind, so it is logged as a warning
  // and the command still returns the result.
  if (auto saved = persist_export_baseline_after_export_success(
          project_id, pack::mail_thread_message_counter(app), ready->walk);
      !saved)
    utils::log_warn("export",
                    "Failed to persist export baseline (export still succeeded): " + saved.error());
  return to_json(*written);
}

std::expected<nlohmann::ordered_json, std::string>
export_llm_context_shape(const handler::ProjectArgs& args, handler::AppHandle& app) {
  const auto& project_id = args.project_id;
  const auto pack = pack::lock_project_pack(project_id);
  auto ready = ensure_combined_outputs_ready_for_export(app, project_id);
  if (!ready)
    return std::unexpected(ready.error());
  std::expected<ExportLlmContextShape, std::string> shape;
  try {
    // Only the project is passed on: the shape is read from the combined folder the gate has just
    // made ready, under the same lock.
    shape = compute_export_shape(ready->project);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("export_llm_context_shape join: ") + e.what());
  }
  if (!shape)
    return std::unexpected(shape.error());
  nlohmann::ordered_json out;
  out["part_count"] = shape->part_count;
  out["uses_nav_layout"] = shape->uses_nav_layout;
  return out;
}

} // namespace vellumark::export_
