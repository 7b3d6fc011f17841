/*
 * Gives each document placed in a combined text a numbered declaration and a navigation record,
 * and reads both back. The emitter holds one document open at a time: a begin call returns the
 * declaration text, the setters add details, a finish call files the entry, and into_navigation_v1
 * hands over what was collected. Calls out of that order return an error. The record then goes to
 * JSON text and comes back through the Decode specialisations at the end. The declaration layout
 * is spelled out in the writer, the escaper, the regex and the fixed-text search, so a change to
 * one must be made in all four.
 */
#include "pack/output/navigation.hpp"

#include "pack/output/navigation_summaries.hpp"
#include "store/metadata.hpp"
#include "utils/json_dump.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace vellumark::pack {

using utils::json::Json;

// The same keys are written by hand in navigation_file_text and read by name or by position in the
// decoders below, so a new field has to be added in each of them.
Json to_json(const ContextPackNavEntryV1& e) {
  Json j = Json::object();
  j["ctx_id"] = e.ctx_id;
  j["file_id"] = e.file_id;
  j["name"] = e.name;
  j["doc_type"] = e.doc_type;
  j["source"] = e.source;
  j["summary"] = e.summary;
  if (e.page_count) {
    j["page_count"] = *e.page_count;
  }
  if (e.pages_extracted) {
    j["pages_extracted"] = *e.pages_extracted;
  }
  if (e.conversion_issue) {
    j["conversion_issue"] = *e.conversion_issue;
  }
  if (e.parent_ctx_id) {
    j["parent_ctx_id"] = *e.parent_ctx_id;
  }
  return j;
}

Json to_json(const ContextPackNavigationV1& n) {
  Json entries = Json::array();
  for (const auto& e : n.entries) {
    entries.push_back(to_json(e));
  }
  Json j = Json::object();
  j["v"] = n.v;
  j["file_tree_markdown"] = n.file_tree_markdown;
  j["entries"] = std::move(entries);
  return j;
}

