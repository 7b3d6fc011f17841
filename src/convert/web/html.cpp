#include "convert/web/html.hpp"

#include "convert/parsing.hpp"
#include "convert/web/charset.hpp"
#include "convert/web/html_nesting.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vellumark::convert {

namespace {

// gumbo frees its tree recursively, which a deeply nested document turns into a stack overflow.
// Every allocation of one parse is therefore kept on a list and released in one loop instead.
struct AllocationHeader {
  AllocationHeader* prev;
  AllocationHeader* next;
};
static_assert(sizeof(AllocationHeader) % alignof(std::max_align_t) == 0);

struct AllocationList {
  AllocationHeader* head = nullptr;

  ~AllocationList() {
    while (head != nullptr) {
      AllocationHeader* next = head->next;
      std::free(head);
      head = next;
    }
  }
};

void* list_allocate(void* userdata, size_t size) {
  auto* list = static_cast<AllocationList*>(userdata);
  void* raw = std::malloc(sizeof(AllocationHeader) + size);
  // gumbo has no way to report a failed allocation, and nothing may unwind through it.
  if (raw == nullptr)
    std::abort();
  auto* h = static_cast<AllocationHeader*>(raw);
  h->prev = nullptr;
  h->next = list->head;
  if (list->head != nullptr)
    list->head->prev = h;
  list->head = h;
  return h + 1;
}

void list_deallocate(void* userdata, void* ptr) {
  if (ptr == nullptr)
    return;
  auto* list = static_cast<AllocationList*>(userdata);
  auto* h = static_cast<AllocationHeader*>(ptr) - 1;
  if (h->prev != nullptr)
    h->prev->next = h->next;
  else
    list->head = h->next;
  if (h->next != nullptr)
    h->next->prev = h->prev;
  std::free(h);
}

bool is_element(const GumboNode& n) {
  return n.type == GUMBO_NODE_ELEMENT || n.type == GUMBO_NODE_TEMPLATE;
}
bool is_text(const GumboNode& n) {
  return n.type == GUMBO_NODE_TEXT || n.type == GUMBO_NODE_WHITESPACE || n.type == GUMBO_NODE_CDATA;
}
const GumboVector* children_of(const GumboNode& n) {
  if (n.type == GUMBO_NODE_DOCUMENT)
    return &n.v.document.children;
  if (is_element(n))
    return &n.v.element.children;
  return nullptr;
}
std::size_t child_count(const GumboNode& n) {
  const GumboVector* v = children_of(n);
  return v == nullptr ? 0 : v->length;
}
const GumboNode& child_at(const GumboNode& n, std::size_t i) {
  return *static_cast<const GumboNode*>(children_of(n)->data[i]);
}
GumboTag tag_of(const GumboNode& n) {
  return is_element(n) ? n.v.element.tag : GUMBO_TAG_LAST;
}

bool removed(GumboTag t) {
  switch (t) {
  case GUMBO_TAG_SVG:
  case GUMBO_TAG_META:
  case GUMBO_TAG_STYLE:
  case GUMBO_TAG_SCRIPT:
  case GUMBO_TAG_CANVAS:
  case GUMBO_TAG_IFRAME:
  case GUMBO_TAG_NOSCRIPT:
    return true;
  default:
    return false;
  }
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Pre-order visit of the nodes below `root` (root excluded). `visit` returns false to skip the
// subtree of the node it was given.
template <class Visit> void for_each_descendant(const GumboNode& root, Visit&& visit) {
  struct Frame {
    const GumboNode* node;
    std::size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= child_count(*top.node)) {
      stack.pop_back();
      continue;
    }
    const GumboNode& child = child_at(*top.node, top.next++);
    if (visit(child) && child_count(child) > 0)
      stack.push_back({&child, 0});
  }
}

// A `javascript:` address runs code instead of leading anywhere. Browsers drop tabs and line
// breaks anywhere in an address and control characters before it, so "java\tscript:" is one too.
bool is_script_address(std::string_view target) {
  constexpr std::string_view kScheme = "javascript:";
  std::size_t matched = 0;
  for (char c : target) {
    if (c == '\t' || c == '\n' || c == '\r')
      continue;
    if (matched == 0 && static_cast<unsigned char>(c) <= 0x20)
      continue;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[matched])
      return false;
    if (++matched == kScheme.size())
      return true;
  }
  return false;
}

