/*
 * Converts an XML file to Markdown: a strict pull reader feeds a flat tree, and the tree is
 * rendered as an outline or, for a sitemap, as a list of URLs. The tree keeps its strings in one
 * pool and its attributes in one array, and an element claims attributes by count alone, so
 * elements and attributes have to be added in document order. When the strict parse fails, the
 * text is repaired and read again by libxml2 in recovery mode, and that result is copied into the
 * same flat form, so the renderers work alike for both.
 */
#include "convert/web/xml.hpp"

#include "convert/web/charset.hpp"
#include "convert/web/libxml_init.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <memory>

namespace vellumark::convert {

namespace {

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Only `s` is folded, so `prefix` has to be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utils::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

XmlEvent event(XmlEvent::Kind kind) {
  XmlEvent e;
  e.kind = kind;
  return e;
}

// Cuts at the last colon: "a:b:c" gives "c", and a name without a colon comes back whole.
std::string_view local_part(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

} // namespace

// Gives one event and moves pos_ past it. An error leaves pos_ and the open elements as they were,
// so calling again reports the same error. Eof comes even while elements are open; build_tree
// checks for that.
std::expected<XmlEvent, std::string> XmlPullReader::next() {
  if (pos_ >= in_.size())
    return event(XmlEvent::Kind::Eof);
  if (in_[pos_] != '<') {
    const auto end = std::min(in_.find('<', pos_), in_.size());
    XmlEvent e = event(XmlEvent::Kind::Text);
    e.content = in_.substr(pos_, end - pos_);
    pos_ = end;
    return e;
  }
  return markup();
}

// The order of the tests matters: comments, CDATA and document types also begin with "<!", so they
// have to be recognised before the test that refuses any other "<!".
std::expected<XmlEvent, std::string> XmlPullReader::markup() {
  const std::string_view rest = in_.substr(pos_);
  auto until = [&](std::string_view open, std::string_view close, XmlEvent::Kind kind,
                   std::string_view what) -> std::expected<XmlEvent, std::string> {
    // The search starts after the opening mark, so the two cannot overlap: the "-->" inside
    // "<!-->" does not close that comment.
    const auto end = rest.find(close, open.size());
    if (end == std::string_view::npos) {
      return std::unexpected(fmt::format("unterminated {} at byte {}", what, pos_));
    }
    XmlEvent e = event(kind);
    e.content = rest.substr(open.size(), end - open.size());
    pos_ += end + close.size();
    return e;
  };
  if (rest.starts_with("<?")) {
    // The character after "<?xml" decides: a target such as "xml-stylesheet" is an ordinary
    // processing instruction.
    const bool decl =
        rest.starts_with("<?xml") && rest.size() > 5 && (is_xml_space(rest[5]) || rest[5] == '?');
    return until("<?", "?>", decl ? XmlEvent::Kind::Decl : XmlEvent::Kind::PI,
                 "processing instruction");
  }
  if (rest.starts_with("<!--"))
    return until("<!--", "-->", XmlEvent::Kind::Comment, "comment");
  if (rest.starts_with("<![CDATA[")) {
    return until("<![CDATA[", "]]>", XmlEvent::Kind::CData, "CDATA section");
  }
  if (starts_with_ci(rest, "<!doctype")) {
    // Skipped whole, internal subset included: declared entities are never expanded.
    int brackets = 0;
    char quote = 0;
    // Starts past the nine characters of "<!doctype". A '>' ends the declaration only outside
    // quotes and brackets: in <!DOCTYPE a [<!ENTITY b "x>y">]> the first '>' is quoted, the second
    // lies inside the brackets, and the third ends it.
    for (std::size_t i = 9; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote != 0) {
        if (c == quote)
          quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        pos_ += i + 1;
        return event(XmlEvent::Kind::DocType);
      }
    }
    return std::unexpected(fmt::format("unterminated document type at byte {}", pos_));
  }
  if (rest.starts_with("<!")) {
    return std::unexpected(fmt::format("invalid markup declaration at byte {}", pos_));
  }
  if (rest.starts_with("</")) {
    // White space may stand between the name and '>', but nothing else may: "</a >" closes a, "</a
    // b>" is malformed.
    std::size_t i = 2;
    while (i < rest.size() && !is_xml_space(rest[i]) && rest[i] != '>')
      ++i;
    const std::string_view name = rest.substr(2, i - 2);
    while (i < rest.size() && is_xml_space(rest[i]))
      ++i;
    if (name.empty() || i >= rest.size() || rest[i] != '>') {
      return std::unexpected(fmt::format("malformed closing tag at byte {}", pos_));
    }
    // An end tag with nothing open passes here and still gives an End event; build_tree is what
    // refuses it.
    if (!open_.empty()) {
      if (open_.back() != name) {
        return std::unexpected(fmt::format("closing tag </{}> does not match <{}> at byte {}",
                                           utils::lossy_utf8(name), utils::lossy_utf8(open_.back()),
                                           pos_));
      }
      open_.pop_back();
    }
    pos_ += i + 1;
    XmlEvent e = event(XmlEvent::Kind::End);
    e.name = name;
    return e;
  }
  // The name also stops at '/', so "<a/>" is named "a".
  std::size_t i = 1;
  while (i < rest.size() && !is_xml_space(rest[i]) && rest[i] != '>' && rest[i] != '/')
    ++i;
  const std::string_view name = rest.substr(1, i - 1);
  if (name.empty())
    return std::unexpected(fmt::format("invalid tag at byte {}", pos_));
  const std::size_t area_start = i;
  char quote = 0;
  // Quotes are tracked so that a '>' inside an attribute value does not end the tag.
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= rest.size()) {
    return std::unexpected(fmt::format("unexpected end of input inside a tag at byte {}", pos_));
  }
  // For <a x="1"/> the area starts at 2 and '>' is at 9; the '/' at 8 marks the element as empty
  // and is cut off, which leaves the six characters from 2 to 7 as attributes.
  const bool empty = rest[i - 1] == '/' && i - 1 >= area_start;
  XmlEvent e = event(empty ? XmlEvent::Kind::Empty : XmlEvent::Kind::Start);
  e.name = name;
  e.attributes = rest.substr(area_start, (empty ? i - 1 : i) - area_start);
  // An empty element expects no end tag, so it must not wait on the stack.
  if (!empty)
    open_.push_back(name);
  pos_ += i + 1;
  return e;
}

