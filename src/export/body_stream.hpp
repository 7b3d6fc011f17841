#pragma once
// The combined body as the export reads it, never whole in memory: the combined documents are
// read in order, joined and freed of their corpus markers on the way into an unnamed spool, and
// looked at one window at a time, each window starting at a document's declaration. What the
// export needs of the whole body (whether it is indexed, the counts of each embedded document,
// its parts) is gathered in that one pass; the parts are read back from the spool one by one.

#include "export/document.hpp"
#include "export/structural_appendix.hpp"
#include "pack/output/batching.hpp"
#include "pack/output/navigation.hpp"
#include "pack/staging/body_spool.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::export_ {

struct ExportBodyOptions {
  // Count the embedded documents for the index (the shape of an export needs only its parts).
  bool read_units = true;
  bool include_summaries = false;
  // Windows are cut at the first declaration past this many bytes.
  std::size_t window_bytes = pack::kSpoolWindowBytes;
};

struct ExportBody {
  pack::BodySpool spool;
  pack::SpooledBody parts{};
  std::uint64_t size = 0;
  bool ctx_indexed = false;        // the body holds "[id: ctx_"
  bool has_image_only_pdf = false; // the body holds the image-only PDF notice
  std::vector<EmbeddedUnitReading> units{};

  std::expected<std::string, std::string> part_text(std::size_t i) const;
  // Appends the text of part `i` to `out`.
  std::expected<void, std::string> append_part(std::size_t i, std::string& out) const;
  // The fallback sections of the appendix, as structural_fallback_from_combined_body gives them
  // for the whole body.
  std::expected<std::vector<StructuralSectionInput>, std::string>
  structural_fallback(const std::optional<pack::ContextPackNavigationV1>& navigation) const;

  // Where the fallback's region may begin: the first "\n---\n\n## Content\n\n" and the first
  // "## Content\n\n", as offsets past them.
  std::optional<std::uint64_t> after_front_matter{};
  std::optional<std::uint64_t> after_content_heading{};
  // Body offsets where the windows were cut.
  std::vector<std::uint64_t> cuts{};
};

// Takes the corpus markers out of text[from, end) in place, each found in the text as it was, so
// a marker made by joining the text around a removed one stays. Gives where the search goes on
// once more text is appended: a marker may begin in the last bytes.
std::size_t remove_corpus_markers_from(std::string& text, std::size_t from);

// The body of `documents` (each followed by a blank line, a missing final line feed added,
// without corpus markers), spooled in `spool_folder`. A document that cannot be read, or is not
// UTF-8, fails as build_combined_body_from_md_paths fails.
std::expected<ExportBody, std::string>
read_export_body(const std::vector<std::filesystem::path>& documents,
                 const std::filesystem::path& spool_folder, const ExportBodyOptions& options);

} // namespace vellumark::export_