bool is_inline(GumboTag t);
// `lists`, when given, collects the lists below the element instead of rendering their text.
void append_inline(const GumboNode& element, std::string& out, bool link_text = false,
                   std::vector<const GumboNode*>* lists = nullptr);

// The link's text, as a Markdown link when it leads somewhere.
void append_link_markup(std::string& out, const GumboNode& a, const std::string& text) {
  const GumboAttribute* href = gumbo_get_attribute(&a.v.element.attributes, "href");
  const std::string_view raw = href != nullptr ? std::string_view(href->value) : "";
  const std::string_view target = utils::trim(raw);
  if (href == nullptr || target.empty() || raw.front() == '#' || is_script_address(target)) {
    out += text;
    return;
  }
  out += '[';
  out += text;
  out += "](";
  out += target;
  out += ')';
}

// White space at either end of a link's text belongs to the sentence around the link: it stands
// outside the brackets as one space, so "one<a> two</a>" keeps its words apart. A link of white
// space alone is that one space.
void append_link(std::string& out, const GumboNode& a) {
  std::string raw;
  append_inline(a, raw, true);
  const std::string text = normalize_whitespace(raw);
  const bool lead = !raw.empty() && is_ws(raw.front());
  const bool trail = !raw.empty() && is_ws(raw.back());
  if (lead || (text.empty() && trail))
    out += ' ';
  if (text.empty())
    return;
  append_link_markup(out, a, text);
  if (trail)
    out += ' ';
}

// An image's alt text stands in for it, with no space of its own: a drop cap drawn as a picture
// of its letter still joins its word. An image without alt text gives nothing.
void append_image_alt(const GumboNode& img, std::string& out) {
  if (const GumboAttribute* alt = gumbo_get_attribute(&img.v.element.attributes, "alt"))
    out += alt->value;
}

// The text of an inline drawing: every `text` element, each one apart from the next and from the
// words around the drawing. Styles, scripts and shapes give nothing.
void append_svg_text(const GumboNode& svg, std::string& out) {
  out += ' ';
  for_each_descendant(svg, [&](const GumboNode& n) {
    if (!is_element(n))
      return false;
    const std::string name = element_name(n);
    if (name == "text") {
      for_each_descendant(n, [&](const GumboNode& t) {
        if (is_text(t))
          out += t.v.text.text;
        return true;
      });
      out += ' ';
      return false;
    }
    return name != "style" && name != "script";
  });
}

// The unnormalised inline rendering: text as it stands, inline elements adding nothing of their
// own (so "un<b>believ</b>able" stays one word), any other element set apart by a space, links by
// the link rule, images by their alt text. Removed elements contribute nothing, except to the text
// of a link, which is every text below it.
void append_inline(const GumboNode& element, std::string& out, bool link_text,
                   std::vector<const GumboNode*>* lists) {
  struct Frame {
    const GumboNode* node;
    std::size_t next;
    bool spaced;
  };
  std::vector<Frame> stack{{&element, 0, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= child_count(*top.node)) {
      if (top.spaced)
        out += ' ';
      stack.pop_back();
      continue;
    }
    const GumboNode& child = child_at(*top.node, top.next++);
    if (is_text(child)) {
      out += child.v.text.text;
      continue;
    }
    if (!is_element(child))
      continue;
    const GumboTag t = tag_of(child);
    if (t == GUMBO_TAG_SVG) {
      append_svg_text(child, out);
    } else if (removed(t) && !link_text) {
      continue;
    } else if (t == GUMBO_TAG_A && !link_text) {
      append_link(out, child);
    } else if (t == GUMBO_TAG_IMG) {
      append_image_alt(child, out);
    } else if (lists != nullptr && (t == GUMBO_TAG_UL || t == GUMBO_TAG_OL)) {
      lists->push_back(&child);
      out += ' ';
    } else {
      const bool spaced = !is_inline(t);
      if (spaced)
        out += ' ';
      stack.push_back({&child, 0, spaced});
    }
  }
}