// Reads attributes leniently: malformed ones are passed over without an error. Values come without
// their quotes and with references still encoded, and a repeated name is kept each time.
std::vector<XmlRawAttribute> xml_attributes(std::string_view area) {
  std::vector<XmlRawAttribute> out;
  std::size_t i = 0;
  const std::size_t n = area.size();
  auto skip_space = [&] {
    while (i < n && is_xml_space(area[i]))
      ++i;
  };
  while (true) {
    skip_space();
    if (i >= n)
      break;
    const std::size_t name_start = i;
    while (i < n && !is_xml_space(area[i]) && area[i] != '=')
      ++i;
    const std::string_view name = area.substr(name_start, i - name_start);
    skip_space();
    // In `a b="1"` the position is already at b when a turns out to have no value, so b is read
    // next. With an empty name nothing has moved yet, so the '=' must be stepped over or the loop
    // would never end.
    if (i >= n || area[i] != '=' || name.empty()) {
      if (i < n && area[i] == '=')
        ++i;    // "=value" with no name
      continue; // a name with no value is skipped
    }
    ++i;
    skip_space();
    if (i >= n)
      break;
    const char quote = area[i];
    if (quote != '"' && quote != '\'') {
      while (i < n && !is_xml_space(area[i]))
        ++i; // unquoted value: skipped
      continue;
    }
    const auto close = area.find(quote, i + 1);
    // An unclosed quote ends the list; the attributes read before it are kept.
    if (close == std::string_view::npos)
      break;
    out.push_back({name, area.substr(i + 1, close - i - 1)});
    i = close + 1;
  }
  return out;
}

