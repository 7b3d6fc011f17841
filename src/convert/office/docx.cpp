#include "convert/office/docx.hpp"

#include "convert/archive/zip.hpp"
#include "convert/office/docx_spacing.hpp"
#include "convert/office/office_package.hpp"
#include "convert/parsing.hpp"
#include "convert/web/libxml_init.hpp"

#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <tuple>

namespace vellumark::convert {
namespace {

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// The same vocabulary in the strict form of the format, which Word writes when asked to.
constexpr std::string_view kWordStrictNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kDrawingNs =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view kDrawingStrictNs =
    "http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing";
constexpr std::string_view kCorruptIssue = "corrupt_docx";
constexpr std::string_view kCorruptMessage =
    "This DOCX file could not be parsed and may be corrupted.";
constexpr std::string_view kTooLargeMessage =
    "This DOCX file's document text inflates past the size limit of one part and was not "
    "converted.";
constexpr std::string_view kProtectedIssue = "password_protected";
constexpr std::string_view kProtectedMessage =
    "This DOCX file is password-protected. Save a copy without the password in Word and convert "
    "that copy.";
constexpr std::string_view kEmptyIssue = "unsupported_docx_structure";
constexpr std::string_view kEmptyMessage = "No extractable text was found in this DOCX structure.";

// Runs of Unicode white space become one space; both ends trimmed.
std::string normalize_whitespace(std::string_view text) {
  std::string out;
  for (auto word : utils::split_whitespace(text)) {
    if (!out.empty())
      out.push_back(' ');
    out += word;
  }
  return out;
}

// ---- XML ----------------------------------------------------------------------------------

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// A document type declaration stops the parse before its internal subset is read, so no entity
// declared there (or in an external subset) is ever defined, let alone expanded or fetched.
void refuse_doctype(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(user);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

std::expected<XmlDoc, std::string> parse_xml(std::string_view text) {
  ensure_libxml_initialised();
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected("part too large");
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt)
    return std::unexpected("out of memory");
  bool saw_doctype = false;
  ctxt->_private = &saw_doctype;
  ctxt->sax->internalSubset = refuse_doctype;
  // No XML_PARSE_HUGE: the default nesting limit (256) keeps the recursive walks below within
  // any thread's stack, and no real document comes near it.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                               "UTF-8", options));
  if (saw_doctype)
    return std::unexpected("document type declarations are not accepted");
  if (!doc || !ctxt->wellFormed)
    return std::unexpected("not well-formed XML");
  return doc;
}

std::string_view as_view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Called for every element a walk meets: kept inline, the common namespace tried first.
[[gnu::always_inline]] inline bool is_word_ns(std::string_view href) {
  return href == kWordNs || href == kWordStrictNs;
}

bool is_w_el(const xmlNode* node, std::string_view local) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         is_word_ns(as_view(node->ns->href)) && as_view(node->name) == local;
}

bool is_w_element(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         is_word_ns(as_view(node->ns->href));
}

// The attribute in the WordprocessingML namespace, else the same name without a namespace.
std::optional<std::string> w_attr(const xmlNode* node, const char* name) {
  const auto* n = reinterpret_cast<const xmlChar*>(name);
  xmlChar* v = xmlGetNsProp(node, n, reinterpret_cast<const xmlChar*>(kWordNs.data()));
  if (v == nullptr)
    v = xmlGetNsProp(node, n, reinterpret_cast<const xmlChar*>(kWordStrictNs.data()));
  if (v == nullptr)
    v = xmlGetNoNsProp(node, n);
  if (v == nullptr)
    return std::nullopt;
  std::string out(as_view(v));
  xmlFree(v);
  return out;
}

std::optional<std::string> no_ns_attr(const xmlNode* node, const char* name) {
  xmlChar* v = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr)
    return std::nullopt;
  std::string out(as_view(v));
  xmlFree(v);
  return out;
}

// The wp:docPr of a drawing, in the transitional or the strict namespace.
bool is_drawing_properties(const xmlNode* node) {
  if (node->type != XML_ELEMENT_NODE || node->ns == nullptr || as_view(node->name) != "docPr")
    return false;
  const std::string_view href = as_view(node->ns->href);
  return href == kDrawingNs || href == kDrawingStrictNs;
}

void append_descendant_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      out += as_view(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      append_descendant_text(c, out);
    }
  }
}

std::string descendant_text(const xmlNode* node) {
  std::string out;
  append_descendant_text(node, out);
  return out;
}

// The text of every w:t and w:delText below `node`, in document order, through any markup.
void append_run_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE)
      continue;
    if (is_w_el(c, "t") || is_w_el(c, "delText")) {
      append_descendant_text(c, out);
    } else {
      append_run_text(c, out);
    }
  }
}

const xmlNode* first_w_child(const xmlNode* node, std::string_view local) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (is_w_el(c, local))
      return c;
  }
  return nullptr;
}

