/*
 * Turns a YamlOut tree into block-style YAML text, and the text of one YAML document into a YamlIn
 * tree. On the way out, write_map and write_list call each other for nested collections, and both
 * hand what follows a colon or dash to write_value_after_marker, which asks yaml_scalar_text for
 * the form of a text. Errors travel back up as std::unexpected, so the caller gets no partial
 * output. On the way in, libfyaml parses the text and convert copies its nodes into a tree that
 * owns its strings and outlives the libfyaml objects.
 */
#include "utils/yaml.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>
#include <libfyaml.h>

#include <array>
#include <memory>

namespace vellumark::utils {

YamlOut YamlOut::of_text(std::string_view value) {
  YamlOut out;
  out.kind = Kind::Text;
  out.text = std::string(value);
  return out;
}

YamlOut YamlOut::of_uint(std::uint64_t value) {
  YamlOut out;
  out.kind = Kind::Uint;
  out.number = value;
  return out;
}

YamlOut YamlOut::of_bool(bool value) {
  YamlOut out;
  out.kind = Kind::Bool;
  out.flag = value;
  return out;
}

YamlOut YamlOut::list() {
  YamlOut out;
  out.kind = Kind::List;
  return out;
}

YamlOut YamlOut::map() {
  YamlOut out;
  out.kind = Kind::Map;
  return out;
}

YamlOut& YamlOut::push(YamlOut value) {
  items.push_back(std::move(value));
  return *this;
}

YamlOut& YamlOut::set(std::string_view key, YamlOut value) {
  keys.emplace_back(key);
  items.push_back(std::move(value));
  return *this;
}

namespace {

// Characters that YAML cannot carry outside double quotes: controls (tab included), DEL, C1,
// the byte-order mark, non-characters, and the line breaks other than line feed.
bool needs_escape(char32_t cp) {
  // A literal block can hold a line feed as it is, so yaml_scalar_text looks for it separately,
  // after this test.
  if (cp == U'\n') {
    return false;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
    return true;
  }
  return cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE || cp == 0xFFFF;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text == w) {
      return true;
    }
  }
  return false;
}

// Texts that a YAML 1.2 or 1.1 reader takes for null, a boolean or a number when unquoted.
bool resolves_to_non_text(std::string_view text) {
  if (is_one_of(text, {"~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                       "FALSE", "y",    "Y",    "yes",  "Yes",  "YES",  "n",    "N",     "no",
                       "No",    "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF"})) {
    return true;
  }
  // Built once, on first use. The pattern is anchored at both ends, so "1_000", "0x1F" and "12:30"
  // match and get quoted, while "1.2.3" and "2024-01-01" do not.
  static const Regex number(
      "^(?:[-+]?[0-9][0-9_]*"                                     // decimal, 1.1 separators
      "|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0[oO]?[0-7_]+|[-+]?0b[01_]+" // hex, octal, binary
      "|[-+]?(?:\\.[0-9_]+|[0-9][0-9_]*(?:\\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?" // float
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\\.[0-9_]*)?"                   // sexagesimal (1.1)
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$");
  return number.matches(text);
}

bool is_space(char c) {
  return c == ' ';
}

// Whether a one-line text can stand unquoted after "key: " or "- " and read back unchanged.
bool plain_allowed(std::string_view text) {
  // Emptiness is tested first because front() and back() need a character. An empty plain value
  // would read as null, and a reader drops spaces at either end of a plain one.
  if (text.empty() || is_space(text.front()) || is_space(text.back())) {
    return false;
  }
  if (resolves_to_non_text(text)) {
    return false;
  }
  // These characters have a meaning only in first place here: "a,b" may stay plain, ",b" may not.
  constexpr std::string_view always_indicators = ",[]{}#&*!|>'\"%@`";
  const char first = text.front();
  if (always_indicators.find(first) != std::string_view::npos) {
    return false;
  }
  // A dash, question mark or colon is structure when alone or before a space: "-x" may stay plain,
  // "- x" would read as a list item.
  if ((first == '-' || first == '?' || first == ':') && (text.size() == 1 || text[1] == ' ')) {
    return false;
  }
  if (text.starts_with("---") || text.starts_with("...")) {
    return false;
  }
  // A colon at the end or before a space would make a mapping key, and a hash after a space would
  // start a comment. "a:b" and "a#b" pass.
  if (text.back() == ':' || text.find(": ") != std::string_view::npos ||
      text.find(" #") != std::string_view::npos) {
    return false;
  }
  return true;
}

