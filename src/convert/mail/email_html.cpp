/*
 * Walks a parsed mail body and writes Markdown as a list of blocks. The block walk picks a
 * treatment from each child's tag name and passes inline content to the inline walk, which returns
 * a single normalised line; quotes, lists and containers enter the block walk again. Each level of
 * recursion hands on a larger depth, and past the limit both walks fall back to plain text
 * gathered with an explicit stack. Blocks may carry their own line breaks, which matter or vanish
 * depending on how the blocks are joined.
 */
#include "convert/mail/email_html.hpp"

#include "convert/mail/email_text.hpp"

#include "utils/text.hpp"

#include <array>
#include <optional>

namespace vellumark::convert {

namespace {

// Mail bodies can nest far deeper than any layout needs; below this depth a subtree is taken
// as plain text so a hostile body cannot exhaust the stack.
constexpr int kMaxWalkDepth = 512;

// Gumbo keeps template nodes in the same v.element member as ordinary elements, so both may be
// read through it after this check.
bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// These three node types store their characters in v.text. Comment nodes use that member too but
// are left out here, so comments never reach the output.
bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

std::string name_of(const GumboNode* node) {
  return element_name(*node);
}

// Null means the node type cannot have children (text, comments), which is different from an
// element whose list is empty.
const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT)
    return &node->v.document.children;
  if (is_element(node))
    return &node->v.element.children;
  return nullptr;
}

template <typename F> void for_each_child(const GumboNode* node, F&& f) {
  const GumboVector* kids = children_of(node);
  if (kids == nullptr)
    return;
  for (unsigned i = 0; i < kids->length; ++i)
    f(static_cast<const GumboNode*>(kids->data[i]));
}

// Visits every node below `node` (not `node` itself) in document order, without recursion.
template <typename F> void for_each_descendant(const GumboNode* node, F&& f) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{node, 0}};
  while (!stack.empty()) {
    auto& [current, index] = stack.back();
    const GumboVector* kids = children_of(current);
    if (kids == nullptr || index >= kids->length) {
      stack.pop_back();
      continue;
    }
    // The index must advance before the emplace_back below: growing the stack can reallocate it
    // and leave the references current and index dangling. The child pointer is a copy, so it
    // stays usable.
    const auto* child = static_cast<const GumboNode*>(kids->data[index++]);
    f(child);
    stack.emplace_back(child, 0);
  }
}

// Tells a missing attribute (nullopt) from one present with an empty value. The view borrows the
// tree's memory and must not outlive the parsed document.
std::optional<std::string_view> attribute(const GumboNode* node, const char* name) {
  if (!is_element(node))
    return std::nullopt;
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  if (a == nullptr)
    return std::nullopt;
  return std::string_view(a->value);
}

std::string_view trimmed_attribute(const GumboNode* node, const char* name) {
  return utils::trim(attribute(node, name).value_or(""));
}

// Puts a space between text nodes so words from neighbouring elements do not run together: cells
// holding "a" and "b" give "a b".
std::string joined_text_nodes(const GumboNode* node) {
  std::string out;
  bool first = true;
  for_each_descendant(node, [&](const GumboNode* n) {
    if (!is_text(n))
      return;
    if (!first)
      out += ' ';
    out += n->v.text.text;
    first = false;
  });
  return out;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name)
      return true;
  }
  return false;
}

// Matches by substring on the lower-cased class attribute, so extra classes and longer names count
// as well: "x gmail_quote_container" is a quote.
bool has_quote_marker(const GumboNode* div) {
  const std::string cls = utils::ascii_lower(attribute(div, "class").value_or(""));
  for (std::string_view marker : {"gmail_quote", "gmail_attr", "yahoo_quoted", "moz-cite-prefix"}) {
    if (cls.find(marker) != std::string::npos)
      return true;
  }
  return false;
}

bool is_block_child_name(std::string_view name) {
  return is_one_of(name,
                   {"p", "ul", "ol", "h1", "h2", "h3", "hr", "div", "pre", "nav", "form", "table",
                    "aside", "header", "footer", "section", "article", "blockquote"});
}

// Expects an already trimmed href. In-page anchors and script targets are refused, and the callers
// then keep only the label; relative targets and other schemes pass.
bool link_target_usable(std::string_view href) {
  return !href.empty() && href.front() != '#' &&
         !utils::ascii_lower(href).starts_with("javascript:");
}

// Needs both alt text and a source; an image lacking either leaves no trace in the output.
std::optional<std::string> image_markdown(const GumboNode* img) {
  const auto alt = trimmed_attribute(img, "alt");
  const auto src = trimmed_attribute(img, "src");
  if (alt.empty() || src.empty())
    return std::nullopt;
  // The parser has already decoded character references in text and attributes.
  return "![" + std::string(alt) + "](" + std::string(src) + ")";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out += sep;
    out += parts[i];
  }
  return out;
}