void push_nonempty(std::vector<std::string>& blocks, std::string prefix, std::string text) {
  if (text.empty())
    return;
  blocks.push_back(prefix.empty() ? std::move(text) : std::move(prefix) + text);
}

// Elements that flow within a line of text; any other element starts and ends a block.
bool is_inline(GumboTag t) {
  switch (t) {
  case GUMBO_TAG_ABBR:
  case GUMBO_TAG_ACRONYM:
  case GUMBO_TAG_B:
  case GUMBO_TAG_BDI:
  case GUMBO_TAG_BDO:
  case GUMBO_TAG_BIG:
  case GUMBO_TAG_BUTTON:
  case GUMBO_TAG_CITE:
  case GUMBO_TAG_CODE:
  case GUMBO_TAG_DATA:
  case GUMBO_TAG_DEL:
  case GUMBO_TAG_DFN:
  case GUMBO_TAG_EM:
  case GUMBO_TAG_FONT:
  case GUMBO_TAG_I:
  case GUMBO_TAG_IMG:
  case GUMBO_TAG_INPUT:
  case GUMBO_TAG_INS:
  case GUMBO_TAG_KBD:
  case GUMBO_TAG_LABEL:
  case GUMBO_TAG_MARK:
  case GUMBO_TAG_NOBR:
  case GUMBO_TAG_OUTPUT:
  case GUMBO_TAG_Q:
  case GUMBO_TAG_RB:
  case GUMBO_TAG_RP:
  case GUMBO_TAG_RT:
  case GUMBO_TAG_RTC:
  case GUMBO_TAG_RUBY:
  case GUMBO_TAG_S:
  case GUMBO_TAG_SAMP:
  case GUMBO_TAG_SMALL:
  case GUMBO_TAG_SPAN:
  case GUMBO_TAG_STRIKE:
  case GUMBO_TAG_STRONG:
  case GUMBO_TAG_SUB:
  case GUMBO_TAG_SUP:
  case GUMBO_TAG_TIME:
  case GUMBO_TAG_TT:
  case GUMBO_TAG_U:
  case GUMBO_TAG_VAR:
  case GUMBO_TAG_WBR:
    return true;
  default:
    return false;
  }
}

// A link wrapped around headings or paragraphs (a card) is walked as blocks, not flattened into
// one line of link text.
bool holds_block(const GumboNode& a) {
  bool found = false;
  for_each_descendant(a, [&](const GumboNode& n) {
    if (found || !is_element(n))
      return false;
    const GumboTag t = tag_of(n);
    if (removed(t))
      return false;
    if (!is_inline(t) && t != GUMBO_TAG_BR && t != GUMBO_TAG_A)
      found = true;
    return !found;
  });
  return found;
}