// This style has no escapes except the doubled apostrophe: it's becomes 'it''s'. Texts with line
// breaks or control characters must be sent elsewhere first, as yaml_scalar_text does.
std::string single_quoted(std::string_view text) {
  return "'" + replace_all(text, "'", "''") + "'";
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = decode_utf8_at(text, i);
    // The switch below has no case for the double quote, the backslash or the line feed, and
    // needs_escape is false for all three, so they depend on this lookup.
    if (const auto escape = short_escape(cp); !escape.empty()) {
      out += escape;
      continue;
    }
    switch (cp) {
    case U'\0':
      out += "\\0";
      break;
    case U'\a':
      out += "\\a";
      break;
    case U'\b':
      out += "\\b";
      break;
    case U'\v':
      out += "\\v";
      break;
    case U'\f':
      out += "\\f";
      break;
    case 0x1B:
      out += "\\e";
      break;
    case 0x85:
      out += "\\N";
      break;
    case 0x2028:
      out += "\\L";
      break;
    case 0x2029:
      out += "\\P";
      break;
    default:
      if (!needs_escape(cp)) {
        append_utf8(out, cp);
      } else if (cp <= 0xFF) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
      } else {
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
      }
    }
  }
  out += '"';
  return out;
}

// A literal block for multi-line text: chomping from its trailing line feeds, an indentation
// indicator when its first non-empty line begins with a space. Returns nothing when a block
// cannot carry the text (a line ending in a space, or no non-empty line at all).
std::optional<std::string> literal_block(std::string_view text, int indent) {
  const auto lines = split(text, '\n');
  bool any_content = false;
  bool first_content_starts_with_space = false;
  for (auto line : lines) {
    if (!line.empty() && is_space(line.back())) {
      return std::nullopt;
    }
    if (!line.empty() && !any_content) {
      any_content = true;
      first_content_starts_with_space = is_space(line.front());
    }
  }
  if (!any_content) {
    return std::nullopt;
  }
  // `split` yields one piece after the last line feed; that piece is not a line of the block.
  std::size_t trailing_breaks = 0;
  // The count picks the header: "a\nb" has none and gets |-, "a\nb\n" has one and gets |, "a\n\n"
  // has two and gets |+.
  for (std::size_t k = text.size(); k > 0 && text[k - 1] == '\n'; --k) {
    ++trailing_breaks;
  }
  std::string out = "|";
  if (first_content_starts_with_space) {
    // Without the indicator a reader would take the text's own leading spaces for indentation. The
    // 2 is the number of columns that pad adds to indent, so the two must change together.
    out += '2';
  }
  if (trailing_breaks == 0) {
    out += '-';
  } else if (trailing_breaks > 1) {
    out += '+';
  }
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  // The caller adds the line feed that ends the last line. "a\n\n" splits into three pieces and
  // two are written: the padded a and one empty line.
  const std::size_t count = trailing_breaks == 0 ? lines.size() : lines.size() - 1;
  for (std::size_t k = 0; k < count; ++k) {
    out += '\n';
    if (!lines[k].empty()) {
      out += pad;
      out += lines[k];
    }
  }
  return out;
}