// The text of a subtree too deep to walk.
std::string flattened_text(const GumboNode* node) {
  return email_normalize_inline_ws(joined_text_nodes(node));
}

// Declared ahead because the walks call one another. flatten_table is defined in the second
// unnamed namespace below, which is the same namespace within this source file.
std::string inline_walk(const GumboNode* element, bool allow_links, int depth);
void block_walk(const GumboNode* element, int depth, std::vector<std::string>& out);
std::vector<std::string> flatten_table(const GumboNode* table, int depth);

std::string link_text_only(const GumboNode* a) {
  return email_normalize_inline_ws(joined_text_nodes(a));
}

// Handles a link that is itself the starting element of an inline walk; links met among an
// element's children are formatted in inline_walk's own loop. Children are walked with links
// disallowed, since Markdown links cannot nest.
std::string inline_link(const GumboNode* a, int depth) {
  std::string raw;
  for_each_child(a, [&](const GumboNode* child) {
    if (is_text(child)) {
      raw += child->v.text.text;
      raw += ' ';
    } else if (is_element(child) && !is_email_stripped_subtree_tag(name_of(child))) {
      raw += inline_walk(child, false, depth + 1);
      raw += ' ';
    }
  });
  const std::string label = email_normalize_inline_ws(raw);
  const std::string href(trimmed_attribute(a, "href"));
  if (link_target_usable(href)) {
    return email_normalize_inline_ws(format_email_markdown_link(label, href) + " ");
  }
  if (label.empty())
    return {};
  return email_normalize_inline_ws(label + " ");
}

// Returns the element's content as one line without outer spaces. With allow_links false, anchors
// at any level shrink to their text, which is how a link's label is built.
std::string inline_walk(const GumboNode* element, bool allow_links, int depth) {
  if (depth > kMaxWalkDepth)
    return flattened_text(element);
  const std::string name = name_of(element);
  if (name == "a" && allow_links)
    return inline_link(element, depth);
  if (name == "a") {
    const std::string t = link_text_only(element);
    if (t.empty())
      return {};
    return email_normalize_inline_ws(t + " ");
  }
  std::string raw;
  for_each_child(element, [&](const GumboNode* child) {
    if (is_text(child)) {
      raw += child->v.text.text;
      raw += ' ';
      return;
    }
    if (!is_element(child))
      return;
    const std::string child_name = name_of(child);
    if (is_email_stripped_subtree_tag(child_name))
      return;
    if (child_name == "a") {
      if (!allow_links) {
        const std::string t = link_text_only(child);
        if (!t.empty())
          raw += t + " ";
        return;
      }
      // The label is walked with links off, so an anchor inside it adds text only. An unusable
      // target with an empty label adds nothing.
      const std::string label = email_normalize_inline_ws(inline_walk(child, false, depth + 1));
      const std::string href(trimmed_attribute(child, "href"));
      if (link_target_usable(href)) {
        raw += format_email_markdown_link(label, href) + " ";
      } else if (!label.empty()) {
        raw += label + " ";
      }
    } else if (child_name == "b" || child_name == "strong" || child_name == "i" ||
               child_name == "em") {
      const std::string inner = inline_walk(child, allow_links, depth + 1);
      // Markdown emphasis needs its markers to touch the text, so the spaces inside are trimmed
      // first: a bold " hi " becomes "**hi**". Blank content is skipped, otherwise bare markers
      // would remain.
      const auto t = utils::trim(inner);
      if (t.empty())
        return;
      const std::string_view mark = (child_name == "b" || child_name == "strong") ? "**" : "_";
      raw += std::string(mark) + std::string(t) + std::string(mark) + " ";
    } else if (child_name == "br") {
      // This break separates words but does not survive as a line: the final normalisation turns
      // it into a space, so "a<br>b" gives "a b".
      raw += '\n';
    } else if (child_name == "img") {
      if (auto md = image_markdown(child))
        raw += *md + " ";
    } else {
      raw += inline_walk(child, allow_links, depth + 1) + " ";
    }
  });
  return email_normalize_inline_ws(raw);
}

// Renders the content to complete Markdown first and prefixes it afterwards, so a quote within a
// quote gains one more "> " at each level.
void push_quote(const GumboNode* element, int depth, std::vector<std::string>& out) {
  std::vector<std::string> inner_blocks;
  block_walk(element, depth + 1, inner_blocks);
  const std::string inner = join_email_blocks(inner_blocks);
  if (!utils::trim(inner).empty())
    out.push_back(prefix_blockquote_lines(inner));
}

