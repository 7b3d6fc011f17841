/*
 * Turns an XML file into Markdown, in two attempts at reading it. The pull reader yields events
 * that `build_tree` assembles into nodes on an explicit stack; if that strict pass fails, the text
 * goes through `escape_stray_ampersands` and libxml2's recovering parse, and `node_tree` copies
 * the result into the same node form. One of two renderers, chosen by the root's local name, then
 * produces lines that are joined and trimmed. The outcome records which path was taken: success,
 * partial after a recovery, or failed when neither parse gives a tree. Tree walks use work lists
 * instead of recursion, so deep nesting costs heap, not call stack.
 */
#include "convert/xml.hpp"

#include "convert/charset.hpp"
#include "convert/libxml_init.hpp"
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

namespace vellumark::core {

namespace {

// The four characters XML itself counts as white space, used for markup only. Text content is
// split by `normalize_text`, which follows the wider Unicode notion.
bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `prefix` must be passed in lower case, since only `s` is lowered. Just the first `prefix.size()`
// characters are lowered, so a test at each tag does not copy the rest of the document.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utils::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

XmlEvent event(XmlEvent::Kind kind) {
  XmlEvent e;
  e.kind = kind;
  return e;
}

// Cuts at the last colon: "image:loc" gives "loc", and a name without a colon comes back whole.
// The result is a view into the argument and lives no longer than it.
std::string_view local_part(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

} // namespace

// Each call consumes one event and moves `pos_` past it; at the end it gives Eof however often it
// is called. Elements still open at that point are not reported here, so the caller has to check
// for them. An error leaves `pos_` where it was, so calling again gives the same error.
std::expected<XmlEvent, std::string> XmlPullReader::next() {
  if (pos_ >= in_.size())
    return event(XmlEvent::Kind::Eof);
  if (in_[pos_] != '<') {
    // A text run reaches to the next '<' or, when there is none, to the end of the input; `find`
    // then returns `npos`, which `min` brings down to the size.
    const auto end = std::min(in_.find('<', pos_), in_.size());
    XmlEvent e = event(XmlEvent::Kind::Text);
    e.content = in_.substr(pos_, end - pos_);
    pos_ = end;
    return e;
  }
  return markup();
}

// Called with `pos_` on a '<'. The tests go from specific to general: comments, CDATA and document
// types must be tried before the bare "<!" that rejects everything else, and "</" before the start
// tag.
std::expected<XmlEvent, std::string> XmlPullReader::markup() {
  const std::string_view rest = in_.substr(pos_);
  auto until = [&](std::string_view open, std::string_view close, XmlEvent::Kind kind,
                   std::string_view what) -> std::expected<XmlEvent, std::string> {
    // The search starts after the opening mark so the two cannot overlap: in "<!-->" the "-->" at
    // offset 2 shares its dashes with "<!--" and does not close the comment.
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
    // The character after "<?xml" decides, so "<?xml-stylesheet" is an ordinary processing
    // instruction and not the declaration.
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
    // A '>' ends the declaration only outside quotes and outside the bracketed internal subset. In
    // `<!DOCTYPE a [<!ENTITY b "c">]>` the first '>' is met with `brackets` at 1 and passed over;
    // the second, after the ']', ends it.
    char quote = 0;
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
    std::size_t i = 2;
    // White space is allowed after the name, as in "</a >", but nothing else may stand before the
    // '>'.
    while (i < rest.size() && !is_xml_space(rest[i]) && rest[i] != '>')
      ++i;
    const std::string_view name = rest.substr(2, i - 2);
    while (i < rest.size() && is_xml_space(rest[i]))
      ++i;
    if (name.empty() || i >= rest.size() || rest[i] != '>') {
      return std::unexpected(fmt::format("malformed closing tag at byte {}", pos_));
    }
    // `open_` holds views into the input, pushed by start tags and popped here, and the names are
    // compared as raw bytes, prefix included. With nothing open the event still goes out, and
    // `build_tree` refuses it.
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
  std::size_t i = 1;
  while (i < rest.size() && !is_xml_space(rest[i]) && rest[i] != '>' && rest[i] != '/')
    ++i;
  const std::string_view name = rest.substr(1, i - 1);
  if (name.empty())
    return std::unexpected(fmt::format("invalid tag at byte {}", pos_));
  const std::size_t area_start = i;
  // A '>' inside a quoted value does not end the tag: `<a t="x>y">` is one tag whose attribute
  // area is ` t="x>y"`.
  char quote = 0;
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
  // A '/' right before the '>' makes the element empty, and it is then left out of both the
  // attribute area and `open_`, since no closing tag will follow. For `<br/>` the area starts at
  // 3, the '>' is at 4 and the area is empty.
  const bool empty = rest[i - 1] == '/' && i - 1 >= area_start;
  XmlEvent e = event(empty ? XmlEvent::Kind::Empty : XmlEvent::Kind::Start);
  e.name = name;
  e.attributes = rest.substr(area_start, (empty ? i - 1 : i) - area_start);
  if (!empty)
    open_.push_back(name);
  pos_ += i + 1;
  return e;
}

// Each pass either takes a whole pair or steps over at least one character, so the loop ends on
// any input. The views point into `area`. Duplicate names are all kept.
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
    // For `a b="1"` the name "a" is dropped here with `i` already on "b", which the next pass
    // reads as a pair of its own. An '=' without a name has to be stepped over by hand, or the
    // loop would stand still.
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
    // Without a closing quote the value has no known end, so the rest of the area is given up; the
    // pairs found before it are kept.
    const auto close = area.find(quote, i + 1);
    if (close == std::string_view::npos)
      break;
    out.push_back({name, area.substr(i + 1, close - i - 1)});
    i = close + 1;
  }
  return out;
}

// All or nothing: one reference that cannot be resolved voids the whole string, and the caller
// decides what to put in its place. `build_tree` keeps text as written, while `make_node` leaves
// an attribute value empty.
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
      // Only a lower-case 'x' marks hexadecimal; "&#X41;" fails on its first digit. At most eight
      // digits are accepted, so `cp` cannot overflow 32 bits. For "&#x41;" it goes 4, then 4 * 16
      // + 1 = 65, which is 'A'.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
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
      // Zero, surrogates and anything above U+10FFFF are refused, as they have no place in XML
      // text or no UTF-8 form.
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

// Validity is checked first because `xml_unescape` copies bytes outside references unchanged and
// would pass broken ones on.
std::optional<std::string> xml_decode_value(std::string_view raw) {
  if (!utils::is_valid_utf8(raw))
    return std::nullopt;
  return xml_unescape(raw);
}

XmlNode::~XmlNode() {
  // Children are released from a work list: a destructor per level would overflow the stack on
  // a deep document.
  std::vector<XmlNode> pending = std::move(children);
  while (!pending.empty()) {
    XmlNode node = std::move(pending.back());
    pending.pop_back();
    for (auto& c : node.children)
      pending.push_back(std::move(c));
    // The children have been moved to `pending`, so `node` is destroyed at the end of each pass
    // with an empty list and its own destructor has nothing to walk.
    node.children.clear();
  }
}

// Text of white space alone gives an empty string, which the tree builders use to drop the
// segment. "  a\n b " gives "a b".
std::string normalize_text(std::string_view text) {
  std::string out;
  for (auto piece : utils::split_whitespace(text)) {
    if (!out.empty())
      out.push_back(' ');
    out += piece;
  }
  return out;
}

namespace {

// Names with invalid UTF-8 are repaired, but a value that is invalid or holds an unknown reference
// becomes empty; the attribute itself stays, so its name is still rendered.
XmlNode make_node(const XmlEvent& e) {
  XmlNode node;
  node.name = utils::lossy_utf8(e.name);
  for (const auto& a : xml_attributes(e.attributes)) {
    node.attributes.emplace_back(utils::lossy_utf8(a.name), xml_decode_value(a.value).value_or(""));
  }
  return node;
}

// `stack` holds the open elements, each owned there until its closing tag moves it into its
// parent, or into `root` when it is outermost. Siblings are therefore attached in document order.
std::expected<XmlNode, std::string> build_tree(std::string_view bytes) {
  XmlPullReader reader(bytes);
  std::vector<XmlNode> stack;
  std::optional<XmlNode> root;
  while (true) {
    auto ev = reader.next();
    if (!ev)
      return std::unexpected("XML parse error: " + ev.error());
    switch (ev->kind) {
    case XmlEvent::Kind::Start:
      stack.push_back(make_node(*ev));
      break;
    case XmlEvent::Kind::Empty: {
      XmlNode node = make_node(*ev);
      if (!stack.empty()) {
        stack.back().children.push_back(std::move(node));
      } else if (root) {
        // A second top-level element is refused however it is written, never dropped unseen.
        return std::unexpected("multiple root elements detected");
      } else {
        root = std::move(node);
      }
      break;
    }
    case XmlEvent::Kind::End: {
      if (stack.empty())
        return std::unexpected("unexpected closing tag without open element");
      XmlNode node = std::move(stack.back());
      stack.pop_back();
      if (!stack.empty()) {
        stack.back().children.push_back(std::move(node));
      } else if (root) {
        // A second root written with separate tags is noticed when it closes, not when it opens:
        // for `<a></a><b></b>` the error comes at `</b>`.
        return std::unexpected("multiple root elements detected");
      } else {
        root = std::move(node);
      }
      break;
    }
    case XmlEvent::Kind::Text: {
      if (stack.empty())
        break;
      // Text outside the root is ignored. Each event becomes its own segment, so a comment in the
      // middle of a sentence leaves two. If one reference is unknown, the whole run stays as
      // written, with its known references unresolved too.
      const std::string decoded = utils::lossy_utf8(ev->content);
      std::string text = normalize_text(xml_unescape(decoded).value_or(decoded));
      if (!text.empty())
        stack.back().text.push_back(std::move(text));
      break;
    }
    case XmlEvent::Kind::CData: {
      if (stack.empty())
        break;
      // References mean nothing inside CDATA, so nothing is unescaped. A section that is not valid
      // UTF-8 is dropped, unlike text, which is repaired.
      std::string text =
          utils::is_valid_utf8(ev->content) ? normalize_text(ev->content) : std::string();
      if (!text.empty())
        stack.back().text.push_back(std::move(text));
      break;
    }
    case XmlEvent::Kind::Eof:
      if (!stack.empty())
        return std::unexpected("unexpected EOF while parsing XML");
      if (!root)
        return std::unexpected("no XML root element found");
      return std::move(*root);
    default:
      break;
    }
  }
}

} // namespace

// An exception raised while building, such as a failed allocation, becomes an ordinary error
// string, so the caller can go on to the recovering parse as after any other failure.
std::expected<XmlNode, std::string> parse_xml_tree(std::string_view bytes) {
  try {
    return build_tree(bytes);
  } catch (const std::exception&) {
    return std::unexpected("XML parser panicked");
  }
}

namespace {

// Freeing a parser context does not free the document it produced, so each has its own deleter.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// libxml2 uses null for an absent string, and building a view from a null pointer is undefined, so
// null reads as empty.
std::string_view as_view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// libxml2 stores prefix and local name apart; this joins them again, as in "dc:title". A default
// namespace has no prefix, and the name then stays bare.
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

// libxml2 keeps namespace declarations out of the attribute list, while the strict reader treats
// them as plain attributes. They are put back as "xmlns" or "xmlns:prefix", ahead of the others;
// `render_node` sorts by name, so this order does not show there.
XmlNode node_from_element(const xmlNode* el) {
  XmlNode node;
  node.name = qualified_name(el->name, el->ns);
  for (const xmlNs* ns = el->nsDef; ns != nullptr; ns = ns->next) {
    node.attributes.emplace_back(ns->prefix != nullptr ? "xmlns:" + std::string(as_view(ns->prefix))
                                                       : std::string("xmlns"),
                                 std::string(as_view(ns->href)));
  }
  for (const xmlAttr* a = el->properties; a != nullptr; a = a->next) {
    std::string value;
    for (const xmlNode* c = a->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE)
        value += as_view(c->content);
    }
    node.attributes.emplace_back(qualified_name(a->name, a->ns), std::move(value));
  }
  return node;
}

// The tree as libxml2's recovering parse reads it, in the form the strict reader gives. Its text
// is valid UTF-8 already.
std::optional<XmlNode> node_tree(const xmlNode* root) {
  struct Frame {
    const xmlNode* next;
    XmlNode node;
    std::string text; // the text run being read
  };
  auto flush = [](Frame& f) {
    std::string text = normalize_text(f.text);
    if (!text.empty())
      f.node.text.push_back(std::move(text));
    f.text.clear();
  };
  std::vector<Frame> stack;
  stack.push_back({root->children, node_from_element(root), {}});
  while (true) {
    Frame& top = stack.back();
    const xmlNode* c = top.next;
    if (c == nullptr) {
      flush(top);
      XmlNode done = std::move(top.node);
      stack.pop_back();
      if (stack.empty())
        return done;
      stack.back().node.children.push_back(std::move(done));
      continue;
    }
    // The cursor moves on before the node is handled, because pushing a child frame may reallocate
    // `stack` and leave `top` dangling. Nothing may use `top` after that push.
    top.next = c->next;
    switch (c->type) {
    case XML_TEXT_NODE:
      top.text += as_view(c->content);
      break;
    case XML_ENTITY_REF_NODE:
      top.text += "&" + std::string(as_view(c->name)) + ";";
      break;
    case XML_CDATA_SECTION_NODE:
      // The run before the section is closed first and the section flushed by itself, so CDATA is
      // a segment of its own.
      flush(top);
      top.text = as_view(c->content);
      flush(top);
      break;
    case XML_ELEMENT_NODE:
      flush(top);
      stack.push_back({c->children, node_from_element(c), {}});
      break;
    default:
      flush(top);
      break;
    }
  }
}

// Only the form is tested, not whether the number names a character. "&#x41;" has digits from
// index 3 up to the ';' at 5 and passes; "&#;" has none and does not.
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
  while (i < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[i]))
                                 : std::isdigit(static_cast<unsigned char>(rest[i]))) != 0)
    ++i;
  return i > digits && i < rest.size() && rest[i] == ';';
}