// Writes a scalar or an empty collection to the end of its line. For a non-empty collection it
// writes only the line feed or space before the first child, and the caller must write the
// children.
std::expected<void, std::string> write_value_after_marker(std::string& out, const YamlOut& value,
                                                          int indent, bool in_list) {
  switch (value.kind) {
  case YamlOut::Kind::Text: {
    auto scalar = yaml_scalar_text(value.text, indent);
    if (!scalar) {
      return std::unexpected(scalar.error());
    }
    out += ' ';
    out += *scalar;
    out += '\n';
    return {};
  }
  case YamlOut::Kind::Uint:
    out += fmt::format(" {}\n", value.number);
    return {};
  case YamlOut::Kind::Bool:
    out += value.flag ? " true\n" : " false\n";
    return {};
  case YamlOut::Kind::List:
    if (value.items.empty()) {
      out += " []\n";
      return {};
    }
    out += '\n';
    break;
  case YamlOut::Kind::Map:
    if (value.items.empty()) {
      out += " {}\n";
      return {};
    }
    // The first key of a map in a list shares the line of the dash, as in "- name: x". write_map
    // then runs with first_inline set and leaves out that key's padding.
    if (in_list) {
      out += ' ';
      return {};
    }
    out += '\n';
    break;
  }
  return {};
}

std::expected<void, std::string> write_map(std::string& out, const YamlOut& map, int indent,
                                           bool first_inline);

std::expected<void, std::string> write_list(std::string& out, const YamlOut& list, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto& item : list.items) {
    out += pad;
    out += '-';
    if (auto r = write_value_after_marker(out, item, indent, true); !r) {
      return r;
    }
    if (item.items.empty()) {
      continue;
    }
    // Two columns deeper is the width of "- ", which lines up the later keys of a map with its
    // first one.
    if (item.kind == YamlOut::Kind::Map) {
      if (auto r = write_map(out, item, indent + 2, true); !r) {
        return r;
      }
    } else if (item.kind == YamlOut::Kind::List) {
      if (auto r = write_list(out, item, indent + 2); !r) {
        return r;
      }
    }
  }
  return {};
}

// Keys are written as given, without quoting or checks, so callers must pass keys that read back
// as plain text. At indent 0, title "a" and tags ["b", "yes"] give the lines title: a, tags:, - b
// and - 'yes'.
std::expected<void, std::string> write_map(std::string& out, const YamlOut& map, int indent,
                                           bool first_inline) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (std::size_t k = 0; k < map.items.size(); ++k) {
    if (k > 0 || !first_inline) {
      out += pad;
    }
    out += map.keys[k];
    out += ':';
    const YamlOut& value = map.items[k];
    if (auto r = write_value_after_marker(out, value, indent, false); !r) {
      return r;
    }
    if (value.items.empty()) {
      continue;
    }
    if (value.kind == YamlOut::Kind::Map) {
      if (auto r = write_map(out, value, indent + 2, false); !r) {
        return r;
      }
    } else if (value.kind == YamlOut::Kind::List) {
      // The dash alone sets list items apart from their key, so they keep its indentation; a
      // nested map has no such mark and goes two columns deeper.
      if (auto r = write_list(out, value, indent); !r) {
        return r;
      }
    }
  }
  return {};
}

} // namespace

bool yaml_plain_reads_back(std::string_view text) {
  return text.find('\n') == std::string_view::npos && !yaml_needs_escapes(text) &&
         plain_allowed(text);
}

bool yaml_needs_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (needs_escape(decode_utf8_at(text, i))) {
      return true;
    }
  }
  return false;
}

std::string yaml_double_quoted(std::string_view text) {
  return double_quoted(text);
}

// Each test relies on those before it: valid UTF-8 before decoding, escapes before a block that
// could not carry them, line breaks before the one-line styles. So "a\nb" becomes a block, hello
// stays plain and true becomes 'true'.
std::expected<std::string, std::string> yaml_scalar_text(std::string_view text, int indent) {
  if (!is_valid_utf8(text)) {
    return std::unexpected("text value is not valid UTF-8");
  }
  if (yaml_needs_escapes(text)) {
    return double_quoted(text);
  }
  if (text.find('\n') != std::string_view::npos) {
    if (auto block = literal_block(text, indent)) {
      return *block;
    }
    return double_quoted(text);
  }
  if (plain_allowed(text)) {
    return std::string(text);
  }
  return single_quoted(text);
}