// Decodes the five predefined entities and character references. One reference it cannot decode
// makes the whole result nullopt, and the caller picks the fallback: build_tree empties an
// attribute value, while element text stays as written.
std::optional<std::string> xml_unescape(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos)
    return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Everything up to the next ';' counts as the reference, so "a & b; c" yields the unknown name
    // " b" and is refused.
    const auto semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos)
      return std::nullopt;
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "lt")
      out.push_back('<');
    else if (ref == "gt")
      out.push_back('>');
    else if (ref == "amp")
      out.push_back('&');
    else if (ref == "apos")
      out.push_back('\'');
    else if (ref == "quot")
      out.push_back('"');
    else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a lower-case x marks hexadecimal; "&#X41;" fails at its 'X'.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits reach at most FFFFFFFF in hexadecimal, so the sum below cannot overflow 32
      // bits. "&#x41;" gives 4 * 16 + 1 = 65, the letter A.
      if (digits.empty() || digits.size() > 8)
        return std::nullopt;
      std::uint32_t cp = 0;
      for (char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9')
          v = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
          v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
          v = d - 'A' + 10;
        if (v < 0)
          return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // Zero, surrogates and values past the end of Unicode have no valid UTF-8 form to write
      // here.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
      utils::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

std::optional<std::string> xml_decode_value(std::string_view raw) {
  if (!utils::is_valid_utf8(raw))
    return std::nullopt;
  return xml_unescape(raw);
}

namespace {

// Appends the pieces of `text` between white space, each after a single space unless `out` is
// empty: segment after segment, this gives every segment normalised and joined with spaces.
void append_normalized(std::string& out, std::string_view text) {
  // With "a" in `out`, the text " b\n c " makes it "a b c"; a text of white space alone adds
  // nothing.
  for (auto piece : utils::split_whitespace(text)) {
    if (!out.empty())
      out.push_back(' ');
    out += piece;
  }
}

// Larger documents are refused, so that every size and count of the tree fits 32 bits (a text
// with invalid bytes replaced is at most three times its bytes).
constexpr std::size_t kMaxTreeDocumentBytes = std::size_t{1} << 30;

// The offset has to be taken before the append. The size is narrowed to 32 bits, which relies on
// the limit on document size above.
XmlTree::Span put(XmlTree& tree, std::string_view s) {
  const XmlTree::Span span{tree.strings.size(), static_cast<std::uint32_t>(s.size())};
  tree.strings += s;
  return span;
}

XmlTree::Span put_utf8(XmlTree& tree, std::string_view s) {
  return utils::is_valid_utf8(s) ? put(tree, s) : put(tree, utils::lossy_utf8(s));
}

// Attributes have to be added before the next element, because add_attribute counts them on the
// last one. The text is filled in separately by set_text.
void add_element(XmlTree& tree, std::size_t depth, XmlTree::Span name) {
  XmlTree::Element e;
  e.depth = static_cast<std::uint32_t>(depth);
  e.name_offset = name.offset;
  e.name_size = name.size;
  tree.elements.push_back(e);
}

void set_text(XmlTree::Element& e, XmlTree::Span text) {
  e.text_offset = text.offset;
  e.text_size = text.size;
}

// An attribute of the element added last.
void add_attribute(XmlTree& tree, XmlTree::Span name, std::string_view value) {
  tree.attributes.push_back({name, put(tree, value)});
  ++tree.elements.back().attribute_count;
}

// Element text: valid UTF-8 with no reference, as most is, is normalised where it lies.
void append_element_text(std::string& out, std::string_view raw) {
  if (raw.find('&') == std::string_view::npos && utils::is_valid_utf8(raw)) {
    append_normalized(out, raw);
    return;
  }
  // Invalid bytes are replaced before references are decoded, and white space is normalised last,
  // so "a&#10;b" becomes "a b". A text with an undecodable reference, such as "R&D", is kept with
  // its ampersand.
  const std::string decoded = utils::lossy_utf8(raw);
  const auto unescaped = xml_unescape(decoded);
  append_normalized(out, unescaped ? *unescaped : decoded);
}

// Elements are stored at their start tags, so a parent comes before its children, while texts are
// stored at the end tags.
std::expected<XmlTree, std::string> build_tree(std::string_view bytes) {
  if (bytes.size() > kMaxTreeDocumentBytes)
    return std::unexpected(std::string("XML parse error: the document is larger than 1 GiB"));
  XmlPullReader reader(bytes);
  XmlTree tree;
  // Indices rather than pointers, since the element vector may move as it grows.
  std::vector<std::size_t> open;      // the elements not closed yet, outermost first
  std::vector<std::string> open_text; // their text so far; kept for the next at each depth
  // Set when a top-level element closes, so a second one written with a start tag is only refused
  // at its end tag.
  bool has_root = false;
  while (true) {
    auto ev = reader.next();
    if (!ev)
      return std::unexpected("XML parse error: " + ev.error());
    switch (ev->kind) {
    case XmlEvent::Kind::Start:
    case XmlEvent::Kind::Empty: {
      const bool empty = ev->kind == XmlEvent::Kind::Empty;
      // A second top-level element is refused however it is written, never dropped unseen.
      if (empty && open.empty() && has_root)
        return std::unexpected("multiple root elements detected");
      // The depth is the number of open elements before this one is pushed, which gives the root
      // 0.
      add_element(tree, open.size(), put_utf8(tree, ev->name));
      for (const auto& a : xml_attributes(ev->attributes))
        add_attribute(tree, put_utf8(tree, a.name), xml_decode_value(a.value).value_or(""));
      if (empty) {
        has_root = has_root || open.empty();
      } else {
        open.push_back(tree.elements.size() - 1);
        // A slot left from an earlier element at this depth is reused; its end tag has already
        // cleared it.
        if (open_text.size() < open.size())
          open_text.emplace_back();
      }
      break;
    }
    case XmlEvent::Kind::End: {
      if (open.empty())
        return std::unexpected("unexpected closing tag without open element");
      // Text is gathered until the end tag because children may split it: in <a>x<b/>y</a> the
      // element a gets "x y".
      std::string& text = open_text[open.size() - 1];
      set_text(tree.elements[open.back()], put(tree, text));
      text.clear();
      open.pop_back();
      if (open.empty()) {
        if (has_root)
          return std::unexpected("multiple root elements detected");
        has_root = true;
      }
      break;
    }
    // Text outside the root is ignored, not refused.
    case XmlEvent::Kind::Text:
      if (!open.empty())
        append_element_text(open_text[open.size() - 1], ev->content);
      break;
    // CDATA is literal, so its ampersands are not decoded. A section that is not valid UTF-8 is
    // left out whole.
    case XmlEvent::Kind::CData:
      if (!open.empty() && utils::is_valid_utf8(ev->content))
        append_normalized(open_text[open.size() - 1], ev->content);
      break;
    // Unclosed elements are checked first: "<a>" alone reports an unexpected end, not a missing
    // root.
    case XmlEvent::Kind::Eof:
      if (!open.empty())
        return std::unexpected("unexpected EOF while parsing XML");
      if (!has_root)
        return std::unexpected("no XML root element found");
      return tree;
    // Declarations, comments and the like add nothing, but they do split text into segments:
    // "foo<!--x-->bar" reads "foo bar".
    default:
      break;
    }
  }
}

} // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  append_normalized(out, text);
  return out;
}