void push_inline(const GumboNode* element, int depth, std::vector<std::string>& out) {
  std::string s = inline_walk(element, true, depth + 1);
  if (!utils::trim(s).empty())
    out.push_back(std::move(s));
}

// Every non-empty item becomes a separate entry in out. The counter moves only when an item is
// written, so an empty li leaves no gap in the numbers; a start attribute is not consulted.
void push_list(const GumboNode* list, bool ordered, int depth, std::vector<std::string>& out) {
  int counter = 1;
  for_each_child(list, [&](const GumboNode* child) {
    if (!is_element(child) || name_of(child) != "li")
      return;
    std::vector<std::string> blocks;
    block_walk(child, depth + 2, blocks);
    // Nested list items arrive here as ready-made lines: an item "a" holding a bullet "b" gives "-
    // a", then "- b" on the next line without indentation. The line break that a paragraph block
    // carries at its end leaves a blank line between two paragraphs of one item.
    const std::string item = blocks.empty() ? std::string() : join(blocks, "\n");
    const auto t = utils::trim(item);
    if (t.empty())
      return;
    if (ordered) {
      out.push_back(std::to_string(counter++) + ". " + std::string(t));
    } else {
      out.push_back("- " + std::string(t));
    }
  });
}

// Appends blocks for the element's children, never for the element's own tag, so callers add any
// marker or prefix themselves. Because it looks only at children, the starting node may also be
// the document node.
void block_walk(const GumboNode* element, int depth, std::vector<std::string>& out) {
  if (depth > kMaxWalkDepth) {
    std::string t = flattened_text(element);
    if (!t.empty())
      out.push_back(std::move(t));
    return;
  }
  for_each_child(element, [&](const GumboNode* child) {
    if (is_text(child)) {
      const auto t = utils::trim(child->v.text.text);
      if (t.empty())
        return;
      out.emplace_back(t);
      return;
    }
    if (!is_element(child))
      return;
    const std::string name = name_of(child);
    // Each inline child seen at this level becomes a block of its own, as does each text node
    // above; only content inside one inline element, paragraph or plain div is kept together on a
    // line.
    if (is_one_of(name, {"a", "b", "i", "em", "span", "font", "label", "center", "strong"})) {
      push_inline(child, depth, out);
    } else if (is_email_stripped_subtree_tag(name)) {
      return;
    } else if (name == "p") {
      const std::string s = inline_walk(child, true, depth + 1);
      if (!utils::trim(s).empty())
        out.push_back(std::string(utils::trim_end(s)) + "\n");
    } else if (name == "h1" || name == "h2" || name == "h3") {
      const std::string s = inline_walk(child, true, depth + 1);
      const auto t = utils::trim(s);
      if (t.empty())
        return;
      // The digit in the tag name gives the number of hashes: 'h2' yields 2, hence "## ". Names
      // other than h1 to h3 must not reach this line; h4 to h6 fall through to the last branch and
      // come out without hashes.
      const std::string hashes(static_cast<std::size_t>(name[1] - '0'), '#');
      out.push_back("\n" + hashes + " " + std::string(t) + "\n");
    } else if (name == "ul" || name == "ol") {
      push_list(child, name == "ol", depth, out);
    } else if (name == "br") {
      // join_email_blocks discards this blank block, but the plain join used for list items keeps
      // it as line breaks.
      out.emplace_back("\n");
    } else if (name == "img") {
      if (auto md = image_markdown(child))
        out.push_back(std::move(*md));
    } else if (name == "table") {
      const auto rows = flatten_table(child, depth + 1);
      if (!rows.empty())
        out.push_back(join(rows, table_is_presentation(child) ? " " : "\n"));
    } else if (name == "blockquote") {
      push_quote(child, depth, out);
    } else if (name == "div") {
      // The quote test has to come before the container test, since a quoting div usually holds
      // block children and would otherwise be walked as ordinary content.
      if (has_quote_marker(child)) {
        push_quote(child, depth, out);
        return;
      }
      // Only direct children decide. A div with a block child is walked block by block; one with
      // just text and inline elements becomes a single line, so its br elements turn into spaces.
      bool container = false;
      for_each_child(child, [&](const GumboNode* grandchild) {
        if (!is_element(grandchild))
          return;
        const std::string g = name_of(grandchild);
        if (!is_email_stripped_subtree_tag(g) && is_block_child_name(g))
          container = true;
      });
      if (container) {
        block_walk(child, depth + 1, out);
      } else {
        push_inline(child, depth, out);
      }
    } else {
      // Unlisted elements such as html, body, section or h4 are transparent: their children are
      // handled as if they stood here.
      block_walk(child, depth + 1, out);
    }
  });
}

} // namespace