std::expected<std::string, std::string> write_block_yaml(const YamlOut& root) {
  if (root.kind != YamlOut::Kind::Map) {
    return std::unexpected("the top of a YAML document must be a mapping");
  }
  std::string out;
  // With no pairs write_map would add nothing, and read_single_yaml_document refuses an empty
  // text.
  if (root.items.empty()) {
    return std::string("{}\n");
  }
  if (auto r = write_map(out, root, 0, false); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// Steps over collected entries below error level. libfyaml counts lines and columns from 0, so 1
// is added to each.
std::string first_error(fy_diag* diag) {
  void* iter = nullptr;
  while (fy_diag_error* err = fy_diag_errors_iterate(diag, &iter)) {
    if (err->type >= FYET_ERROR && err->msg) {
      return fmt::format("{} at line {} column {}", err->msg, err->line + 1, err->column + 1);
    }
  }
  return "malformed YAML";
}

void set_position(YamlIn& out, fy_node* node) {
  fy_token* token = fy_node_get_scalar_token(node);
  if (!token) {
    return;
  }
  if (const fy_mark* mark = fy_token_start_mark(token)) {
    out.line = mark->line + 1;
    out.column = mark->column + 1;
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s, bool front, bool back) {
  while (front && !s.empty() && is_blank(s.front())) {
    s.remove_prefix(1);
  }
  while (back && !s.empty() && is_blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// The text of a single-quoted scalar from its source between the quotes: '' is one apostrophe,
// and lines fold as in every flow scalar (blanks around a line break dropped, a lone break read as
// a space, each empty line after the first break as a line feed).
std::string decode_single_quoted(std::string_view raw) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] != '\n' && raw[k] != '\r') {
      continue;
    }
    lines.push_back(raw.substr(start, k - start));
    // CR LF counts as one break; otherwise it would add an empty line to the folding.
    if (raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n') {
      ++k;
    }
    start = k + 1;
  }
  lines.push_back(raw.substr(start));

  std::string out;
  out.reserve(raw.size());
  std::size_t empty_lines = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const bool first = k == 0;
    const bool last = k + 1 == lines.size();
    // Blanks before the first line's text and after the last line's text touch the quotes and
    // belong to the value, so those sides are left alone.
    const std::string_view content = trim_blanks(lines[k], !first, !last);
    if (!first && !last && content.empty()) {
      ++empty_lines;
      continue;
    }
    if (!first) {
      // With no empty line between, the break becomes one space; n empty lines become n line
      // feeds. So "a\nb" reads as "a b", and "a\n\nb" as "a\nb".
      out.append(empty_lines == 0 ? 1 : empty_lines, empty_lines == 0 ? ' ' : '\n');
      empty_lines = 0;
    }
    out += replace_all(content, "''", "'");
  }
  return out;
}

// libfyaml 0.7.12 reads adjacent '' escapes wrongly (and leaks on long runs of them), so
// single-quoted scalars are decoded from their source here; every other style is its own.
std::string scalar_text(fy_node* node, std::string_view source) {
  fy_token* token = fy_node_get_scalar_token(node);
  if (token && fy_token_scalar_style(token) == FYSS_SINGLE_QUOTED) {
    const fy_mark* begin = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    // The marks are used as offsets into source, so source must be the very text given to the
    // parser. This order of tests keeps the subtraction and both index reads in range; if they
    // fail, libfyaml's own decoding below is used.
    if (begin && end && begin->input_pos >= 1 && begin->input_pos <= end->input_pos &&
        end->input_pos < source.size() && source[begin->input_pos - 1] == '\'' &&
        source[end->input_pos] == '\'') {
      return decode_single_quoted(
          source.substr(begin->input_pos, end->input_pos - begin->input_pos));
    }
  }
  std::size_t len = 0;
  const char* s = fy_node_get_scalar(node, &len);
  return s ? std::string(s, len) : std::string();
}