// An exception, running out of memory included, becomes an ordinary parse error, so the converter
// still goes on to the recovering parse.
std::expected<XmlTree, std::string> parse_xml_tree(std::string_view bytes) {
  try {
    return build_tree(bytes);
  } catch (const std::exception&) {
    return std::unexpected("XML parser panicked");
  }
}

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
// Freeing a parser context does not free the document it built, so each needs its own deleter.
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// libxml2 uses null for an absent string; here that reads as empty.
std::string_view as_view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// libxml2 splits the prefix from the name. Joining them again gives "dc:title" as the strict
// reader does; a default namespace has no prefix to add.
std::string qualified_name(const xmlChar* name, const xmlNs* ns) {
  std::string out;
  if (ns != nullptr && ns->prefix != nullptr) {
    out = as_view(ns->prefix);
    out.push_back(':');
  }
  out += as_view(name);
  return out;
}

// Entities are never declared, so no reference is ever expanded, by the parser or by this walk.
void ignore_entity_declaration(void*, const xmlChar*, int, const xmlChar*, const xmlChar*,
                               xmlChar*) {}

// One element of libxml2's tree, in the form the strict reader gives; its own text is read from
// its children here, so that it is known before they are added. Its text is valid UTF-8 already.
void add_libxml_element(XmlTree& tree, const xmlNode* el, std::size_t depth, std::string& text,
                        std::string& run) {
  add_element(tree, depth, put(tree, qualified_name(el->name, el->ns)));
  // libxml2 keeps namespace declarations apart from the other attributes, while the strict reader
  // sees them as attributes, so they are added here under their written names.
  for (const xmlNs* ns = el->nsDef; ns != nullptr; ns = ns->next) {
    add_attribute(tree,
                  put(tree, ns->prefix != nullptr ? "xmlns:" + std::string(as_view(ns->prefix))
                                                  : std::string("xmlns")),
                  as_view(ns->href));
  }
  for (const xmlAttr* a = el->properties; a != nullptr; a = a->next) {
    std::string value;
    for (const xmlNode* c = a->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE)
        value += as_view(c->content);
    }
    add_attribute(tree, put(tree, qualified_name(a->name, a->ns)), value);
  }
  // A run of text and references is one segment; CDATA is one of its own.
  text.clear();
  run.clear();
  // Normalising the run as a whole keeps adjoining pieces together: "a", "&x;" and "b" give
  // "a&x;b", where three separate segments would give "a &x; b".
  auto flush = [&] {
    append_normalized(text, run);
    run.clear();
  };
  for (const xmlNode* c = el->children; c != nullptr; c = c->next) {
    switch (c->type) {
    case XML_TEXT_NODE:
      run += as_view(c->content);
      break;
    case XML_ENTITY_REF_NODE:
      run += "&" + std::string(as_view(c->name)) + ";";
      break;
    case XML_CDATA_SECTION_NODE:
      // The first flush ends the text before the section, the second ends the section itself.
      flush();
      run = as_view(c->content);
      flush();
      break;
    default:
      flush();
      break;
    }
  }
  flush();
  // The last element is still this one, because no child has been added yet.
  set_text(tree.elements.back(), put(tree, text));
}