const xmlNode* first_w_descendant(const xmlNode* node, std::string_view local) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE)
      continue;
    if (is_w_el(c, local))
      return c;
    if (const auto* found = first_w_descendant(c, local))
      return found;
  }
  return nullptr;
}

std::string escape_marker(std::string_view text, char marker) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == marker)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// `marker` + the text + `marker` (+ `suffix`), white space at either end of the text kept outside
// the markers as one space, so that the words beside a marked span stay apart and the markers
// still touch the text they enclose. Text of white space alone gives one space.
std::string wrap_marked(std::string_view text, std::string_view marker, std::string_view suffix) {
  const std::string core = normalize_whitespace(text);
  const bool lead = utils::trim_start(text).size() != text.size();
  const bool trail = utils::trim_end(text).size() != text.size();
  if (core.empty())
    return lead ? " " : "";
  std::string out = lead ? " " : "";
  out += marker;
  out += escape_marker(core, marker.front());
  out += marker;
  out += suffix;
  if (trail)
    out.push_back(' ');
  return out;
}

// Checks a stream of pieces for UTF-8: a sequence cut at the end of one piece is completed by the
// next.
class Utf8StreamCheck {
public:
  bool feed(std::string_view piece) {
    if (!pending_.empty()) {
      std::size_t i = 0;
      while (i < piece.size() && pending_.size() < sequence_length(pending_.front()))
        pending_.push_back(piece[i++]);
      piece.remove_prefix(i);
      if (pending_.size() < sequence_length(pending_.front()))
        return true;
      if (!utils::is_valid_utf8(pending_))
        return false;
      pending_.clear();
    }
    // Hold back a sequence that the end of the piece cuts short.
    std::size_t keep = piece.size();
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
      const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((byte & 0xC0) == 0x80)
        continue;
      if (sequence_length(piece[piece.size() - back]) > back)
        keep = piece.size() - back;
      break;
    }
    if (!utils::is_valid_utf8(piece.substr(0, keep)))
      return false;
    pending_.assign(piece.substr(keep));
    return true;
  }
  bool complete() const { return pending_.empty(); }

private:
  static std::size_t sequence_length(char lead) {
    const auto b = static_cast<unsigned char>(lead);
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  }
  std::string pending_;
};

// ---- Walk -----------------------------------------------------------------------------------

enum class Mode { Normal, Insertion, Deletion };

bool is_off_value(const std::optional<std::string>& v) {
  return v && (*v == "0" || *v == "false" || *v == "off");
}

// A w:strike or w:dstrike element switches strike-through on unless its value turns it off.
bool is_struck(const xmlNode* rpr) {
  for (const char* name : {"strike", "dstrike"}) {
    if (const auto* el = first_w_child(rpr, name);
        el != nullptr && !is_off_value(w_attr(el, "val")))
      return true;
  }
  return false;
}

bool is_underlined(const xmlNode* u) {
  const auto v = w_attr(u, "val");
  return !(v && (*v == "0" || *v == "none" || *v == "false"));
}

// The footnotes or the endnotes of a document: their elements by id, and the labels and texts of
// those the text has referred to so far.
struct NoteSet {
  explicit NoteSet(std::string prefix) : label_prefix(std::move(prefix)) {}
  std::string label_prefix;
  std::map<std::string, const xmlNode*, std::less<>> by_id;
  std::map<std::string, std::string, std::less<>> label_by_id; // empty label: the note is empty
  std::vector<std::pair<std::string, std::string>> written;
};

// Separators and continuation notices are layout, not notes.
void index_notes(const xmlDoc* doc, std::string_view element, NoteSet& notes) {
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr)
    return;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (!is_w_el(c, element))
      continue;
    const auto type = w_attr(c, "type");
    if (type && *type != "normal")
      continue;
    if (const auto id = w_attr(c, "id"))
      notes.by_id.insert_or_assign(*id, c);
  }
}

class Walker {
public:
  Walker(const CommentMap& comments, const StyleMap& styles, DocxExtractState& state,
         NoteSet& footnotes, NoteSet& endnotes)
      : comments_(comments), styles_(styles), state_(state), footnotes_(footnotes),
        endnotes_(endnotes) {}

  std::string paragraph_to_markdown(const xmlNode* p) {
    return normalize_whitespace(repair_paragraph_spacing(walk(p, Mode::Normal)));
  }

