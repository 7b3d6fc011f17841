// The combining and splitting stages of a build, in their place between the item stages and the
// final record update: the combined documents and the navigation file, the knowledge index, the
// manifests and the batch update of the file records.

#include "pack/build_state.hpp"
#include "pack/output/combine.hpp"
#include "pack/output/knowledge_index.hpp"
#include "sources/path_privacy.hpp"
#include "utils/log.hpp"

namespace vellumark::pack {

namespace {

CombineInputs combine_inputs(BuildState& state) {
  CombineInputs in;
  in.project_id = state.project_id;
  in.selected_paths = state.project.selected_paths;
  in.anchors = state.anchor_paths;
  in.consent = state.consent;
  in.combined_folder = state.combined_dir;
  in.individual_folder = state.individual_dir;
  // The documents are not read again once combined: they move rather than copy.
  in.converted_documents = std::move(state.converted_documents);
  in.documents_in_folder = std::move(state.documents_in_folder);
  in.processed_email_threads = state.processed_email_threads;
  in.display_labels = state.display_labels;
  // The failed web pages and books, with their reasons, for the knowledge document.
  for (const auto& [item, reason] : state.failure_reasons) {
    if (item.starts_with("web://") || item.starts_with("calibre://") || item.starts_with("epub://"))
      in.knowledge_failures.emplace(item, reason);
  }
  in.pdf_page_accounting = state.pdf_page_accounting;
  in.attachment_nav = state.attachment_nav;
  for (auto& item : state.reuse) {
    in.reuse_local_files.push_back(item.key);
    if (item.document)
      in.reuse_documents.emplace(item.key, std::move(*item.document));
  }
  for (const auto* items : {&state.to_convert, &state.reuse}) {
    for (const auto& item : *items) {
      if (!item.file_id.empty())
        in.local_file_ids.emplace(item.key, item.file_id);
      if (item.key_canonical)
        in.canonical_local_files.insert(item.key);
    }
  }
  in.output_filenames = state.output_names();
  in.email_thread_count = state.scan.email_threads.size();
  in.web_page_count = state.scan.web_uris.size();
  in.calibre_book_count = state.scan.calibre_uris.size();
  in.epub_book_count = state.scan.epub_uris.size();
  in.app = state.app;
  return in;
}

ManifestInputs manifest_inputs(BuildState& state) {
  ManifestInputs m;
  // The manifests are staged with the combined outputs.
  m.pack_folder = state.staging.root;
  for (const auto& item : state.to_convert)
    m.local_files_to_convert.push_back(item.key);
  for (const auto& row : state.scan.email_threads)
    m.email_threads.push_back(row.uri);
  m.cloud_items = state.scan.cloud_file_uris;
  m.web_pages = state.scan.web_uris;
  m.calibre_books = state.scan.calibre_uris;
  m.epub_books = state.scan.epub_uris;
  m.web_urls = state.web_urls;
  // Nothing of the build reads these after the manifests: they move rather than copy.
  m.file_statuses = std::move(state.manifest_file_status);
  m.local_file_ids = &state.local_file_ids;
  m.default_author_id = state.default_author_id;
  m.anonymization_enabled = state.project.anonymization_enabled;
  return m;
}

} // namespace

std::expected<void, std::string> run_combining_stage(BuildState& state) {
  if (auto ok = check_cancelled(state); !ok)
    return ok;
  pack::emit_progress_message(*state.app, state.project_id, "Combining files");
  emit_stage(state, "combining", "Combining files");
  emit_percent(state, 85);

  // The manifests name the same files and anchors as the combined documents: one resolution of
  // each path serves both.
  const sources::ResolvedPathScope resolved;
  // The file records go into the store at the manifests' step, once the combined documents are
  // written: a batch staged earlier would hold the store's write lock while the documents are
  // combined and split, and a person's edit of the project meanwhile would fail.
  ManifestInputs m = manifest_inputs(state);
  m.file_records = std::move(state.file_metadata_records);
  CombineInputs in = combine_inputs(state);
  auto contribution = start_contribution(in, m);
  // Between the stages: per-item documents that no item of this build names any more go, then
  // the splitting stage is announced.
  in.before_splitting = [&state]() -> std::expected<void, std::string> {
    if (auto ok = remove_old_individual_documents(state); !ok)
      return ok;
    emit_progress_message(*state.app, state.project_id, "Splitting large outputs");
    emit_stage(state, "splitting", "Splitting large outputs");
    emit_percent(state, 90);
    return {};
  };
  auto combined = run_combine_stages(in);
  if (!combined)
    return std::unexpected(combined.error());

  // Labels given to unchanged files while combining stay with the build.
  state.display_labels = in.display_labels;
  state.project.combined_outputs_info = combined->outputs;
  // The export-gate files are written while the index and the manifests are made.
  state.gate_artifacts = start_export_gate_artifacts(state);

  // The index, the consent manifest, the file records (one transaction) and the contribution
  // manifest; none of them stops the build.
  write_build_manifests(in, *combined, m, std::move(contribution));
  return {};
}

} // namespace vellumark::pack