// Every '&' that starts no predefined entity or character reference is written as "&amp;": a
// bare ampersand reads as itself, as does a reference to an entity, which is never expanded.
// Comments and CDATA sections are copied as they stand.
std::string escape_stray_ampersands(std::string_view text) {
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
std::optional<XmlNode> recover_xml_tree(std::string_view document) {
  const std::string escaped = escape_stray_ampersands(document);
  std::string_view utf8 = escaped;
  ensure_libxml_initialised();
  if (utf8.starts_with("\xEF\xBB\xBF"))
    utf8.remove_prefix(3);
  // `xmlCtxtReadMemory` takes its length as an int, so a longer buffer is refused before the cast
  // could cut it.
  if (utf8.size() > static_cast<std::size_t>(INT_MAX))
    return std::nullopt;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt)
    return std::nullopt;
  // The handler belongs to this one context and must be replaced before the read starts.
  ctxt->sax->entityDecl = ignore_entity_declaration;
  // The text has already been converted to UTF-8, so an encoding named in its own declaration no
  // longer holds; `XML_PARSE_IGNORE_ENC` and the explicit "UTF-8" keep libxml2 from decoding it
  // again.
  constexpr int kOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR |
                           XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
      ctxt.get(), utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", kOptions));
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr)
    return std::nullopt;
  return node_tree(root);
}

} // namespace

