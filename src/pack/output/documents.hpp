#pragma once
// Recognising what the pack build wrote before and taking it apart again: pack documents met in
// a selection, the consent block, generated-document header, notice and converter front matter
// of per-item documents, the source modification time kept in a consent block, and the labels
// and types under which an item appears in combined documents.

#include "store/settings.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::pack {

// A Markdown file (by extension) whose text is one of the program's own documents.
bool is_vellumark_generated_markdown(const std::filesystem::path& path);
// Whether the name's extension is "md" or "markdown", in any case: the files that test looks into.
bool is_markdown_file_name(const std::filesystem::path& path);
// The same test on text already read.
bool is_vellumark_generated_markdown_text(std::string_view text);

// (consent block up to and including its closing "---\n", rest without leading line feeds), or
// no block and the text unchanged.
std::pair<std::optional<std::string>, std::string>
strip_leading_consent_block(std::string_view text);
// Removes the generated-document header; a leading consent block stays in front.
std::string strip_vellumark_markdown_header(std::string_view text);
// Removes a leading front matter (after any line feeds) that contains `marker`.
std::string strip_leading_yaml_block_if_contains(std::string_view text, std::string_view marker);
// Removes the settings' notice from the end of the text, when it is there and not blank.
std::string strip_trailing_notice(std::string_view text, const store::ConsentSettings& settings);
// The `source_modified` value of a leading front matter.
std::optional<std::string> parse_source_modified_from_frontmatter(std::string_view text);
// Offset of the front matter's closing line, when the text opens with front matter.
std::optional<std::size_t> front_matter_closing(std::string_view text);

// The body of a per-item document as it goes into a combined document: header, notice, consent
// block and converter front matter removed, in that order. `strip_file_structure` is the
// navigation's remover of leading "File Structure" sections. The block and the body are views
// of `text`.
struct StrippedItem {
  std::optional<std::string_view> consent_block;
  std::string_view body;
};
StrippedItem
strip_item_document(std::string_view text, const store::ConsentSettings& settings,
                    std::string_view (*strip_file_structure)(std::string_view) = nullptr);

// One of "Gmail", "Outlook", "Email attachment", "Web", "Book", "OneDrive", "Google Drive",
// "OneNote", "Local".
std::string combine_infer_source(std::string_view uri);
// One of "email", "document", "web", "book", "pdf", "markdown", "text", "spreadsheet".
std::string combine_infer_doc_type(std::string_view uri);

std::string get_display_label_for_any(const std::map<std::string, std::string>& labels,
                                      std::string_view uri,
                                      const std::vector<std::filesystem::path>& anchors);

} // namespace vellumark::pack