// Walks in document order with its own stack in place of recursion, so deep nesting does not use
// up the call stack. The two buffers are shared by all elements to save allocations.
XmlTree tree_of(const xmlNode* root) {
  XmlTree tree;
  std::string text, run;
  add_libxml_element(tree, root, 0, text, run);
  std::vector<const xmlNode*> next{root->children}; // the next child of each open element
  while (!next.empty()) {
    const xmlNode* c = next.back();
    if (c == nullptr) {
      next.pop_back();
      continue;
    }
    // Has to advance before the push below, after which the back of the stack belongs to the
    // child.
    next.back() = c->next;
    if (c->type == XML_ELEMENT_NODE) {
      // The stack holds one entry per open ancestor, so its size is the child's depth: 1 below the
      // root.
      add_libxml_element(tree, c, next.size(), text, run);
      next.push_back(c->children);
    }
  }
  return tree;
}

// Tests the form only: "&#0;" passes, whereas "&#12" without a semicolon and "&#x;" without digits
// do not.
bool starts_reference(std::string_view rest) {
  for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (rest.starts_with(entity))
      return true;
  }
  const bool hex = rest.starts_with("&#x");
  if (!hex && !rest.starts_with("&#"))
    return false;
  std::size_t i = hex ? 3 : 2;
  const std::size_t digits = i;
  // The casts are needed because these functions are undefined for negative char values.
  while (i < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[i]))
                                 : std::isdigit(static_cast<unsigned char>(rest[i]))) != 0)
    ++i;
  return i > digits && i < rest.size() && rest[i] == ';';
}