// The text of a `pre` exactly as laid out (markup inside it adds no spaces), fenced as a code
// block; the fence is longer than any run of backquotes in the text.
std::string preformatted_block(const GumboNode& pre) {
  std::string code;
  for_each_descendant(pre, [&](const GumboNode& n) {
    if (is_text(n)) {
      code += n.v.text.text;
      return true;
    }
    if (!is_element(n) || removed(tag_of(n)))
      return false;
    if (tag_of(n) == GUMBO_TAG_BR)
      code += '\n';
    return true;
  });
  code = utils::replace_all(utils::replace_all(code, "\r\n", "\n"), "\r", "\n");
  while (!code.empty() && is_ws(code.back()))
    code.pop_back();
  // Blank lines before the first line of text carry nothing.
  std::size_t start = 0;
  for (std::size_t i = 0; i < code.size() && is_ws(code[i]); ++i) {
    if (code[i] == '\n')
      start = i + 1;
  }
  if (start >= code.size())
    return {};
  std::size_t longest = 0, run = 0;
  for (std::size_t i = start; i < code.size(); ++i) {
    run = code[i] == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fence + '\n' + code.substr(start) + '\n' + fence;
}

// Quotes and lists nested deeper than this inside one another read as plain text: the walk
// recurses once per level of them.
constexpr int kMaxStructureDepth = 32;

void walk_generic(const GumboNode& element, std::vector<std::string>& blocks, int depth);

// A block as it is written: one-line blocks with their white space collapsed; tables, lists,
// quotes and code are laid out over several lines already.
std::string clean_block(const std::string& block) {
  return block.find('\n') == std::string::npos ? normalize_whitespace(block) : block;
}

// The number of an ordered list's first item; one that the counting could overflow is no
// number a list starts at.
long list_start(const GumboNode& ol) {
  constexpr long kLimit = 1L << 30;
  long start = 1;
  if (const GumboAttribute* a = gumbo_get_attribute(&ol.v.element.attributes, "start")) {
    const std::string_view v = utils::trim(a->value);
    long parsed = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    if (ec == std::errc() && end == v.data() + v.size() && parsed > -kLimit && parsed < kLimit)
      start = parsed;
  }
  return start;
}

// The lines of a list: one per item, "- " or its number, the lists inside an item indented
// under it. A list written straight into another list belongs to the item before it.
void append_list_lines(const GumboNode& list, const std::string& indent, int depth,
                       std::vector<std::string>& lines) {
  const bool ordered = tag_of(list) == GUMBO_TAG_OL;
  long number = ordered ? list_start(list) : 0;
  std::string item_indent = indent; // where the lists of the last item stand
  for (std::size_t i = 0; i < child_count(list); ++i) {
    const GumboNode& child = child_at(list, i);
    const GumboTag t = tag_of(child);
    if ((t == GUMBO_TAG_UL || t == GUMBO_TAG_OL) && depth < kMaxStructureDepth) {
      append_list_lines(child, item_indent, depth + 1, lines);
      continue;
    }
    if (t != GUMBO_TAG_LI)
      continue;
    std::vector<const GumboNode*> nested;
    std::string raw;
    append_inline(child, raw, false, depth < kMaxStructureDepth ? &nested : nullptr);
    const std::string text = normalize_whitespace(raw);
    item_indent = indent;
    if (!text.empty()) {
      const std::string marker = ordered ? fmt::format("{}. ", number++) : std::string("- ");
      lines.push_back(indent + marker + text);
      item_indent += std::string(marker.size(), ' ');
    }
    for (const GumboNode* n : nested)
      append_list_lines(*n, item_indent, depth + 1, lines);
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty())
      out += '\n';
    out += line;
  }
  return out;
}

// Every line of the quote's blocks behind "> ", the blocks apart by a quoted blank line.
std::string quote_block(const GumboNode& quote, int depth) {
  std::vector<std::string> inner;
  walk_generic(quote, inner, depth);
  std::string out;
  for (const auto& b : inner) {
    const std::string text = clean_block(b);
    if (text.empty())
      continue;
    if (!out.empty())
      out += "\n>\n";
    bool first = true;
    for (auto line : utils::split(text, '\n')) {
      if (!first)
        out += '\n';
      first = false;
      out += line.empty() ? std::string(">") : "> " + std::string(line);
    }
  }
  return out;
}

