#pragma once
// HTML to Markdown: the body walk shared by HTML files, EPUB chapters and fetched web pages, and
// the HTML file converter. Every walk over the tree is iterative, so a document nested far deeper
// than the stack converts like any other.

#include "convert/types.hpp"

#include <gumbo.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

// One parsed HTML document (HTML5 rules: html, head and body always exist).
class HtmlDocument {
public:
  static HtmlDocument parse(std::string_view html);

  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  ~HtmlDocument();

  const GumboNode& root() const;

private:
  HtmlDocument() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string extract_markdown_body_from_document(const HtmlDocument& document);
std::string extract_markdown_body_from_html(std::string_view html);

void walk_container(const GumboNode& element, std::vector<std::string>& blocks);
std::string inline_markdown_from_element(const GumboNode& element);
std::vector<std::string> render_table(const GumboNode& table);
// Collapses runs of space, tab, line feed and carriage return to one space and trims them.
std::string normalize_whitespace(std::string_view text);
bool is_removed_tag(std::string_view name);

// The lower-case local name of an element ("" for other nodes).
std::string element_name(const GumboNode& node);
// The first element of that name below `from` in document order, `from` included.
const GumboNode* first_element_named(const GumboNode& from, std::string_view name);
// The text below `node` as a reader sees it: inline elements add no space, other elements stand
// apart by one, images give their alt text.
std::string descendant_text(const GumboNode& node);

struct HtmlConvertError {
  std::string message;
  const std::string& display() const { return message; }
};

inline constexpr std::string_view kEmptyStaticBodyMessage =
    "This HTML file appears to rely on JavaScript to render content.\n"
    "Static extraction produced no readable body content.\n"
    "If this page exists online, try converting the deployed URL instead.";

std::expected<ConvertFileResult, HtmlConvertError>
convert_html_file_to_result(const std::filesystem::path& path, const ConvertArgs& args);

} // namespace vellumark::convert