// Every '&' that starts no predefined entity or character reference is written as "&amp;": a
// bare ampersand reads as itself, as does a reference to an entity, which is never expanded.
// Comments and CDATA sections are copied as they stand.
std::string escape_stray_ampersands(std::string_view text) {
  // For example, "a & b &lt; &copy;" becomes "a &amp; b &lt; &amp;copy;".
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    std::string_view close;
    if (rest.starts_with("<![CDATA["))
      close = "]]>";
    else if (rest.starts_with("<!--"))
      close = "-->";
    if (!close.empty()) {
      const std::size_t end = rest.find(close);
      // A section that never closes is copied to the end of the text.
      const std::size_t n = end == std::string_view::npos ? rest.size() : end + close.size();
      out += rest.substr(0, n);
      i += n;
      continue;
    }
    if (text[i] == '&' && !starts_reference(rest))
      out += "&amp;";
    else
      out.push_back(text[i]);
    ++i;
  }
  return out;
}

// What libxml2's recovering parse reads of an ill-formed document: no network, no document type
// loaded, no entity declared or expanded, and the default limits of depth and size.
std::optional<XmlTree> recover_xml_tree(std::string_view document) {
  // Has to outlive the parse, which reads it through a view.
  const std::string escaped = escape_stray_ampersands(document);
  std::string_view utf8 = escaped;
  ensure_libxml_initialised();
  if (utf8.starts_with("\xEF\xBB\xBF"))
    utf8.remove_prefix(3);
  // The parser takes its length as an int. The test follows the escaping because that makes the
  // text longer, from one byte to five for each stray ampersand.
  if (utf8.size() > static_cast<std::size_t>(INT_MAX))
    return std::nullopt;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt)
    return std::nullopt;
  // Has to be set before the parse; it changes this context only.
  ctxt->sax->entityDecl = ignore_entity_declaration;
  // The text is handed over as UTF-8, so an encoding named in its own declaration is ignored.
  // Errors and warnings are not printed, as the caller reports the strict reader's error.
  constexpr int kOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR |
                           XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
      ctxt.get(), utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", kOptions));
  // Even a recovering parse may find no root, for instance in plain text; the caller then reports
  // a failure.
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr)
    return std::nullopt;
  // The tree copies every string it needs, so the libxml2 document can be freed on return.
  return tree_of(root);
}

template <class Out> void render_outline(const XmlTree& tree, Out& out) {
  std::vector<const XmlTree::Attribute*> sorted;
  // Elements store no attribute position, so this running index has to move past each element's
  // attributes in turn.
  std::size_t next_attribute = 0;
  for (std::size_t i = 0; i < tree.elements.size(); ++i) {
    const XmlTree::Element& e = tree.elements[i];
    if (i > 0)
      out += "\n\n";
    // Markdown has six heading levels: depth 0 gives one '#', and depth 5 and below all give six.
    out.append(std::min<std::size_t>(e.depth + 1, 6), '#');
    out.push_back(' ');
    out += local_part(tree.view(e.name()));
    sorted.clear();
    for (std::size_t k = 0; k < e.attribute_count; ++k)
      sorted.push_back(&tree.attributes[next_attribute + k]);
    next_attribute += e.attribute_count;
    // Sorts by the bytes of the full name, prefix included; equal names keep their document order.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto* a, const auto* b) {
      return tree.view(a->name) < tree.view(b->name);
    });
    for (const auto* a : sorted) {
      out += "\n- ";
      out += tree.view(a->name);
      out += ": ";
      out += tree.view(a->value);
    }
    if (e.text_size > 0) {
      out.push_back('\n');
      out += tree.view(e.text());
    }
  }
}

// The root's "url" children, each with a line for every child of its own that has text.
template <class Out> void render_sitemap(const XmlTree& tree, Out& out) {
  out += "# Sitemap";
  std::size_t k = 0;
  // Children follow their parent in the element list, so this flag holds for the depth 2 elements
  // up to the next one at depth 1.
  bool in_url = false;
  for (const XmlTree::Element& e : tree.elements) {
    if (e.depth == 1) {
      in_url = local_part(tree.view(e.name())) == "url";
      if (in_url)
        out += fmt::format("\n\n## URL {}", ++k);
    } else if (e.depth == 2 && in_url && e.text_size > 0) {
      out += "\n- ";
      out += local_part(tree.view(e.name()));
      out += ": ";
      out += tree.view(e.text());
    }
  }
}