// Appends the blocks of an element that is not a generic container; false when it is one.
bool append_leaf_blocks(const GumboNode& el, std::vector<std::string>& blocks, int depth) {
  switch (tag_of(el)) {
  case GUMBO_TAG_P:
    push_nonempty(blocks, "", inline_markdown_from_element(el));
    return true;
  case GUMBO_TAG_H1:
  case GUMBO_TAG_H2:
  case GUMBO_TAG_H3:
  case GUMBO_TAG_H4:
  case GUMBO_TAG_H5:
  case GUMBO_TAG_H6: {
    const auto level = static_cast<std::size_t>(tag_of(el) - GUMBO_TAG_H1) + 1;
    push_nonempty(blocks, std::string(level, '#') + " ", inline_markdown_from_element(el));
    return true;
  }
  case GUMBO_TAG_UL:
  case GUMBO_TAG_OL: {
    std::vector<std::string> lines;
    append_list_lines(el, "", depth, lines);
    push_nonempty(blocks, "", join_lines(lines));
    return true;
  }
  case GUMBO_TAG_BLOCKQUOTE:
    if (depth >= kMaxStructureDepth)
      return false;
    push_nonempty(blocks, "", quote_block(el, depth + 1));
    return true;
  case GUMBO_TAG_TABLE:
    push_nonempty(blocks, "", join_lines(render_table(el)));
    return true;
  case GUMBO_TAG_PRE:
    push_nonempty(blocks, "", preformatted_block(el));
    return true;
  default:
    return false;
  }
}

bool is_container(GumboTag t) {
  return t == GUMBO_TAG_MAIN || t == GUMBO_TAG_ARTICLE || t == GUMBO_TAG_SECTION;
}

} // namespace

struct HtmlDocument::Impl {
  std::string text; // gumbo's tree points into the source
  AllocationList allocations;
  GumboOutput* output = nullptr;
};

HtmlDocument HtmlDocument::parse(std::string_view html) {
  HtmlDocument doc;
  doc.impl_ = std::make_unique<Impl>();
  if (auto flat = flatten_deep_nesting(html, kMaxHtmlNestingDepth))
    doc.impl_->text = std::move(*flat);
  else
    doc.impl_->text.assign(html);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = list_allocate;
  options.deallocator = list_deallocate;
  options.userdata = &doc.impl_->allocations;
  options.max_errors = 0; // parse errors are repaired, never reported
  doc.impl_->output =
      gumbo_parse_with_options(&options, doc.impl_->text.data(), doc.impl_->text.size());
  return doc;
}

HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

const GumboNode& HtmlDocument::root() const {
  return *impl_->output->document;
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = true; // drops white space at the start
  for (char c : text) {
    if (is_ws(c)) {
      if (!in_space)
        out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  if (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

bool is_removed_tag(std::string_view name) {
  return name == "svg" || name == "meta" || name == "style" || name == "script" ||
         name == "canvas" || name == "iframe" || name == "noscript";
}

std::string element_name(const GumboNode& node) {
  if (!is_element(node))
    return {};
  const GumboElement& el = node.v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN)
    return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return utils::ascii_lower(std::string_view(piece.data, piece.length));
}

const GumboNode* first_element_named(const GumboNode& from, std::string_view name) {
  if (element_name(from) == name)
    return &from;
  const GumboNode* found = nullptr;
  const GumboTag wanted = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
  for_each_descendant(from, [&](const GumboNode& n) {
    if (found != nullptr)
      return false;
    if (is_element(n) &&
        (wanted != GUMBO_TAG_UNKNOWN ? tag_of(n) == wanted : element_name(n) == name)) {
      found = &n;
      return false;
    }
    return true;
  });
  return found;
}

std::string descendant_text(const GumboNode& node) {
  std::string out;
  append_inline(node, out, true);
  return out;
}

std::string inline_markdown_from_element(const GumboNode& element) {
  std::string raw;
  append_inline(element, raw);
  return normalize_whitespace(raw);
}

std::vector<std::string> render_table(const GumboNode& table) {
  // The table's own rows, directly or in its row groups, and their own cells: a table inside a
  // cell is part of that cell's text, read once with it.
  std::vector<std::vector<std::string>> rows;
  auto add_row = [&](const GumboNode& tr) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < child_count(tr); ++i) {
      const GumboNode& cell = child_at(tr, i);
      const GumboTag t = tag_of(cell);
      if (t != GUMBO_TAG_TH && t != GUMBO_TAG_TD)
        continue;
      std::string text = utils::replace_all(inline_markdown_from_element(cell), "|", "\\|");
      if (!utils::trim(text).empty())
        cells.push_back(std::move(text));
    }
    if (!cells.empty())
      rows.push_back(std::move(cells));
  };
  for (std::size_t i = 0; i < child_count(table); ++i) {
    const GumboNode& child = child_at(table, i);
    const GumboTag t = tag_of(child);
    if (t == GUMBO_TAG_TR) {
      add_row(child);
    } else if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
      for (std::size_t j = 0; j < child_count(child); ++j) {
        if (tag_of(child_at(child, j)) == GUMBO_TAG_TR)
          add_row(child_at(child, j));
      }
    }
  }
  if (rows.empty())
    return {};
  std::size_t width = 0;
  for (const auto& r : rows)
    width = std::max(width, r.size());
  // A filler cell shows as "| |".
  auto line = [width](const std::vector<std::string>& cells) {
    std::string out = "| ";
    for (std::size_t i = 0; i < width; ++i) {
      if (i > 0)
        out += " | ";
      if (i < cells.size())
        out += cells[i];
    }
    out += " |";
    return normalize_whitespace(out);
  };
  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  lines.push_back(line(rows.front()));
  lines.push_back(line(std::vector<std::string>(width, "---")));
  for (std::size_t i = 1; i < rows.size(); ++i)
    lines.push_back(line(rows[i]));
  return lines;
}