// Appends to `lines` in document order. The frames keep the true level while only the number of
// '#' is limited, so an element at level 8 still has children at level 9. `depth` 0 gives the root
// a single '#'.
void render_node(const XmlNode& root, std::size_t depth, std::vector<std::string>& lines) {
  struct Frame {
    const XmlNode* node;
    std::size_t level;
    std::size_t next;
  };
  auto open = [&lines](const XmlNode& node, std::size_t level) {
    lines.push_back(std::string(std::min<std::size_t>(level, 6), '#') + " " +
                    std::string(local_part(node.name)));
    std::vector<const std::pair<std::string, std::string>*> attrs;
    attrs.reserve(node.attributes.size());
    for (const auto& a : node.attributes)
      attrs.push_back(&a);
    // Pointers are sorted, so the tree stays untouched and no strings are copied. The stable sort
    // keeps attributes of equal name in document order.
    std::stable_sort(attrs.begin(), attrs.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* a : attrs)
      lines.push_back("- " + a->first + ": " + a->second);
    // All of an element's own text comes before its children: `<p>a<b>x</b>c</p>` gives the line
    // "a c" and then the heading for "b".
    if (!node.text.empty()) {
      std::string joined;
      for (const auto& t : node.text) {
        if (!joined.empty())
          joined.push_back(' ');
        joined += t;
      }
      lines.push_back(std::move(joined));
    }
  };
  std::vector<Frame> stack;
  open(root, depth + 1);
  stack.push_back({&root, depth + 1, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.node->children.size()) {
      stack.pop_back();
      continue;
    }
    // `child` refers into the tree, not into `stack`, so it stays valid when the push below
    // reallocates the frames.
    const XmlNode& child = top.node->children[top.next++];
    const std::size_t level = top.level + 1;
    lines.emplace_back();
    open(child, level);
    stack.push_back({&child, level, 0});
  }
}