// Nothing ties this to to_json except the matching key names and order; change both together. An
// exception thrown while the text is built, such as a failed allocation, is returned as the error
// text.
std::expected<std::string, std::string> navigation_file_text(const ContextPackNavigationV1& n) {
  // The text of `to_json(n)` with two-space indentation, written straight from the record: a
  // pack names thousands of documents, and a JSON tree of them costs more than the writing.
  try {
    // Only an estimate for one up-front allocation: the constants leave room for keys, punctuation
    // and short values. Escaping can make the text longer than this, in which case the string
    // simply grows.
    std::size_t size = n.file_tree_markdown.size() + 64;
    for (const auto& e : n.entries) {
      size += e.name.size() + e.source.size() + e.summary.size() + e.file_id.size() + 160;
    }
    std::string out;
    out.reserve(size);
    out += '{';
    utils::append_json_integer_member(out, 1, "v", n.v);
    out += ',';
    utils::append_json_text_member(out, 1, "file_tree_markdown", n.file_tree_markdown);
    out += ',';
    utils::append_json_key(out, 1, "entries");
    if (n.entries.empty()) {
      out += "[]";
    } else {
      out += '[';
      bool first = true;
      for (const auto& e : n.entries) {
        // The comma goes in front of each entry but the first, so none trails the last one. Entry
        // braces sit at depth 2, four spaces in, and their members are written at depth 3.
        out += first ? "\n    {" : ",\n    {";
        first = false;
        utils::append_json_text_member(out, 3, "ctx_id", e.ctx_id);
        out += ',';
        utils::append_json_text_member(out, 3, "file_id", e.file_id);
        out += ',';
        utils::append_json_text_member(out, 3, "name", e.name);
        out += ',';
        utils::append_json_text_member(out, 3, "doc_type", e.doc_type);
        out += ',';
        utils::append_json_text_member(out, 3, "source", e.source);
        out += ',';
        utils::append_json_text_member(out, 3, "summary", e.summary);
        // Each optional member brings its own leading comma, so leaving out any combination of
        // them still gives valid JSON.
        if (e.page_count) {
          out += ',';
          utils::append_json_integer_member(out, 3, "page_count", *e.page_count);
        }
        if (e.pages_extracted) {
          out += ',';
          utils::append_json_integer_member(out, 3, "pages_extracted", *e.pages_extracted);
        }
        if (e.conversion_issue) {
          out += ',';
          utils::append_json_text_member(out, 3, "conversion_issue", *e.conversion_issue);
        }
        if (e.parent_ctx_id) {
          out += ',';
          utils::append_json_text_member(out, 3, "parent_ctx_id", *e.parent_ctx_id);
        }
        out += "\n    }";
      }
      out += "\n  ]";
    }
    out += "\n}";
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

// Accepts the objects this code writes and also records given as arrays of values, since the
// Decode specialisations take both.
std::expected<ContextPackNavigationV1, std::string> parse_navigation_v1(std::string_view text) {
  return utils::json::decode_text<ContextPackNavigationV1>(text);
}

// Three digits is a minimum width: 7 gives "ctx_007" and 1000 gives "ctx_1000". Readers therefore
// have to accept three or more digits.
std::string format_ctx_id(std::uint64_t number) {
  return fmt::format("ctx_{:03}", number);
}

// The leading blank line makes the bracket open a line whatever text came before, and the blank
// line after the bracket is part of what the searches match. Without either, the declaration would
// not be found again.
std::string ctx_declaration(std::string_view ctx_id, std::string_view title) {
  return fmt::format("\n\n[id: {}]\n\n# {}\n\n", ctx_id, title);
}

// Copies the text in pieces, each ending just before a bracket that needs a backslash. For
// "a\n[id: ctx_001]" the hit is at 2: "a\n" is copied, the backslash added, and the rest follows
// from offset 2. Digits are not checked, so the test is wider than the one the searches use.
std::optional<std::string> escaped_ctx_declarations(std::string_view text) {
  constexpr std::string_view kOpen = "[id: ctx_";
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos;
       at = text.find(kOpen, at + kOpen.size())) {
    // A match inside a line cannot open a declaration, so it stays as it is.
    if (at != 0 && text[at - 1] != '\n')
      continue;
    // The copy is made at the first hit only. The 16 spare bytes hold that many backslashes before
    // the string has to grow.
    if (!out)
      out.emplace().reserve(text.size() + 16);
    out->append(text, copied, at - copied);
    out->push_back('\\');
    // The bracket itself is not copied yet; it begins the next piece or the tail.
    copied = at;
  }
  if (out)
    out->append(text, copied, std::string_view::npos);
  return out;
}

CombineNavEmitter::CombineNavEmitter(std::string file_tree_markdown)
    : file_tree_markdown_(std::move(file_tree_markdown)) {}

std::expected<std::string, std::string> CombineNavEmitter::begin_doc(std::string_view file_id,
                                                                     std::string_view title,
                                                                     std::string_view doc_type,
                                                                     std::string_view source) {
  // Checked before the counter is used, so a refused call does not consume a number.
  if (open_doc_) {
    return std::unexpected(
        "CombineNavEmitter: begin_doc called while a document is open (missing finish_doc)");
  }
  return begin_doc_with_ctx_id(format_ctx_id(next_ctx_number_++), file_id, title, doc_type,
                               source);
}

// Takes the identifier as given and leaves the counter alone. Identifiers should come from
// allocate_ctx_ids, because one made up elsewhere could meet a number begin_doc hands out later.
std::expected<std::string, std::string>
CombineNavEmitter::begin_doc_with_ctx_id(std::string_view ctx_id, std::string_view file_id,
                                         std::string_view title, std::string_view doc_type,
                                         std::string_view source) {
  if (open_doc_) {
    return std::unexpected("CombineNavEmitter: begin_doc_with_ctx_id called while a document is "
                           "open (missing finish_doc)");
  }
  PendingDoc doc;
  doc.ctx_id = ctx_id;
  doc.file_id = file_id;
  doc.name = title;
  // The normalised type is what the entry keeps and what finish_doc passes to nav_summary_v1, so a
  // summary prepared beforehand must be made from this form to match.
  doc.doc_type = normalize_nav_doc_type(doc_type);
  doc.source = source;
  open_doc_ = std::move(doc);
  return ctx_declaration(ctx_id, title);
}

// Reserves numbers for documents begun later with begin_doc_with_ctx_id. With the counter at 4,
// asking for 3 gives ctx_004 to ctx_006, and the next begin_doc gets ctx_007. Reserved numbers are
// not returned, even if unused.
std::vector<std::string> CombineNavEmitter::allocate_ctx_ids(std::uint64_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ids.push_back(format_ctx_id(next_ctx_number_++));
  }
  return ids;
}

// The parent is stored without checking that an entry with this identifier exists; a second call
// replaces the first.
std::expected<void, std::string> CombineNavEmitter::set_parent_ctx_id(std::string_view parent) {
  if (!open_doc_) {
    return std::unexpected("CombineNavEmitter: set_parent_ctx_id without an open document");
  }
  open_doc_->parent_ctx_id = std::string(parent);
  return {};
}

