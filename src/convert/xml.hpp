#pragma once
// XML, RSS, Atom and sitemaps as Markdown outlines, and the small pull reader that the XML and
// EPUB converters share. The reader is lexical and lenient on purpose (malformed attributes are
// skipped, text with an unknown entity is kept as written, the document's structure is judged by
// its caller); it never loads a DTD or expands a declared entity, so nothing outside the document
// can be reached through it.

#include "convert/types.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::core {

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

// One element of a parsed document. Released without recursion, so any depth is safe.
struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::string> text;
  std::vector<XmlNode> children;

  XmlNode() = default;
  XmlNode(XmlNode&&) noexcept = default;
  XmlNode& operator=(XmlNode&&) noexcept = default;
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;
  ~XmlNode();
};

std::expected<XmlNode, std::string> parse_xml_tree(std::string_view bytes);
void render_node(const XmlNode& node, std::size_t depth, std::vector<std::string>& lines);
std::vector<std::string> render_sitemap_markdown(const XmlNode& root);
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

} // namespace vellumark::core
