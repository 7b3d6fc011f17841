#pragma once
// The YAML head of every version-3 export document: the records it is made of, the writer that
// frames it between "---" lines, the split that finds it again at the top of a finished document,
// and the strict reader that maps it back onto the records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::export_ {

struct SourceSummaryV3 {
  std::uint64_t file_count = 0;
  std::uint64_t email_thread_count = 0;
  std::vector<std::string> folder_paths;
  bool operator==(const SourceSummaryV3&) const = default;
};

struct ConsentMetadataV3 {
  bool metadata_enabled = false;
  bool training_permitted = false;
  bool processing_permitted = false;
  bool operator==(const ConsentMetadataV3&) const = default;
};

struct AuthorshipEntryV3 {
  std::string id;
  std::string display;
  bool operator==(const AuthorshipEntryV3&) const = default;
};

struct VellumarkMetadataV3 {
  std::string schema_version;
  std::string project_name;
  std::string context_pack_id;
  std::string generated_at;
  std::uint32_t version = 0;
  // Set together, and only for a bundle of more than one part.
  std::optional<std::uint32_t> part;
  std::optional<std::uint32_t> total_parts;
  SourceSummaryV3 source_summary;
  ConsentMetadataV3 consent;
  std::vector<AuthorshipEntryV3> authorship;
  bool operator==(const VellumarkMetadataV3&) const = default;
};

struct VellumarkInstructionsV3 {
  std::string purpose;
  std::vector<std::string> traversal;
  std::string consent_directive;
  std::optional<std::string> image_only_pdfs;
  bool operator==(const VellumarkInstructionsV3&) const = default;
};

struct VellumarkIndexFieldErrorV3 {
  std::string field;
  std::string reason;
  bool operator==(const VellumarkIndexFieldErrorV3&) const = default;
};

struct VellumarkIndexEntryV3 {
  std::string id;
  std::string name;
  std::string type;
  std::string source;
  std::uint64_t char_count = 0;
  std::uint64_t line_count = 0;
  std::optional<std::string> summary;
  std::optional<std::uint64_t> page_count;
  std::optional<std::uint64_t> pages_extracted;
  std::vector<VellumarkIndexFieldErrorV3> field_errors;
  std::optional<std::string> parent_ctx_id;
  bool operator==(const VellumarkIndexEntryV3&) const = default;
};

struct ExportV3Frontmatter {
  VellumarkMetadataV3 vellumark;
  VellumarkInstructionsV3 vellumark_instructions;
  std::vector<VellumarkIndexEntryV3> vellumark_index;
  bool operator==(const ExportV3Frontmatter&) const = default;
};

// "---\n" + YAML + "---\n\n": whatever follows (the body) begins right after the empty line.
std::expected<std::string, std::string>
serialize_export_v3_frontmatter(const ExportV3Frontmatter& front_matter);

// The "vellumark_index" block of the front matter alone; a long index is written in runs of
// `entries_per_run` side by side.
std::expected<std::string, std::string>
write_v3_index_yaml(const std::vector<VellumarkIndexEntryV3>& index,
                    std::size_t entries_per_run = 256);

// The front matter of the parts of one export: they differ only in the "vellumark" map (its part
// numbers), so the instructions and the index below it are written once. `write` gives exactly
// what serialize_export_v3_frontmatter gives for the same records.
class ExportV3FrontmatterWriter {
public:
  ExportV3FrontmatterWriter(const VellumarkInstructionsV3& instructions,
                            const std::vector<VellumarkIndexEntryV3>& index);
  std::expected<std::string, std::string> write(const VellumarkMetadataV3& meta) const;

private:
  std::expected<std::string, std::string> tail_;
};

// (yaml, body), both views into `document`. The YAML's last line carries no line feed.
std::expected<std::pair<std::string_view, std::string_view>, std::string>
split_v3_frontmatter_yaml_and_body(std::string_view document);

std::expected<ExportV3Frontmatter, std::string>
parse_export_v3_frontmatter_yaml(std::string_view yaml);

// The same reading, with a long front matter read in pieces of about `piece_bytes` on up to
// `threads` threads: the block document is cut only where a top-level key or an item of a
// top-level list opens a line, and whatever does not read in pieces (a piece, or the record
// made of them) is read again whole, so that results and errors are those of the whole reading.
std::expected<ExportV3Frontmatter, std::string>
parse_export_v3_frontmatter_yaml_side_by_side(std::string_view yaml, unsigned threads,
                                              std::size_t piece_bytes = 64 * 1024);

} // namespace vellumark::export_