// The combining and splitting stages of a build, in their place between the item stages and the
// final record update.

#include "commands/vellumark_build_state.hpp"
#include "utils/log.hpp"

namespace vellumark::commands {

std::expected<void, std::string> store_file_records(BuildState& state) {
  if (state.file_metadata_records.empty())
    return {};
  if (auto ok = utils::batch_update_file_metadata(state.project_id, state.file_metadata_records);
      !ok) {
    utils::log_warn("vellumark", "Failed to batch update file metadata: " + ok.error());
    return ok;
  }
  return {};
}

std::expected<void, std::string> run_combining_stage(BuildState& state) {
  emit_progress_message(*state.app, state.project_id, "Combining files");
  emit_stage(state, "combining", "Combining files");
  emit_percent(state, 85);

  // >>> Combined category documents and the pack navigation are assembled here, from
  // state.converted_documents (converted and placeholder documents) and state.reuse (unchanged
  // local files whose documents stay in `individual`).

  // Per-item documents that no item of this build names any more go before the split.
  if (auto ok = remove_old_individual_documents(state); !ok)
    return ok;

  emit_progress_message(*state.app, state.project_id, "Splitting large outputs");
  emit_stage(state, "splitting", "Splitting large outputs");
  emit_percent(state, 90);

  // >>> Splitting into parts, the knowledge index and the consent manifest are written here.

  // A failed batch update is reported and the build goes on: the next build then converts the
  // files again instead of reusing them.
  (void)store_file_records(state);

  // >>> The contribution manifest is written here.
  return {};
}

} // namespace vellumark::commands
