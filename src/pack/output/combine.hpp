#pragma once
// The combining and splitting stages of the pack build: every per-item text is stripped to its
// body, declared under a ctx identifier and appended to the files, emails or knowledge body; the
// navigation file is written, and each body is written into the `combined` folder as one
// document or as numbered parts.

#include "convert/types.hpp"
#include "handler/app_handle.hpp"
#include "store/metadata.hpp"
#include "store/settings.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellumark::pack {

// How one mail attachment appears in the navigation.
struct EmailAttachmentNavMeta {
  std::string label;
  std::string doc_type;
  std::optional<std::string> conversion_issue;
};

// What the earlier stages of one build leave for combining; items are selected-item strings.
struct CombineInputs {
  std::string project_id;
  std::vector<std::string> selected_paths;
  std::vector<std::filesystem::path> anchors;
  store::ConsentSettings consent;
  std::filesystem::path combined_folder;
  std::filesystem::path individual_folder;

  // Item -> full text of its per-item document; mail attachments -> converted Markdown. A local
  // file in `documents_in_folder` is here with no text.
  std::map<std::string, std::string> converted_documents;
  // Converted local files whose document is read from its file in the individual folder.
  std::unordered_map<std::string, std::filesystem::path> documents_in_folder;
  // Threads in processing order, each followed by the attachments that got a document.
  std::vector<std::string> processed_email_threads;
  // Extended with the labels of unchanged files.
  std::map<std::string, std::string> display_labels;
  std::map<std::string, convert::PdfPageAccounting> pdf_page_accounting;
  std::map<std::string, EmailAttachmentNavMeta> attachment_nav;
  // Web and book items whose conversion failed -> message.
  std::map<std::string, std::string> knowledge_failures;
  // Path texts of the local files kept unchanged from earlier builds, in plan order.
  std::vector<std::string> reuse_local_files;
  // Their per-item documents as the build already read them, by path text; the others are read
  // from the individual folder.
  std::unordered_map<std::string, std::string> reuse_documents;
  // File ids of local files the build already derived, by key.
  std::unordered_map<std::string, std::string> local_file_ids;
  // Item -> name of its per-item document.
  std::map<std::string, std::string> output_filenames;
  // Local files whose path text is the canonical path checking found.
  std::unordered_set<std::string> canonical_local_files;

  std::size_t email_thread_count = 0;
  std::size_t web_page_count = 0;
  std::size_t calibre_book_count = 0;
  std::size_t epub_book_count = 0;

  // Receives "sv://progress-easter"; may be null.
  handler::AppHandle* app = nullptr;
  // Uniform in [0, 1); the process's random source when empty.
  std::function<double()> random;
  // Runs between the two stages (the build removes stale per-item documents and announces the
  // splitting stage there); its error ends both stages with that text.
  std::function<std::expected<void, std::string>()> before_splitting;
};

// What the later steps of the build read.
struct CombineResult {
  store::CombinedOutputsInfo outputs;
  // Web and book items in declaration order, and the de-duplicated files list.
  std::vector<std::string> knowledge_items;
  std::vector<std::string> files_items;
  // The display label each of `files_items` was combined under.
  std::unordered_map<std::string, std::string> files_labels;
  std::string emails_body;
  std::string knowledge_body;
};

// Both stages; an error ends the build with its text.
std::expected<CombineResult, std::string> run_combine_stages(CombineInputs& in);

// The navigation source of an item: a privacy-safe path for a local one, else its service.
std::string nav_export_source_label(std::string_view uri,
                                    const std::vector<std::filesystem::path>& anchors);

} // namespace vellumark::pack