// When both are used for one document, call this after set_page_accounting, which overwrites the
// code set here.
std::expected<void, std::string> CombineNavEmitter::set_conversion_issue(std::string_view code) {
  if (!open_doc_) {
    return std::unexpected("CombineNavEmitter: set_conversion_issue without an open document");
  }
  open_doc_->conversion_issue = std::string(code);
  return {};
}

std::expected<void, std::string>
CombineNavEmitter::set_page_accounting(std::uint64_t page_count, std::uint64_t pages_extracted,
                                       const std::optional<std::string>& issue) {
  if (!open_doc_) {
    return std::unexpected("CombineNavEmitter: set_page_accounting without an open document");
  }
  open_doc_->page_count = page_count;
  open_doc_->pages_extracted = pages_extracted;
  open_doc_->conversion_issue = issue;
  return {};
}

std::expected<void, std::string> CombineNavEmitter::finish_doc(std::string_view body) {
  if (!open_doc_) {
    return std::unexpected("CombineNavEmitter: finish_doc without begin_doc");
  }
  // The summary is built from the open document before the call below moves its fields away.
  return finish_doc_with_summary(
      nav_summary_v1(body, open_doc_->doc_type, open_doc_->name, open_doc_->source));
}

std::expected<void, std::string> CombineNavEmitter::finish_doc_with_summary(std::string summary) {
  if (!open_doc_) {
    return std::unexpected("CombineNavEmitter: finish_doc without begin_doc");
  }
  PendingDoc doc = std::move(*open_doc_);
  // Moving the value out leaves the optional engaged, so without this reset the next begin call
  // would be refused as if a document were still open.
  open_doc_.reset();
  ContextPackNavEntryV1 e;
  e.summary = std::move(summary);
  e.ctx_id = std::move(doc.ctx_id);
  e.file_id = std::move(doc.file_id);
  e.name = std::move(doc.name);
  e.doc_type = std::move(doc.doc_type);
  e.source = std::move(doc.source);
  e.page_count = doc.page_count;
  e.pages_extracted = doc.pages_extracted;
  e.conversion_issue = std::move(doc.conversion_issue);
  e.parent_ctx_id = std::move(doc.parent_ctx_id);
  // Entries stand in the order the documents were finished, which need not be number order when
  // reserved identifiers are used.
  entries_.push_back(std::move(e));
  return {};
}

std::expected<ContextPackNavigationV1, std::string> CombineNavEmitter::into_navigation_v1() && {
  // Remembered before the state is cleared, because the error is returned only after everything
  // has been moved out. A failed call thus drops the collected entries as well.
  const bool open = open_doc_.has_value();
  ContextPackNavigationV1 nav;
  nav.file_tree_markdown = std::move(file_tree_markdown_);
  nav.entries = std::move(entries_);
  open_doc_.reset();
  entries_.clear();
  if (open) {
    return std::unexpected(
        "CombineNavEmitter: into_navigation_v1 called with an open document (missing finish_doc)");
  }
  return nav;
}

const utils::Regex& ctx_declaration_regex() {
  // Built once, even when several threads ask first at the same time, and never deleted, so code
  // running during program exit can still use it.
  static const utils::Regex* re = [] {
    try {
      return new utils::Regex(R"((?m)(?:^|\n\n)\[id: (ctx_\d{3,})\]\n\n)");
    } catch (...) {
      // The pattern is a constant, so a failure to compile it cannot be handled by a caller; the
      // process stops.
      std::fputs("ctx declaration regex\n", stderr);
      std::abort();
    }
  }();
  return *re;
}