template <class Out> void render(const XmlTree& tree, Out& out) {
  if (tree.elements.empty())
    return;
  // Only the local name counts, so a prefixed "s:urlset" is a sitemap too; the case has to match.
  if (local_part(tree.view(tree.elements.front().name())) == "urlset")
    render_sitemap(tree, out);
  else
    render_outline(tree, out);
}

// Counts what a rendering writes, so that the Markdown is given its room once.
struct WrittenSize {
  // Offers just the calls the renderers make on a string. A renderer that writes in a new way
  // needs the same call here, with the same count.
  std::size_t size = 0;
  WrittenSize& operator+=(std::string_view s) {
    size += s.size();
    return *this;
  }
  void push_back(char) { ++size; }
  void append(std::size_t n, char) { size += n; }
};

} // namespace

// Renders twice through the same templates, first to count and then to write, so the string does
// not have to grow on the way.
std::string render_xml_markdown(const XmlTree& tree) {
  WrittenSize size;
  render(tree, size);
  std::string out;
  out.reserve(size.size + 1); // and the final line feed
  render(tree, out);
  return out;
}

ConvertFileResult failed_xml_result(const std::filesystem::path& path, std::string_view message,
                                    const ConvertArgs& args) {
  ConvertFileResult r;
  r.markdown = failure_body(path, ConversionErrorCode::CorruptDocument, message);
  r.sections = build_single_section(args, r.markdown);
  r.conversion_issue = "xml_parse_error";
  r.outcome = OutcomeFailed{std::string(message), {}, ConversionErrorCode::CorruptDocument};
  return r;
}

// Only a file that cannot be read gives an error. Ill-formed XML gives a result whose outcome is
// partial or failed.
std::expected<ConvertFileResult, XmlConvertError>
convert_xml_file_to_result(const std::filesystem::path& path, const ConvertArgs& args) {
  auto bytes = utils::read_file(path);
  if (!bytes) {
    return std::unexpected(XmlConvertError{
        fmt::format("failed to read {}: {}", utils::debug_quote(path.string()), bytes.error())});
  }
  std::optional<std::string> decoded = decode_xml_bytes(*bytes);
  auto tree = parse_xml_tree(decoded ? *decoded : *bytes);
  // An ill-formed document (a feed with a bare ampersand or an end tag cut short) keeps what a
  // recovering parse can read of it, marked as partial.
  std::optional<std::string> recovered_from;
  if (!tree) {
    auto recovered = recover_xml_tree(decoded ? *decoded : utils::lossy_utf8(*bytes));
    if (!recovered)
      return failed_xml_result(path, tree.error(), args);
    // Has to be saved before the next line, which replaces the error with the recovered tree.
    recovered_from = tree.error();
    tree = std::move(*recovered);
  }
  // The tree holds what the document said: its bytes are let go before the Markdown is made.
  *bytes = std::string();
  decoded.reset();

  std::string markdown = render_xml_markdown(*tree);
  *tree = XmlTree();
  // Trims in place, the tail first so that `begin` still holds: for "  ab \n" it is 2, the string
  // is cut at 4 and then loses its first two characters.
  const std::string_view kept = utils::trim(markdown);
  const auto begin = static_cast<std::size_t>(kept.data() - markdown.data());
  markdown.erase(begin + kept.size());
  markdown.erase(0, begin);
  if (!is_body_profile(args.profile))
    markdown.push_back('\n');
  if (!recovered_from)
    return success_result(std::move(markdown), args);
  ConvertFileResult r;
  r.sections = build_single_section(args, markdown);
  r.conversion_issue = "xml_parse_error";
  r.outcome = OutcomePartial{markdown,
                             {},
                             fmt::format("{}; the document is not well-formed, and only what a "
                                         "recovering parse could read was converted",
                                         *recovered_from),
                             std::nullopt,
                             ConversionErrorCode::CorruptDocument};
  // Moved last, because the sections and the outcome above are built from it.
  r.markdown = std::move(markdown);
  return r;
}

} // namespace vellumark::convert
