#pragma once
// XML, RSS, Atom and sitemaps as Markdown outlines, and the small pull reader that the XML and
// EPUB converters share. The reader is lexical and lenient on purpose (malformed attributes are
// skipped, text with an unknown entity is kept as written, the document's structure is judged by
// its caller); it never loads a DTD or expands a declared entity, so nothing outside the document
// can be reached through it.

#include "convert/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

struct XmlEvent {
  enum class Kind { Start, Empty, End, Text, CData, Comment, Decl, PI, DocType, Eof };
  Kind kind = Kind::Eof;
  std::string_view name;       // Start, Empty, End: the qualified name as written
  std::string_view content;    // Text, CData, Comment: as written
  std::string_view attributes; // Start, Empty: the raw attribute area
};

// Pull events over a byte buffer, which must outlive the reader. A closing tag must repeat the
// name of the element it closes; one with no open element is passed on for the caller to judge.
class XmlPullReader {
public:
  explicit XmlPullReader(std::string_view bytes) : in_(bytes) {}
  std::expected<XmlEvent, std::string> next();

private:
  std::expected<XmlEvent, std::string> markup();
  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

struct XmlRawAttribute {
  std::string_view name;
  std::string_view value; // as written, between the quotes
};
// The well-formed `name="value"` pairs of an attribute area, in order; malformed ones are skipped.
std::vector<XmlRawAttribute> xml_attributes(std::string_view area);

// The five predefined entities and character references; nothing for any other reference or a
// stray '&'.
std::optional<std::string> xml_unescape(std::string_view raw);
// Valid UTF-8, unescaped; nothing when either fails.
std::optional<std::string> xml_decode_value(std::string_view raw);

// A parsed document: its elements in document order, each with its depth below the root, so that
// reading the list in order walks the tree from the root down, every parent before its children
// and children in order. Names, attribute values and texts lie back to back in one buffer, so a
// document of many small elements costs a few words per element, not lists of its own for each.
struct XmlTree {
  struct Span {
    std::size_t offset = 0;
    std::uint32_t size = 0;
  };
  // Four words: sizes and counts fit 32 bits, as the document is at most 1 GiB.
  struct Element {
    std::size_t name_offset = 0; // the qualified name as written
    // Its own text and CDATA segments (between its children), each normalised by
    // `normalize_text` and never empty, joined with single spaces.
    std::size_t text_offset = 0;
    std::uint32_t name_size = 0;
    std::uint32_t text_size = 0;
    std::uint32_t depth = 0; // 0 for the root
    // Its attributes, in document order, are the next `attribute_count` of `attributes` after
    // those of the elements before it.
    std::uint32_t attribute_count = 0;

    Span name() const { return {name_offset, name_size}; }
    Span text() const { return {text_offset, text_size}; }
  };
  struct Attribute {
    Span name;  // the qualified name as written, namespace declarations included
    Span value; // decoded and unescaped, or empty when that fails
  };
  std::string strings;
  // Blocks, not one array: a long list grows without being copied to twice its room.
  std::deque<Element> elements; // the root first; never empty once parsed
  std::deque<Attribute> attributes;

  std::string_view view(Span s) const { return std::string_view(strings).substr(s.offset, s.size); }
};

// Nesting depth is unbounded: nothing here recurses.
std::expected<XmlTree, std::string> parse_xml_tree(std::string_view bytes);
// The tree as Markdown lines joined with "\n", untrimmed: the sitemap layout when the root's
// local name is "urlset", otherwise a heading per element (level capped at six), a line per
// attribute sorted by name, a line of its text, and a blank line before every child.
std::string render_xml_markdown(const XmlTree& tree);
// Splits at Unicode white space and joins the pieces with single spaces.
std::string normalize_text(std::string_view text);

struct XmlConvertError {
  std::string message;
  const std::string& display() const { return message; }
};

ConvertFileResult failed_xml_result(const std::filesystem::path& path, std::string_view message,
                                    const ConvertArgs& args);

std::expected<ConvertFileResult, XmlConvertError>
convert_xml_file_to_result(const std::filesystem::path& path, const ConvertArgs& args);

} // namespace vellumark::convert