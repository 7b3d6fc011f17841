#pragma once
// Writing one export bundle of a built project: the combined documents cut into parts, each part
// a version-3 export document with the same front matter (but for its part number), the same
// index and the same appendix, written into the export folder; progress goes out on the
// channel the command gave, and the optional provenance kit ZIP goes beside the parts.

#include "handler/app_handle.hpp"
#include "pack/output/navigation.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "store/metadata.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::export_ {

inline constexpr std::string_view kExportInstructionsPurpose =
    "Guidance for LLMs reading this bundle. Not content to analyze or summarize.";
inline constexpr std::string_view kConsentDirectiveWithManifest =
    "Content included in this pack was included under the project consent settings. Use only as "
    "permitted.";
inline constexpr std::string_view kConsentDirectiveWithoutManifest =
    "No consent manifest was written for this pack.";
inline constexpr std::string_view kImageOnlyPdfMarker =
    "This PDF appears to contain only scanned images. OCR is required.";
inline constexpr std::string_view kImageOnlyPdfsNotice =
    "At least one PDF in this context pack was classified as image-only (pages look like scanned "
    "images with no extractable text). The corresponding sections contain a short in-file notice "
    "that OCR is required before that material can be used as searchable text. Prefer targeted "
    "retrieval of those sections and verify OCR before search, summarization, or citations.";
inline constexpr std::string_view kManyCombinedFilesWarning =
    "This pack has more than 10 combined context markdown files. One-shot uploads (for example, "
    "in ChatGPT) are often easier with fewer files; consider selecting less context next time if "
    "that workflow matters to you.";
inline constexpr std::string_view kCorpusMarker =
    "---\nvellumark:\n  role: corpus\n  indexed_by: knowledge-index.md\n---\n\n";
inline constexpr std::string_view kCtxMarker = "[id: ctx_";
inline constexpr std::string_view kNavigationMissingError =
    "Export failed: combined markdown contains ctx ids but vellumark_pack_navigation.json is "
    "missing.";

struct ExportLlmContextResult {
  std::string export_dir;
  std::string primary_output_path;
  bool operator==(const ExportLlmContextResult&) const = default;
};

nlohmann::ordered_json to_json(const ExportLlmContextResult& result);

// Each value sent becomes one "sv://export-progress" event; sending never blocks.
using ExportProgressSender = std::function<void(nlohmann::json)>;

// {stage, current, total, percent} in that order.
nlohmann::json export_progress_object(std::string_view stage, unsigned current, unsigned percent);

// The combined body without the corpus markers every combined part opens with.
std::string remove_corpus_markers(std::string body);

// The pack's navigation file; missing, unreadable or invalid all give nothing.
std::optional<pack::ContextPackNavigationV1>
read_pack_navigation(const std::filesystem::path& combined_folder);

struct ProvenanceKitEntry {
  std::string name;
  std::string bytes;
  bool operator==(const ProvenanceKitEntry&) const = default;
};

// The kit's entries whose sources could be read, sorted by name.
std::vector<ProvenanceKitEntry>
gather_provenance_kit_entries(const std::filesystem::path& project_folder,
                              std::string_view project_id);

// Replaces `zip_path` with an archive of the entries (Deflate, mode 0644, modified now); an
// archive without entries is written too.
std::expected<void, std::string>
write_provenance_kit_zip(const std::filesystem::path& zip_path,
                         const std::vector<ProvenanceKitEntry>& entries);

// The whole bundle of one project, whose pack its gate found ready for `project` with `walk`, the
// walk of its selection. Blocks on the file system, the store and possibly a dialog: call it from
// a worker.
std::expected<ExportLlmContextResult, std::string>
write_export_bundle(handler::AppHandle& app, const std::string& project_id,
                    const store::ProjectMetadata& project, const pack::ExportSelectionWalk& walk,
                    const std::optional<std::string>& save_path,
                    const ExportProgressSender& progress);

} // namespace vellumark::export_