// In "x\n[id: ctx_001]\n\n" the bracket is at 2, the identifier runs from 7 to 14, and the end is
// 17. A candidate that fails a test is passed over and the search goes on behind its bracket.
std::optional<CtxDeclarationAt> find_ctx_declaration(std::string_view text, std::size_t from,
                                                     CtxDeclarationOpening opening) {
  constexpr std::string_view kOpen = "[id: ctx_";
  constexpr std::size_t kIdOffset = 5; // "ctx_" after "[id: "
  const bool line_start = opening == CtxDeclarationOpening::LineStart;
  for (std::size_t at = text.find(kOpen, from); at != std::string_view::npos;
       at = text.find(kOpen, at + 1)) {
    // The test for 0 comes first so that nothing before the text is read. For BlankLine, both line
    // feeds must lie at or after `from`: with `from` at 10, a bracket at 11 is refused and one at
    // 12 is tested. LineStart may look at the byte just before `from`.
    const bool opens = at == 0 || (line_start ? text[at - 1] == '\n'
                                              : at >= from + 2 && text.substr(at - 2, 2) == "\n\n");
    if (!opens) {
      continue;
    }
    std::size_t digits_end = at + kOpen.size();
    while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') {
      ++digits_end;
    }
    // Tested before the digit count, since a digit of another script could also complete a number
    // with fewer than three ASCII digits. The cast matters where char is signed. The offsets of
    // this result stay zero and must not be used.
    if (digits_end < text.size() && static_cast<unsigned char>(text[digits_end]) >= 0x80) {
      CtxDeclarationAt undecided;
      undecided.undecided = true;
      return undecided;
    }
    // Too few digits, as in "ctx_01]", or a missing blank line rejects the candidate. At the end
    // of the text the substring is just shorter and does not match.
    if (digits_end - (at + kOpen.size()) >= 3 && text.substr(digits_end, 3) == "]\n\n") {
      return CtxDeclarationAt{at, at + kIdOffset, digits_end, digits_end + 3, false};
    }
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string>
collect_ctx_declaration_ids_in_order(std::string_view text, bool known_valid_utf8) {
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::size_t> first_line;
  const auto& re = ctx_declaration_regex();
  std::size_t pos = 0;
  std::size_t counted_to = 0;
  std::size_t line = 1;
  // The regex finds nothing in text that is not UTF-8. The text is checked once here, eight ASCII
  // bytes at a time, rather than by the regex library's own check.
  if (!known_valid_utf8 && !utils::is_valid_utf8(text)) {
    // Text that is not valid UTF-8 gives an empty list without an error, the same result as text
    // with no declarations. A caller passing known_valid_utf8 takes over this check.
    return ids;
  }
  while (pos <= text.size()) {
    // The fixed text finds the declarations; the regex decides what it cannot.
    const std::optional<CtxDeclarationAt> fast =
        find_ctx_declaration(text, pos, CtxDeclarationOpening::LineStart);
    if (!fast) {
      break;
    }
    std::pair<std::size_t, std::size_t> id_range;
    std::size_t end = 0;
    if (!fast->undecided) {
      id_range = {fast->id_begin, fast->id_end};
      end = fast->end;
    } else {
      // Starts from `pos`, as the fast search did, and covers the rest of the text, so no match
      // here means no declaration is left.
      const auto m = re.find(text, pos, true);
      if (!m) {
        break;
      }
      id_range = *m->groups.at(1);
      // An empty match would leave `pos` where it was and loop forever, so it moves on by at least
      // one byte.
      end = m->end() > m->begin() ? m->end() : m->end() + 1;
    }
    // "[id: " starts five bytes before the identifier.
    const std::size_t bracket = id_range.first - 5;
    // Line feeds are far apart: each is found with memchr rather than looked for byte by byte.
    for (const char* at = text.data() + counted_to;;) {
      at = static_cast<const char*>(
          std::memchr(at, '\n', static_cast<std::size_t>(text.data() + bracket - at)));
      if (at == nullptr) {
        break;
      }
      ++line;
      ++at;
    }
    // Counting resumes here for the next declaration, so no stretch of text is counted twice. It
    // uses the bracket rather than the match start because a regex match may begin with the blank
    // line before it.
    counted_to = bracket;
    std::string id(text.substr(id_range.first, id_range.second - id_range.first));
    // One repeated identifier fails the whole call, and the identifiers gathered so far are
    // dropped, because entries could no longer be paired with declarations unambiguously.
    if (const auto it = first_line.find(id); it != first_line.end()) {
      return std::unexpected(
          fmt::format("duplicate ctx declaration in Content section: {} (first "
                      "declaration at line {}, duplicate declaration at line {})",
                      id, it->second, line));
    }
    // The map takes a copy, so this has to come before the identifier is moved into the list.
    first_line.emplace(id, line);
    ids.push_back(std::move(id));
    // A declaration starting exactly here is still found, since the byte before it is the line
    // feed that ended the last one.
    pos = end;
  }
  return ids;
}

} // namespace vellumark::pack
namespace vellumark::utils::json {

namespace {

// For an entry of 4 values the text is "invalid length 4, expected struct ContextPackNavEntryV1
// with 10 elements"; it names the full count even where fewer are accepted.
std::string invalid_length(std::size_t n, std::string_view expected, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} with {} elements", n, expected, fields);
}

// The record written as an array of its values in key order.
std::expected<pack::ContextPackNavEntryV1, std::string> entry_from_array(Node n) {
  const auto& a = *n.value;
  constexpr std::size_t kFields = 10;
  // The first six values are required and the last four may be cut off from the end only, since
  // position decides the field. Eight values, for instance, set both page numbers and leave the
  // issue and parent unset.
  if (a.size() < 6 || a.size() > kFields) {
    return std::unexpected(
        invalid_length(a.size(), Decode<pack::ContextPackNavEntryV1>::expected, kFields));
  }
  pack::ContextPackNavEntryV1 e;
  // This order must match the positions in the array, which are those of the record's fields.
  std::string* texts[] = {&e.ctx_id, &e.file_id, &e.name, &e.doc_type, &e.source, &e.summary};
  for (std::size_t i = 0; i < 6; ++i) {
    auto v = Decode<std::string>::from(n.child(a[i]));
    if (!v)
      return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  auto number = [&](std::size_t i,
                    std::optional<std::uint64_t>& out) -> std::expected<void, std::string> {
    // An index past the end is a field that was left off, not an error.
    if (i >= a.size())
      return {};
    auto v = Decode<std::optional<std::uint64_t>>::from(n.child(a[i]));
    if (!v)
      return std::unexpected(v.error());
    out = *v;
    return {};
  };
  auto text = [&](std::size_t i,
                  std::optional<std::string>& out) -> std::expected<void, std::string> {
    if (i >= a.size())
      return {};
    auto v = Decode<std::optional<std::string>>::from(n.child(a[i]));
    if (!v)
      return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto r = number(6, e.page_count); !r)
    return std::unexpected(r.error());
  if (auto r = number(7, e.pages_extracted); !r)
    return std::unexpected(r.error());
  if (auto r = text(8, e.conversion_issue); !r)
    return std::unexpected(r.error());
  if (auto r = text(9, e.parent_ctx_id); !r)
    return std::unexpected(r.error());
  return e;
}

} // namespace

std::expected<pack::ContextPackNavEntryV1, std::string>
Decode<pack::ContextPackNavEntryV1>::from(Node n) {
  if (n.value->is_array()) {
    return entry_from_array(n);
  }
  ObjectReader r(n, expected);
  pack::ContextPackNavEntryV1 e;
  e.ctx_id = r.required<std::string>("ctx_id");
  e.file_id = r.required<std::string>("file_id");
  e.name = r.required<std::string>("name");
  e.doc_type = r.required<std::string>("doc_type");
  e.source = r.required<std::string>("source");
  e.summary = r.required<std::string>("summary");
  e.page_count = r.optional<std::uint64_t>("page_count");
  e.pages_extracted = r.optional<std::uint64_t>("pages_extracted");
  // "extraction_issue" is the older name of the same key.
  const Json* issue = r.find("conversion_issue");
  const Json* older = r.find("extraction_issue");
  // Having both spellings is reported as a duplicate of the current key rather than letting one
  // silently win.
  if (issue && older) {
    r.fail(*older, "duplicate field `conversion_issue`");
  }
  // With neither key present, the second branch looks for the older one, finds nothing and leaves
  // the issue unset.
  e.conversion_issue = issue ? r.optional<std::string>("conversion_issue")
                             : r.optional<std::string>("extraction_issue");
  e.parent_ctx_id = r.optional<std::string>("parent_ctx_id");
  // The reads above are not checked one by one; a failure among them comes out here, so the entry
  // must not be returned before this.
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return e;
}

std::expected<pack::ContextPackNavigationV1, std::string>
Decode<pack::ContextPackNavigationV1>::from(Node n) {
  if (n.value->is_array()) {
    const auto& a = *n.value;
    // This record has no optional fields, so its array form needs exactly three values: version,
    // tree and entries.
    if (a.size() != 3) {
      return std::unexpected(invalid_length(a.size(), expected, 3));
    }
    pack::ContextPackNavigationV1 nav;
    auto v = Decode<std::uint32_t>::from(n.child(a[0]));
    if (!v)
      return std::unexpected(v.error());
    auto tree = Decode<std::string>::from(n.child(a[1]));
    if (!tree)
      return std::unexpected(tree.error());
    auto entries = Decode<std::vector<pack::ContextPackNavEntryV1>>::from(n.child(a[2]));
    if (!entries)
      return std::unexpected(entries.error());
    nav.v = *v;
    nav.file_tree_markdown = std::move(*tree);
    nav.entries = std::move(*entries);
    return nav;
  }
  ObjectReader r(n, expected);
  pack::ContextPackNavigationV1 nav;
  // The version only has to fit the type; its value is not compared with anything here.
  nav.v = r.required<std::uint32_t>("v");
  nav.file_tree_markdown = r.required<std::string>("file_tree_markdown");
  nav.entries = r.required<std::vector<pack::ContextPackNavEntryV1>>("entries");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return nav;
}

} // namespace vellumark::utils::json