// Only "url" children count, so the numbering has no gaps when others stand between them. A field
// gives a line only if it has text of its own: `<priority>0.5</priority>` becomes "- priority:
// 0.5", and one that holds just nested elements gives none. Attributes are not shown.
std::vector<std::string> render_sitemap_markdown(const XmlNode& root) {
  std::vector<std::string> lines{"# Sitemap"};
  std::size_t k = 0;
  for (const auto& url : root.children) {
    if (local_part(url.name) != "url")
      continue;
    lines.emplace_back();
    lines.push_back(fmt::format("## URL {}", ++k));
    for (const auto& field : url.children) {
      std::string text;
      for (const auto& t : field.text) {
        if (!text.empty())
          text.push_back(' ');
        text += t;
      }
      if (!text.empty())
        lines.push_back(fmt::format("- {}: {}", local_part(field.name), text));
    }
  }
  return lines;
}

// A document that cannot be parsed is an ordinary result with a failed outcome. The sections are
// built from `r.markdown`, so that has to be filled first.
ConvertFileResult failed_xml_result(const std::filesystem::path& path, std::string_view message,
                                    const ConvertArgs& args) {
  ConvertFileResult r;
  r.markdown = failure_body(path, ConversionErrorCode::CorruptDocument, message);
  r.sections = build_single_section(args, r.markdown);
  r.conversion_issue = "xml_parse_error";
  r.outcome = OutcomeFailed{std::string(message), {}, ConversionErrorCode::CorruptDocument};
  return r;
}

