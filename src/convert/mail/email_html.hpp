#pragma once
// The walk that turns a parsed mail body into Markdown: a block walk (paragraphs, headings,
// list items, quotes, tables, images, runs of inline text) and an inline walk (one line with
// bold and italic markers, links and images). Quoted replies of common mail clients become
// Markdown quotes; layout tables are flattened to plain text. Documents are parsed with the
// HtmlDocument of the HTML converter.

#include "convert/web/html.hpp"

#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

bool is_email_stripped_subtree_tag(std::string_view name);

std::vector<std::string> email_blocks_from_children(const GumboNode* element);
std::string blocks_from_li(const GumboNode* li);
std::string join_email_blocks(const std::vector<std::string>& blocks);
std::string prefix_blockquote_lines(std::string_view text);
std::string inline_email_from_element_inner(const GumboNode* element, bool allow_links);
std::string format_email_markdown_link(std::string_view label, std::string_view href);
std::vector<std::string> flatten_table_to_plain_lines(const GumboNode* table);
bool table_is_presentation(const GumboNode* element);

} // namespace vellumark::convert