  std::string walk(const xmlNode* element, Mode mode) {
    std::string out;
    for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
      if (!is_w_element(c))
        continue;
      const std::string_view name = as_view(c->name);
      if (name == "r") {
        append_run(c, mode, out);
      } else if (name == "ins") {
        state_.has_tracked_changes = true;
        out += wrap_marked(walk(c, Mode::Insertion), "**", {});
      } else if (name == "del") {
        append_deletion(c, out);
      } else if (name == "sdt") {
        if (const auto* content = first_w_child(c, "sdtContent"))
          out += walk(content, mode);
      } else if (name == "moveFrom" || name == "moveTo") {
        // Moved text reads where it stands, at its old place and its new one.
        state_.has_tracked_changes = true;
        out += walk(c, mode);
      } else if (name == "commentRangeEnd" || name == "commentReference") {
        if (const auto id = w_attr(c, "id"))
          out += emit_comment_for_id(*id);
      } else if (name == "commentRangeStart") {
        // The comment is written where its range ends.
      } else {
        out += walk(c, mode);
      }
    }
    return out;
  }

private:
  // The text of every w:t and w:delText below `node`, in document order, through any markup, with
  // a mark where a footnote or an endnote is referred to.
  void collect_run_text(const xmlNode* node, std::string& out) {
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE)
        continue;
      if (is_w_el(c, "t") || is_w_el(c, "delText")) {
        append_descendant_text(c, out);
      } else if (is_w_el(c, "tab") || is_w_el(c, "ptab") || is_w_el(c, "br") || is_w_el(c, "cr")) {
        out.push_back(' '); // a reader sees the words on either side apart
      } else if (is_drawing_properties(c)) {
        // A picture reads as its description, the text Word offers as its alternative.
        if (const auto descr = no_ns_attr(c, "descr"))
          out += " " + *descr + " ";
      } else if (is_w_el(c, "footnoteReference")) {
        out += note_mark(c, footnotes_);
      } else if (is_w_el(c, "endnoteReference")) {
        out += note_mark(c, endnotes_);
      } else {
        collect_run_text(c, out);
      }
    }
  }

  // The note is rendered at its first reference; a note without text gets no mark.
  std::string note_mark(const xmlNode* reference, NoteSet& notes);

  void append_run(const xmlNode* run, Mode mode, std::string& out) {
    append_run_text(run, mode, out);
    // A reference mark inside a run is all the anchor a comment without a range has.
    for (const xmlNode* c = run->children; c != nullptr; c = c->next) {
      if (is_w_el(c, "commentReference")) {
        if (const auto id = w_attr(c, "id"))
          out += emit_comment_for_id(*id);
      }
    }
  }

  // Strike-through and underline are formatting: they are marked, but are not revisions.
  void append_run_text(const xmlNode* run, Mode mode, std::string& out) {
    std::string text;
    collect_run_text(run, text);
    if (text.empty())
      return;
    // Runs keep their own spaces: white space is normalised over the whole paragraph, since
    // Word splits text into runs anywhere, between words as well as inside them.
    if (mode != Mode::Normal) {
      out += text;
      return;
    }
    const xmlNode* rpr = first_w_child(run, "rPr");
    if (rpr != nullptr && is_struck(rpr)) {
      out += wrap_marked(text, "~~", {});
      return;
    }
    if (const xmlNode* u = rpr ? first_w_child(rpr, "u") : nullptr; u && is_underlined(u)) {
      out += wrap_marked(text, "**", {});
      return;
    }
    out += text;
  }

  void append_deletion(const xmlNode* del, std::string& out) {
    state_.has_tracked_changes = true;
    const auto author = w_attr(del, "author");
    const std::string inner = walk(del, Mode::Deletion);
    if (normalize_whitespace(inner).empty()) {
      out += wrap_marked(inner, "~~", {});
      return;
    }
    const std::string mark =
        author && !author->empty() ? "[^" + footnote_id_for(*author) + "]" : std::string();
    out += wrap_marked(inner, "~~", mark);
  }

  std::string footnote_id_for(const std::string& author) {
    if (auto it = state_.footnote_id_by_author.find(author);
        it != state_.footnote_id_by_author.end())
      return it->second;
    std::string slug;
    for (std::size_t i = 0; i < author.size();) {
      const char32_t cp = utils::decode_utf8_at(author, i);
      if (cp >= 'A' && cp <= 'Z') {
        slug.push_back(static_cast<char>(cp - 'A' + 'a'));
      } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
        slug.push_back(static_cast<char>(cp));
      } else if (utils::is_unicode_whitespace(cp) || cp == '-' || cp == '_') {
        if (!slug.empty() && slug.back() != '-')
          slug.push_back('-');
      }
    }
    slug = std::string(utils::trim_chars(slug, "-"));
    if (slug.size() > 48)
      slug.resize(48);
    if (slug.empty())
      slug = "author";
    std::string candidate = "del-" + slug;
    for (int k = 2; state_.used_footnote_ids.contains(candidate); ++k) {
      candidate = "del-" + slug + "-" + std::to_string(k);
    }
    state_.used_footnote_ids.insert(candidate);
    state_.footnote_id_by_author.emplace(author, candidate);
    state_.footnotes.emplace_back(candidate, "Deletion by " + author);
    return candidate;
  }

  std::string emit_comment_for_id(const std::string& id) {
    if (state_.emitted_comment_ids.contains(id))
      return "";
    const auto it = comments_.find(id);
    if (it == comments_.end())
      return "";
    state_.emitted_comment_ids.insert(id);
    // A comment written into the text is a reviewer's mark, as a revision is.
    state_.has_tracked_changes = true;
    return " [COMMENT \u2014 " + it->second.author + ": " + normalize_whitespace(it->second.text) +
           "]";
  }

  const CommentMap& comments_;
  const StyleMap& styles_;
  DocxExtractState& state_;
  NoteSet& footnotes_;
  NoteSet& endnotes_;
};