void walk_container(const GumboNode& element, std::vector<std::string>& blocks) {
  if (!is_element(element) || removed(tag_of(element)))
    return;
  if (!append_leaf_blocks(element, blocks, 0))
    walk_generic(element, blocks, 0);
}

namespace {

void walk_generic(const GumboNode& element, std::vector<std::string>& blocks, int depth) {
  // Text and inline elements gather into one paragraph, rendered like the content of a `p`;
  // the paragraph ends where a block element starts or ends.
  struct Frame {
    const GumboNode* node;
    std::size_t next;
    bool is_inline;
  };
  std::string paragraph;
  auto flush = [&] {
    push_nonempty(blocks, "", normalize_whitespace(paragraph));
    paragraph.clear();
  };
  std::vector<Frame> stack{{&element, 0, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= child_count(*top.node)) {
      const bool was_inline = top.is_inline;
      stack.pop_back();
      if (!was_inline)
        flush();
      continue;
    }
    const GumboNode& child = child_at(*top.node, top.next++);
    if (is_text(child)) {
      paragraph += child.v.text.text;
      continue;
    }
    if (!is_element(child))
      continue;
    const GumboTag t = tag_of(child);
    if (t == GUMBO_TAG_SVG) {
      append_svg_text(child, paragraph);
      continue;
    }
    if (removed(t))
      continue;
    if (t == GUMBO_TAG_IMG) {
      append_image_alt(child, paragraph);
    } else if (t == GUMBO_TAG_A && !holds_block(child)) {
      append_link(paragraph, child);
    } else if (is_inline(t)) {
      stack.push_back({&child, 0, true});
    } else {
      // A line break ends the line a reader sees; any other element is a block of its own.
      flush();
      if (t != GUMBO_TAG_BR && !append_leaf_blocks(child, blocks, depth))
        stack.push_back({&child, 0, false});
    }
  }
}

std::size_t visible_bytes(const GumboNode& text) {
  std::size_t n = 0;
  for (const char* c = text.v.text.text; *c != '\0'; ++c)
    n += is_ws(*c) ? 0 : 1;
  return n;
}

// The outermost main, article and section elements, and how much of the page's visible text
// they hold, gathered in one pass over the tree.
struct Containers {
  std::vector<const GumboNode*> outermost;
  std::size_t text_inside = 0;
  std::size_t text_total = 0;
};

Containers find_containers(const GumboNode& root) {
  struct Frame {
    const GumboNode* node;
    std::size_t next;
    bool inside;
  };
  Containers found;
  std::vector<Frame> stack{{&root, 0, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= child_count(*top.node)) {
      stack.pop_back();
      continue;
    }
    const bool inside = top.inside;
    const GumboNode& child = child_at(*top.node, top.next++);
    if (is_text(child)) {
      const std::size_t n = visible_bytes(child);
      found.text_total += n;
      found.text_inside += inside ? n : 0;
      continue;
    }
    const GumboTag t = tag_of(child);
    if (!is_element(child) || removed(t) || t == GUMBO_TAG_HEAD)
      continue;
    const bool outermost = !inside && is_container(t);
    if (outermost)
      found.outermost.push_back(&child);
    stack.push_back({&child, 0, inside || outermost});
  }
  return found;
}

} // namespace