// Elements with these names are dropped together with everything below them, so title text and
// style rules stay out of the Markdown.
bool is_email_stripped_subtree_tag(std::string_view name) {
  return is_one_of(name, {"head", "meta", "link", "base", "style", "title", "script", "noscript"});
}

std::vector<std::string> email_blocks_from_children(const GumboNode* element) {
  std::vector<std::string> out;
  block_walk(element, 0, out);
  return out;
}

// Joins with single line breaks and keeps the blocks' own breaks; no bullet or number is added.
std::string blocks_from_li(const GumboNode* li) {
  const auto blocks = email_blocks_from_children(li);
  return join(blocks, "\n");
}

std::string join_email_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    // Only the end is trimmed. The line break a heading block starts with survives, so a heading
    // after other text gets two blank lines before it rather than one.
    const auto b = utils::trim_end(block);
    if (utils::trim(b).empty())
      continue;
    if (!out.empty())
      out += "\n\n";
    out += b;
  }
  return out;
}

// Empty lines get a bare ">" so that the quote is not split in two: "a", "", "b" becomes "> a",
// ">", "> b".
std::string prefix_blockquote_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : text_lines(text)) {
    if (!first)
      out += '\n';
    first = false;
    if (line.empty()) {
      out += '>';
    } else {
      out += "> ";
      out += line;
    }
  }
  return out;
}

std::string inline_email_from_element_inner(const GumboNode* element, bool allow_links) {
  return inline_walk(element, allow_links, 0);
}

// An empty target returns the plain label. A label that is empty, equal to the target or generic
// is replaced by the target: "Click here" with "/doc" gives "[/doc](/doc)".
std::string format_email_markdown_link(std::string_view label, std::string_view href) {
  const auto h = utils::trim(href);
  const auto l = utils::trim(label);
  if (h.empty())
    return std::string(l);
  const std::string lower = utils::ascii_lower(l);
  const bool generic = is_one_of(lower, {"click here", "read more", "here", "link", "this"});
  if (l.empty() || lower == utils::ascii_lower(h) || generic) {
    return "[" + std::string(h) + "](" + std::string(h) + ")";
  }
  std::string escaped;
  // Square brackets would end or nest the label, so "note [1]" is written as "note \[1\]".
  for (char c : l) {
    if (c == '[' || c == ']')
      escaped += '\\';
    escaped += c;
  }
  return "[" + escaped + "](" + std::string(h) + ")";
}

std::vector<std::string> flatten_table_to_plain_lines(const GumboNode* table) {
  return flatten_table(table, 0);
}

namespace {

// The table's own rows, directly or in its row groups, and their own cells: a table inside a cell
// is part of that cell's text, read once with it, so deep nesting costs one walk of the tree.
std::vector<std::string> flatten_table(const GumboNode* table, int depth) {
  const bool presentation = table_is_presentation(table);
  std::vector<std::string> lines;
  auto add_row = [&](const GumboNode* row) {
    std::vector<std::string> cells;
    for_each_child(row, [&](const GumboNode* cell) {
      if (!is_element(cell))
        return;
      const std::string name = name_of(cell);
      if (name != "td" && name != "th")
        return;
      // Cells go through the inline walk, so a table nested in a cell ends up as words on this
      // row's line. Empty cells are left out: "a", "", "b" gives "a | b", and positions in a row
      // need not match the columns.
      std::string text = email_normalize_inline_ws(inline_walk(cell, true, depth + 1));
      if (!text.empty())
        cells.push_back(std::move(text));
    });
    if (!cells.empty())
      lines.push_back(join(cells, presentation ? " " : " | "));
  };
  // Only rows are collected, either direct or one level down in a row group; a caption or colgroup
  // adds nothing.
  for_each_child(table, [&](const GumboNode* child) {
    if (!is_element(child))
      return;
    const std::string name = name_of(child);
    if (name == "tr") {
      add_row(child);
    } else if (name == "thead" || name == "tbody" || name == "tfoot") {
      for_each_child(child, [&](const GumboNode* row) {
        if (is_element(row) && name_of(row) == "tr")
          add_row(row);
      });
    }
  });
  return lines;
}

} // namespace

// A missing role, or any value other than "presentation" after trimming and lower-casing, counts
// as a data table, whose rows keep their own lines and " | " separators.
bool table_is_presentation(const GumboNode* element) {
  if (name_of(element) != "table")
    return false;
  const auto role = attribute(element, "role");
  return role && utils::ascii_lower(utils::trim(*role)) == "presentation";
}

} // namespace vellumark::convert