// The error side is used only when the file cannot be read; trouble with its content comes back as
// a failed or partial result.
std::expected<ConvertFileResult, XmlConvertError>
convert_xml_file_to_result(const std::filesystem::path& path, const ConvertArgs& args) {
  auto bytes = utils::read_file(path);
  if (!bytes) {
    return std::unexpected(XmlConvertError{
        fmt::format("failed to read {}: {}", utils::debug_quote(path.string()), bytes.error())});
  }
  // When no decoding is found, the strict reader gets the raw bytes and copes with invalid UTF-8
  // piece by piece, while the recovering parse below gets a repaired copy, as it is told its input
  // is UTF-8.
  const std::optional<std::string> decoded = decode_xml_bytes(*bytes);
  auto root = parse_xml_tree(decoded ? *decoded : *bytes);
  // An ill-formed document (a feed with a bare ampersand or an end tag cut short) keeps what a
  // recovering parse can read of it, marked as partial.
  std::optional<std::string> recovered_from;
  if (!root) {
    auto recovered = recover_xml_tree(decoded ? *decoded : utils::lossy_utf8(*bytes));
    if (!recovered)
      return failed_xml_result(path, root.error(), args);
    // The strict parse's error is saved before `root` is overwritten; it later opens the message
    // of the partial outcome.
    recovered_from = root.error();
    root = std::move(*recovered);
  }
  bytes->clear();

  std::vector<std::string> lines;
  // The local name is compared, so a root written with a prefix, such as "sm:urlset", also gets
  // the sitemap layout.
  if (local_part(root->name) == "urlset") {
    lines = render_sitemap_markdown(*root);
  } else {
    render_node(*root, 0, lines);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      joined.push_back('\n');
    joined += lines[i];
  }
  std::string markdown(utils::trim(joined));
  if (!is_body_profile(args.profile))
    markdown.push_back('\n');
  if (!recovered_from)
    return success_result(std::move(markdown), args);
  ConvertFileResult r;
  // The sections and the outcome take the text before the last step moves `markdown` into the
  // result.
  r.sections = build_single_section(args, markdown);
  r.conversion_issue = "xml_parse_error";
  r.outcome = OutcomePartial{markdown,
                             {},
                             fmt::format("{}; the document is not well-formed, and only what a "
                                         "recovering parse could read was converted",
                                         *recovered_from),
                             std::nullopt,
                             ConversionErrorCode::CorruptDocument};
  r.markdown = std::move(markdown);
  return r;
}

} // namespace vellumark::core