// The children of `parent`, with the content of every content control (w:sdt) standing in its
// place: controls wrap paragraphs, tables, rows and cells alike. Nesting is bounded by the parser.
template <class Visit> void visit_unwrapped(const xmlNode* node, Visit& visit) {
  if (is_w_el(node, "sdt")) {
    if (const auto* content = first_w_child(node, "sdtContent")) {
      for (const xmlNode* c = content->children; c != nullptr; c = c->next)
        visit_unwrapped(c, visit);
    }
  } else if (node->type == XML_ELEMENT_NODE) {
    visit(node);
  }
}

template <class Visit> void for_each_unwrapped(const xmlNode* parent, Visit&& visit) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next)
    visit_unwrapped(c, visit);
}

std::string paragraph_to_plain_text(const xmlNode* p) {
  std::string text;
  append_run_text(p, text);
  return normalize_whitespace(text);
}

int heading_level(std::string_view s) {
  for (int level = 1; level <= 3; ++level) {
    const std::string compact = "heading" + std::to_string(level);
    if (s.find(compact) != std::string_view::npos || s == "heading " + std::to_string(level))
      return level;
  }
  return 0;
}

bool has_list_name(std::string_view s) {
  return s.find("bullet") != std::string_view::npos || s.find("number") != std::string_view::npos;
}

// Numbering set on the style or on a style it inherits from.
bool style_is_numbered(const StyleMap& styles, std::string_view id) {
  for (int depth = 0; depth < 16 && !id.empty(); ++depth) {
    const auto it = styles.find(id);
    if (it == styles.end())
      return false;
    if (it->second.numbered)
      return *it->second.numbered;
    id = it->second.based_on;
  }
  return false;
}

// Headings and lists are recognised by the style id and, since Word names the ids of its
// built-in styles in the document's language ("berschrift1", "Listenabsatz"), by the style's
// name as well.
std::optional<std::string> render_docx_paragraph(const xmlNode* p, Walker& walker,
                                                 const StyleMap& styles) {
  std::optional<std::string> style;
  if (const auto* el = first_w_descendant(p, "pStyle"))
    style = w_attr(el, "val");
  std::optional<std::string> numbering;
  if (const auto* el = first_w_descendant(p, "numId"))
    numbering = w_attr(el, "val");
  std::string text = normalize_whitespace(walker.paragraph_to_markdown(p));
  if (text.empty())
    return std::nullopt;
  const std::string s = utils::ascii_lower(style.value_or(""));
  std::string name;
  if (style) {
    if (const auto it = styles.find(*style); it != styles.end())
      name = utils::ascii_lower(it->second.name);
  }
  int level = heading_level(s);
  if (level == 0)
    level = heading_level(name);
  if (level > 0)
    return std::string(static_cast<std::size_t>(level), '#') + " " + text;
  if (numbering || has_list_name(s) || has_list_name(name) ||
      (style && style_is_numbered(styles, *style)))
    return "- " + text;
  return text;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += sep;
    out += items[i];
  }
  return out;
}

std::string cell_text(const xmlNode* tc, Walker& walker) {
  std::vector<std::string> parts;
  for_each_unwrapped(tc, [&](const xmlNode* c) {
    if (!is_w_el(c, "p"))
      return;
    std::string t = normalize_whitespace(walker.paragraph_to_markdown(c));
    if (!t.empty())
      parts.push_back(std::move(t));
  });
  if (!parts.empty())
    return join(parts, " ");
  for_each_unwrapped(tc, [&](const xmlNode* c) {
    if (!is_w_el(c, "p"))
      return;
    std::string t = paragraph_to_plain_text(c);
    if (!t.empty())
      parts.push_back(std::move(t));
  });
  return normalize_whitespace(join(parts, " "));
}

// Word makes tables of at most 63 columns; a count past that is damage, not layout.
constexpr long kMaxGridColumns = 63;

