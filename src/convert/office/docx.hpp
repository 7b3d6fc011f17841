#pragma once
// Word documents (.docx): the body's paragraphs and tables as Markdown, with headings and lists
// from paragraph styles, tracked insertions and deletions (deletions credited in footnotes),
// struck-through and underlined runs, comments written inline, and the document's footnotes and
// endnotes as a notes section at the end.

#include "convert/types.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::convert {

struct CommentInfo {
  std::string author;
  std::string text;
};

// Comment id -> comment; a later comment with an equal id replaces the earlier one.
using CommentMap = std::map<std::string, CommentInfo, std::less<>>;

struct DocxExtractState {
  std::vector<std::pair<std::string, std::string>> footnotes; // (id, text), one per author
  std::map<std::string, std::string, std::less<>> footnote_id_by_author;
  std::set<std::string, std::less<>> used_footnote_ids;
  std::set<std::string, std::less<>> emitted_comment_ids;
  bool has_tracked_changes = false;
};

// A paragraph style's definition, as far as headings and lists need it.
struct StyleInfo {
  std::string name;     // Word keeps its built-in styles' names in English in every language
  std::string based_on; // the style it inherits from, or empty
  // Whether the style numbers its paragraphs as a list; unset: as the style it inherits from.
  std::optional<bool> numbered;
};

// Style id -> definition, for paragraph styles.
using StyleMap = std::map<std::string, StyleInfo, std::less<>>;

// The parts beside the document part that the walk reads; any of them may be missing (empty).
struct DocxSideParts {
  StyleMap styles;
  std::string footnotes_xml;
  std::string endnotes_xml;
};

struct DocxBlocks {
  std::vector<std::string> blocks;
  DocxExtractState state;
  // (label, text) of the footnotes and then the endnotes, each in order of first reference.
  std::vector<std::pair<std::string, std::string>> notes;
};

ConvertFileResult convert_docx_file_to_result(const std::filesystem::path& path,
                                              const ConvertArgs& args);

// The comments part; a part that does not parse gives an empty map.
CommentMap parse_comments(std::string_view comments_xml);

// The styles part; a part that does not parse gives an empty map.
StyleMap parse_styles(std::string_view styles_xml);

// The document part as Markdown blocks. Fails (the error text is only for diagnostics) when the
// text is not well-formed XML or declares a document type, has no body, or gives no block.
// Footnote and endnote references become marks in the text, and their notes' texts come back in
// `notes`; a notes part that does not parse leaves its references unmarked.
std::expected<DocxBlocks, std::string> parse_document_blocks_tree(std::string_view document_xml,
                                                                  const CommentMap& comments,
                                                                  const DocxSideParts& side = {});

// The same over a document part read piece by piece: `read` fills up to `size` bytes of its
// buffer and returns how many (0 at the end, -1 on an error). One body block at a time is held as
// a tree, so memory follows the largest block and the output, not the part.
using DocxPartReader = std::function<int(char* buffer, int size)>;
std::expected<DocxBlocks, std::string> parse_document_blocks_stream(const DocxPartReader& read,
                                                                    const CommentMap& comments,
                                                                    const DocxSideParts& side = {});

// Consecutive list blocks become one list; returns the body before the title heading.
std::string compact_list_blocks(const std::vector<std::string>& blocks);

} // namespace vellumark::convert