std::string extract_markdown_body_from_document(const HtmlDocument& document) {
  std::vector<std::string> blocks;
  // The outermost main, article or section elements stand for the page only when they hold most
  // of its text; a cookie banner or a teaser in a section is not the page. One inside another
  // is already part of the outer walk, and walking it again would repeat its text.
  const Containers containers = find_containers(document.root());
  if (!containers.outermost.empty() && containers.text_inside * 2 > containers.text_total) {
    for (const GumboNode* c : containers.outermost)
      walk_container(*c, blocks);
  } else if (const GumboNode* body = first_element_named(document.root(), "body")) {
    walk_container(*body, blocks);
  }
  std::string out;
  for (const auto& b : blocks) {
    const std::string text = clean_block(b);
    if (text.empty())
      continue;
    if (!out.empty())
      out += "\n\n";
    out += text;
  }
  return out;
}

std::string extract_markdown_body_from_html(std::string_view html) {
  return extract_markdown_body_from_document(HtmlDocument::parse(html));
}

namespace {

bool has_top_level_heading(std::string_view body) {
  bool fenced = false;
  for (auto line : utils::split(body, '\n')) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = utils::trim(line);
    if (line.starts_with("```")) {
      fenced = !fenced;
    } else if (!fenced && line.starts_with("# ")) {
      return true;
    }
  }
  return false;
}

std::string html_title(const std::filesystem::path& path) {
  if (auto stem = utils::file_stem_utf8(path))
    return *stem;
  // Not UTF-8: the stem of the lossy name still names the document.
  const std::string name = utils::lossy_utf8(path.filename().string());
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace

std::expected<ConvertFileResult, HtmlConvertError>
convert_html_file_to_result(const std::filesystem::path& path, const ConvertArgs& args) {
  auto bytes = utils::read_file(path);
  if (!bytes) {
    return std::unexpected(HtmlConvertError{
        fmt::format("failed to read {}: {}", utils::debug_quote(path.string()), bytes.error())});
  }
  const std::string file_name = utils::file_name_utf8(path).value_or("unknown");
  const std::string title = html_title(path);
  const std::string text = decode_html_bytes(*bytes);
  bytes->clear();

  std::string body = extract_markdown_body_from_html(text);
  const bool empty_body = utils::trim(body).empty();
  if (empty_body)
    body = std::string(kEmptyStaticBodyMessage);

  const std::string_view trimmed_title = utils::trim(title);
  if (!has_top_level_heading(body) && !trimmed_title.empty()) {
    body = "# " + std::string(trimmed_title) + "\n\n" + std::string(utils::trim_start(body));
  }

  std::string markdown;
  if (is_body_profile(args.profile)) {
    markdown = std::move(body);
  } else {
    FrontMatter fm;
    fm.title = title;
    fm.source_file = file_name;
    fm.time = utils::now_local_string();
    fm.document_type = "html";
    fm.tags = infer_tags(path, "html", title, SlugRule::Bounded);
    fm.summary = infer_summary(title, "html", utils::count_words(body));
    markdown = build_frontmatter(fm) + body;
  }

  ConvertFileResult r;
  r.sections = build_single_section(args, markdown);
  if (empty_body) {
    r.conversion_issue = "js_rendered_or_no_static_body";
    r.outcome = OutcomePartial{markdown,
                               {},
                               "No static HTML body content was detected",
                               std::nullopt,
                               ConversionErrorCode::EmptyTextLayer};
  } else {
    r.outcome = OutcomeSuccess{markdown, {}, std::nullopt};
  }
  r.markdown = std::move(markdown);
  flag_non_text_output(r);
  return r;
}

} // namespace vellumark::convert