// The number in the w:val of `parent`'s `local` child, within [low, kMaxGridColumns].
long grid_count(const xmlNode* parent, std::string_view local, long low) {
  const xmlNode* el = parent != nullptr ? first_w_child(parent, local) : nullptr;
  if (el == nullptr)
    return low;
  const auto v = w_attr(el, "val");
  long n = low;
  if (v)
    std::from_chars(v->data(), v->data() + v->size(), n);
  return std::clamp(n, low, kMaxGridColumns);
}

// A vertically merged cell other than the first of its run continues the cell above it.
bool continues_merge(const xmlNode* tc_pr) {
  const xmlNode* v = tc_pr != nullptr ? first_w_child(tc_pr, "vMerge") : nullptr;
  if (v == nullptr)
    return false;
  const auto val = w_attr(v, "val");
  return !val || *val == "continue";
}

std::optional<std::string> table_to_markdown_tree(const xmlNode* tbl, Walker& walker) {
  std::vector<std::vector<std::string>> rows;
  for_each_unwrapped(tbl, [&](const xmlNode* tr) {
    if (!is_w_el(tr, "tr"))
      return;
    // Cells stand in the grid columns they span, so the cells after a merge keep their columns.
    const xmlNode* tr_pr = first_w_child(tr, "trPr");
    std::vector<std::string> cells(static_cast<std::size_t>(grid_count(tr_pr, "gridBefore", 0)));
    bool any = false;
    for_each_unwrapped(tr, [&](const xmlNode* tc) {
      if (!is_w_el(tc, "tc"))
        return;
      any = true;
      const xmlNode* tc_pr = first_w_child(tc, "tcPr");
      cells.push_back(continues_merge(tc_pr) ? std::string() : cell_text(tc, walker));
      cells.resize(cells.size() + static_cast<std::size_t>(grid_count(tc_pr, "gridSpan", 1) - 1));
    });
    if (!any)
      return;
    cells.resize(cells.size() + static_cast<std::size_t>(grid_count(tr_pr, "gridAfter", 0)));
    rows.push_back(std::move(cells));
  });
  if (rows.empty())
    return std::nullopt;
  std::size_t width = 0;
  for (const auto& r : rows)
    width = std::max(width, r.size());
  auto line = [width](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (std::size_t i = 0; i < width; ++i) {
      out += ' ';
      if (i < cells.size())
        out += utils::replace_all(cells[i], "|", "\\|");
      out += " |";
    }
    return out;
  };
  std::string out = line(rows.front());
  out += "\n" + line(std::vector<std::string>(width, "---"));
  for (std::size_t i = 1; i < rows.size(); ++i)
    out += "\n" + line(rows[i]);
  return out;
}

bool is_list_block(std::string_view trimmed) {
  return trimmed.starts_with("- ") || (trimmed.size() >= 3 && trimmed.starts_with("1. "));
}

// A note's paragraphs run on as one line, as in the text; its lists and tables keep their lines,
// in blocks of their own indented under the note. A note that opens with one of those starts on
// the line after its label.
std::string Walker::note_mark(const xmlNode* reference, NoteSet& notes) {
  const auto id = w_attr(reference, "id");
  if (!id)
    return "";
  if (const auto it = notes.label_by_id.find(*id); it != notes.label_by_id.end())
    return it->second.empty() ? "" : "[^" + it->second + "]";
  const auto note = notes.by_id.find(*id);
  if (note == notes.by_id.end())
    return "";
  notes.label_by_id.emplace(*id, std::string()); // a note that refers to itself ends here
  enum class Kind { Text, Item, Table };
  std::vector<std::pair<Kind, std::string>> parts;
  for_each_unwrapped(note->second, [&](const xmlNode* c) {
    std::optional<std::string> block;
    Kind kind = Kind::Table;
    if (is_w_el(c, "p")) {
      block = render_docx_paragraph(c, *this, styles_);
      // A heading style in a note is only its look.
      if (block && block->starts_with('#') && block->find("# ") < block->find_first_not_of('#'))
        block = block->substr(block->find("# ") + 2);
      kind = block && is_list_block(*block) ? Kind::Item : Kind::Text;
    } else if (is_w_el(c, "tbl")) {
      block = table_to_markdown_tree(c, *this);
    }
    if (!block || block->empty())
      return;
    if (!parts.empty() && kind != Kind::Table && parts.back().first == kind)
      parts.back().second += (kind == Kind::Item ? "\n" : " ") + *block;
    else
      parts.emplace_back(kind, std::move(*block));
  });
  if (parts.empty())
    return "";
  // The lines of the note, the label's own first; blocks stand a blank line apart.
  std::vector<std::string_view> lines;
  if (parts.front().first != Kind::Text)
    lines.emplace_back();
  for (const auto& [kind, block] : parts) {
    if (!lines.empty() && !(lines.size() == 1 && lines.front().empty()))
      lines.emplace_back();
    for (auto line : utils::split(block, '\n'))
      lines.push_back(line);
  }
  std::string text(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i)
    text += lines[i].empty() ? "\n" : "\n    " + std::string(lines[i]);
  const std::string label = notes.label_prefix + std::to_string(notes.written.size() + 1);
  notes.written.emplace_back(label, std::move(text));
  notes.label_by_id.insert_or_assign(*id, label);
  return "[^" + label + "]";
}

