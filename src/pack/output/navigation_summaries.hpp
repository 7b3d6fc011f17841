#pragma once
// The one-line summaries, document types and metrics of navigation entries, and the removal of
// the "File Structure" block that per-item documents may open with (the navigation file carries
// the tree once for the whole pack).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vellumark::pack {

inline constexpr std::size_t kNavSummaryMaxBytes = 200;

// hint · type · source · ~N chars · M lines, at most 200 bytes, cut on character boundaries.
std::string nav_summary_v1(std::string_view body, std::string_view doc_type, std::string_view name,
                           std::string_view source);
// The first meaningful line of the body without its Markdown; else "{type} · {name}".
std::string nav_body_hint_v1(std::string_view body, std::string_view doc_type,
                             std::string_view name);
// (characters that are not white space, lines that are not blank).
std::pair<std::uint64_t, std::uint64_t> nav_embed_metrics_v1(std::string_view text);
// One of "pdf", "web", "book", "email", "markdown", "document".
std::string normalize_nav_doc_type(std::string_view doc_type);
std::string strip_markdown_for_summary(std::string_view line);
// The text after its leading "File Structure" sections: a view of `text`.
std::string_view strip_nav_index_file_structure_block(std::string_view text);

} // namespace vellumark::pack