// An iterative copy would be needed only beyond libfyaml's own depth limit, which it enforces
// while parsing; recursion here stays within it.
YamlIn convert(fy_node* node, std::string_view source) {
  YamlIn out;
  // An absent node becomes an empty plain scalar, which yaml_plain_is_null takes for null.
  if (!node) {
    out.kind = YamlIn::Kind::Scalar;
    out.plain = true;
    out.empty_plain = true;
    return out;
  }
  set_position(out, node);
  switch (fy_node_get_type(node)) {
  case FYNT_SCALAR: {
    // An alias has the scalar type too, so it is tested first. It is not resolved: the caller gets
    // Kind::Alias and no text.
    if (fy_node_is_alias(node)) {
      out.kind = YamlIn::Kind::Alias;
      return out;
    }
    out.text = scalar_text(node, source);
    const fy_node_style style = fy_node_get_style(node);
    out.plain = style == FYNS_PLAIN;
    // A quoted empty text has plain false, which keeps it apart from a missing value.
    out.empty_plain = out.plain && out.text.empty();
    return out;
  }
  case FYNT_SEQUENCE: {
    out.kind = YamlIn::Kind::Sequence;
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
      out.items.push_back(convert(item, source));
    }
    return out;
  }
  case FYNT_MAPPING: {
    out.kind = YamlIn::Kind::Mapping;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
      // A key is converted as a full node because YAML allows collections as keys. Pushing key and
      // value together keeps keys[i] paired with items[i].
      out.keys.push_back(convert(fy_node_pair_key(pair), source));
      out.items.push_back(convert(fy_node_pair_value(pair), source));
    }
    return out;
  }
  }
  return out;
}

} // namespace

std::expected<YamlIn, std::string> read_single_yaml_document(std::string_view text) {
  // A YAML stream is Unicode; libfyaml 0.7.12 never returns from a directive line that holds
  // invalid UTF-8, so such text is refused before it gets there.
  if (!is_valid_utf8(text)) {
    return std::unexpected("the YAML text is not valid UTF-8");
  }
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  // Messages are dropped here instead of printed; first_error reads them from the list whose
  // collection is turned on below.
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) {
    return std::unexpected("could not start the YAML reader");
  }
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  // Duplicate keys are let through so that the caller can name the key that repeats.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_AUTO |
                                              FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag.get();
  // Declared after diag and before doc, so that destruction runs document, parser, diag.
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) {
    return std::unexpected("could not start the YAML reader");
  }
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return std::unexpected("could not start the YAML reader");
  }

  fy_document* first = fy_parse_load_document(parser.get());
  // Null means either an error or the end of the stream, and the parser's error flag tells which.
  if (!first) {
    if (fy_parser_get_stream_error(parser.get())) {
      return std::unexpected(first_error(diag.get()));
    }
    return std::unexpected("EOF while parsing a value: the YAML text holds no document");
  }
  std::unique_ptr<fy_document, decltype(&fy_document_destroy)> doc(first, &fy_document_destroy);
  if (fy_parser_get_stream_error(parser.get())) {
    return std::unexpected(first_error(diag.get()));
  }
  YamlIn root = convert(fy_document_root(doc.get()), text);

  // Asking for another document makes the parser read on, so this also finds errors that come
  // after the first one.
  fy_document* second = fy_parse_load_document(parser.get());
  if (second) {
    fy_parse_document_destroy(parser.get(), second);
    return std::unexpected("deserializing from YAML containing more than one document is not "
                           "supported");
  }
  if (fy_parser_get_stream_error(parser.get())) {
    return std::unexpected(first_error(diag.get()));
  }
  return root;
}

// The kind is tested first because plain defaults to true, for sequences, mappings and aliases
// too. A quoted "null" has plain false and stays text.
bool yaml_plain_is_null(const YamlIn& node) {
  return node.kind == YamlIn::Kind::Scalar && node.plain &&
         (node.empty_plain || node.text == "~" || node.text == "null" || node.text == "Null" ||
          node.text == "NULL");
}

} // namespace vellumark::utils