// ---- Assembly -------------------------------------------------------------------------------

bool has_title_heading(std::string_view body) {
  for (auto line : utils::split(body, '\n')) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = utils::trim(line);
    if (line.size() >= 2 && line.starts_with("# "))
      return true;
  }
  return false;
}

std::string build_docx_frontmatter(const std::string& title, const std::string& file_name,
                                   const std::vector<std::string>& tags, const std::string& summary,
                                   const std::string& timestamp, bool has_tracked_changes) {
  std::string out = "---\n";
  out += "title: " + yaml_string(title) + "\n";
  out += "source_file: " + yaml_string(file_name) + "\n";
  out += "converted_on: '" + timestamp + "'\n";
  out += "document_type: docx\n";
  if (has_tracked_changes)
    out += "has_tracked_changes: true\n";
  out += "tags:\n";
  for (const auto& t : tags)
    out += "- " + yaml_string(t) + "\n";
  out += "summary: " + yaml_string(summary) + "\n";
  out += "generated_by_vellumark: true\n";
  out += "generator: Vellumark\n";
  out += "generated_on: '" + timestamp + "'\n";
  out += "---\n\n";
  return out;
}

ConvertFileResult docx_empty_result(const std::filesystem::path& path, const ConvertArgs& args,
                                    std::string_view issue, std::string_view message,
                                    ConversionErrorCode code) {
  EmptyResultOptions options;
  options.document_type = "docx";
  options.code = code;
  options.default_title = "document";
  options.default_file_name = "unknown.docx";
  return structured_empty_result(path, args, issue, message, options);
}

} // namespace

CommentMap parse_comments(std::string_view comments_xml) {
  CommentMap map;
  auto doc = parse_xml(comments_xml);
  if (!doc)
    return map;
  // Document order, iteratively: comments may sit anywhere in the part.
  std::vector<const xmlNode*> stack;
  for (const xmlNode* n = xmlDocGetRootElement(doc->get()); n != nullptr; n = n->next)
    stack.push_back(n);
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type != XML_ELEMENT_NODE)
      continue;
    std::vector<const xmlNode*> children;
    for (const xmlNode* c = n->children; c != nullptr; c = c->next)
      children.push_back(c);
    stack.insert(stack.end(), children.rbegin(), children.rend());
    if (!is_w_el(n, "comment"))
      continue;
    const auto id = w_attr(n, "id");
    if (!id)
      continue;
    CommentInfo info;
    info.author = w_attr(n, "author").value_or("Unknown");
    std::vector<std::string> parts;
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (!is_w_el(c, "p"))
        continue;
      std::string t = normalize_whitespace(descendant_text(c));
      if (!t.empty())
        parts.push_back(std::move(t));
    }
    info.text = parts.empty() ? normalize_whitespace(descendant_text(n)) : join(parts, " ");
    map.insert_or_assign(*id, std::move(info));
  }
  return map;
}

StyleMap parse_styles(std::string_view styles_xml) {
  StyleMap map;
  auto doc = parse_xml(styles_xml);
  if (!doc)
    return map;
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  for (const xmlNode* c = root != nullptr ? root->children : nullptr; c != nullptr; c = c->next) {
    if (!is_w_el(c, "style"))
      continue;
    const auto type = w_attr(c, "type");
    const auto id = w_attr(c, "styleId");
    if (!id || (type && *type != "paragraph"))
      continue;
    StyleInfo info;
    if (const auto* el = first_w_child(c, "name"))
      info.name = w_attr(el, "val").value_or("");
    if (const auto* el = first_w_child(c, "basedOn"))
      info.based_on = w_attr(el, "val").value_or("");
    if (const auto* ppr = first_w_child(c, "pPr")) {
      const auto* num_pr = first_w_child(ppr, "numPr");
      const auto* num_id = num_pr != nullptr ? first_w_child(num_pr, "numId") : nullptr;
      // Numbering id 0 is how a style switches inherited numbering off.
      if (num_id != nullptr)
        info.numbered = w_attr(num_id, "val").value_or("0") != "0";
    }
    map.insert_or_assign(*id, std::move(info));
  }
  return map;
}

namespace {

struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using XmlReader = std::unique_ptr<xmlTextReader, ReaderFree>;

// As in parse_xml: no network, no external subset, the default nesting limit.
constexpr int kReaderOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

bool reader_is_w(xmlTextReader* reader, std::string_view local) {
  return as_view(xmlTextReaderConstLocalName(reader)) == local &&
         is_word_ns(as_view(xmlTextReaderConstNamespaceUri(reader)));
}

// The body's children are expanded one at a time and rendered; the reader frees each subtree
// as it moves past it. A document type declaration ends the read before anything is rendered.
std::expected<DocxBlocks, std::string>
read_document_blocks(xmlTextReader* reader, const CommentMap& comments, const DocxSideParts& side) {
  if (reader == nullptr)
    return std::unexpected("out of memory");
  // The notes parts' trees live as long as the walk that renders notes from them.
  NoteSet footnotes("fn");
  NoteSet endnotes("en");
  std::vector<XmlDoc> note_docs;
  for (auto [xml, element, notes] : {std::tuple{&side.footnotes_xml, "footnote", &footnotes},
                                     std::tuple{&side.endnotes_xml, "endnote", &endnotes}}) {
    if (xml->empty())
      continue;
    if (auto parsed = parse_xml(*xml)) {
      index_notes(parsed->get(), element, *notes);
      note_docs.push_back(std::move(*parsed));
    }
  }
  DocxBlocks out;
  Walker walker(comments, side.styles, out.state, footnotes, endnotes);
  auto render_block = [&](const xmlNode* c) {
    std::optional<std::string> block;
    if (is_w_el(c, "p")) {
      block = render_docx_paragraph(c, walker, side.styles);
    } else if (is_w_el(c, "tbl")) {
      block = table_to_markdown_tree(c, walker);
    }
    if (block)
      out.blocks.push_back(std::move(*block));
  };

  bool seen_body = false;
  int body_depth = -1; // while inside the first body
  int rc = xmlTextReaderRead(reader);
  while (rc == 1) {
    const int type = xmlTextReaderNodeType(reader);
    if (type == XML_READER_TYPE_DOCUMENT_TYPE)
      return std::unexpected("document type declarations are not accepted");
    const int depth = xmlTextReaderDepth(reader);
    if (body_depth >= 0 && type == XML_READER_TYPE_ELEMENT && depth == body_depth + 1) {
      const xmlNode* node = xmlTextReaderExpand(reader);
      if (node == nullptr)
        break;
      visit_unwrapped(node, render_block);
      rc = xmlTextReaderNext(reader);
      continue;
    }
    if (body_depth >= 0 && type == XML_READER_TYPE_END_ELEMENT && depth == body_depth) {
      body_depth = -1;
    } else if (!seen_body && type == XML_READER_TYPE_ELEMENT && reader_is_w(reader, "body")) {
      seen_body = true;
      if (xmlTextReaderIsEmptyElement(reader) == 0)
        body_depth = depth;
    }
    rc = xmlTextReaderRead(reader);
  }
  if (rc != 0)
    return std::unexpected("not well-formed XML");
  if (!seen_body)
    return std::unexpected("no document body");
  if (out.blocks.empty())
    return std::unexpected("no text in the document body");
  out.notes = std::move(footnotes.written);
  out.notes.insert(out.notes.end(), endnotes.written.begin(), endnotes.written.end());
  return out;
}

int call_part_reader(void* context, char* buffer, int size) {
  return (*static_cast<const DocxPartReader*>(context))(buffer, size);
}

int close_nothing(void*) {
  return 0;
}

} // namespace

std::expected<DocxBlocks, std::string> parse_document_blocks_tree(std::string_view document_xml,
                                                                  const CommentMap& comments,
                                                                  const DocxSideParts& side) {
  ensure_libxml_initialised();
  if (document_xml.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected("part too large");
  XmlReader reader(xmlReaderForMemory(document_xml.data(), static_cast<int>(document_xml.size()),
                                      nullptr, "UTF-8", kReaderOptions));
  return read_document_blocks(reader.get(), comments, side);
}

std::expected<DocxBlocks, std::string> parse_document_blocks_stream(const DocxPartReader& read,
                                                                    const CommentMap& comments,
                                                                    const DocxSideParts& side) {
  ensure_libxml_initialised();
  XmlReader reader(xmlReaderForIO(call_part_reader, close_nothing,
                                  const_cast<DocxPartReader*>(&read), nullptr, "UTF-8",
                                  kReaderOptions));
  return read_document_blocks(reader.get(), comments, side);
}

std::string compact_list_blocks(const std::vector<std::string>& blocks) {
  // One pass into the result: a long document's blocks are not copied again on the way.
  std::string out;
  bool in_list = false; // the last block written was a list item
  for (const auto& block : blocks) {
    const std::string_view t = utils::trim(block);
    const bool item = is_list_block(t);
    if (t.empty()) {
      in_list = false; // an empty block ends a list, and is itself left out
      continue;
    }
    if (!out.empty())
      out += item && in_list ? "\n" : "\n\n";
    if (item && !t.starts_with("- ")) {
      out += "- ";
      out += utils::trim(t.substr(3));
    } else {
      out += t;
    }
    in_list = item;
  }
  return std::string(utils::trim(out));
}

ConvertFileResult convert_docx_file_to_result(const std::filesystem::path& path,
                                              const ConvertArgs& args) {
  const std::string title = utils::file_stem_utf8(path).value_or("document");
  const std::string file_name = utils::file_name_utf8(path).value_or("unknown.docx");
  auto corrupt = [&] {
    return docx_empty_result(path, args, kCorruptIssue, kCorruptMessage,
                             ConversionErrorCode::CorruptDocument);
  };

  auto too_large = [&] {
    return docx_empty_result(path, args, kCorruptIssue, kTooLargeMessage,
                             ConversionErrorCode::CorruptDocument);
  };

  auto archive = ZipArchive::open_file(path);
  if (!archive && is_password_protected_package(path)) {
    return docx_empty_result(path, args, kProtectedIssue, kProtectedMessage,
                             ConversionErrorCode::UnsupportedFileType);
  }
  if (!archive)
    return corrupt();
  // The package relationships name the main part and the parts beside it; the usual names
  // stand in when a writer left them out.
  constexpr std::string_view kUsualDocumentPart = "word/document.xml";
  const auto main_part = related_part(read_part_relationships(*archive, ""), "officeDocument");
  auto document_index = archive->index_of(main_part.value_or(std::string(kUsualDocumentPart)));
  if (!document_index)
    document_index = archive->index_of(kUsualDocumentPart);
  if (!document_index)
    return corrupt();
  const auto document_rels =
      read_part_relationships(*archive, archive->name_at(*document_index).value_or(""));
  // The document part streams from the archive into the parser; it is never held whole.
  auto document = archive->open_entry(*document_index);
  if (!document)
    return document.error().kind == ZipError::Kind::TooLarge ? too_large() : corrupt();

  // The other parts are optional: one that is missing or unreadable is left out.
  auto optional_part = [&](std::string_view kind) -> std::string {
    const std::string name =
        related_part(document_rels, kind).value_or("word/" + std::string(kind) + ".xml");
    const auto index = archive->index_of(name);
    if (!index)
      return {};
    auto text = archive->read(*index);
    return text && utils::is_valid_utf8(*text) ? std::move(*text) : std::string();
  };
  const CommentMap comments = parse_comments(optional_part("comments"));
  DocxSideParts side;
  side.styles = parse_styles(optional_part("styles"));
  side.footnotes_xml = optional_part("footnotes");
  side.endnotes_xml = optional_part("endnotes");

  std::optional<ZipError> read_error;
  bool bad_text = false;
  Utf8StreamCheck utf8;
  const DocxPartReader read_document = [&](char* buffer, int size) -> int {
    auto n = document->read(buffer, static_cast<std::size_t>(std::max(size, 0)));
    if (!n) {
      read_error = n.error();
      return -1;
    }
    if (!utf8.feed(std::string_view(buffer, *n)) || (*n == 0 && !utf8.complete())) {
      bad_text = true;
      return -1;
    }
    return static_cast<int>(*n);
  };
  auto parsed = parse_document_blocks_stream(read_document, comments, side);
  if (read_error && read_error->kind == ZipError::Kind::TooLarge)
    return too_large();
  if (read_error || bad_text)
    return corrupt();
  if (!parsed) {
    return docx_empty_result(path, args, kEmptyIssue, kEmptyMessage,
                             ConversionErrorCode::EmptyTextLayer);
  }

  std::string body = compact_list_blocks(parsed->blocks);
  parsed->blocks = {};
  if (!has_title_heading(body))
    body = "# " + title + "\n\n" + body;
  if (!parsed->notes.empty() || !parsed->state.footnotes.empty()) {
    body += "\n\n";
    for (const auto& [label, text] : parsed->notes)
      body += "[^" + label + "]:" + (text.starts_with('\n') ? "" : " ") + text + "\n";
    for (const auto& [id, text] : parsed->state.footnotes)
      body += "[^" + id + "]: " + text + "\n";
    body = std::string(utils::trim_end(body));
  }

  std::string markdown;
  if (is_body_profile(args.profile)) {
    markdown = std::move(body);
  } else {
    const std::string timestamp = utils::now_local_string();
    const auto tags = infer_tags(path, "docx", title, SlugRule::Bounded);
    const auto summary = infer_summary(title, "docx", utils::count_words(body));
    markdown = build_docx_frontmatter(title, file_name, tags, summary, timestamp,
                                      parsed->state.has_tracked_changes) +
               body;
  }
  ConvertFileResult r;
  r.sections = build_single_section(args, markdown);
  r.outcome = OutcomeSuccess{markdown, {}, std::nullopt};
  r.markdown = std::move(markdown);
  flag_non_text_output(r);
  return r;
}

} // namespace vellumark::convert