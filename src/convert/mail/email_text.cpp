/*
 * Cleans mail text in separate passes: regular expressions strip Outlook markup and decode numeric
 * references, and line or character scans normalise white space. Each pattern is compiled on first
 * use and kept for later calls. The cleaners return new strings, while text_lines hands out views
 * into its argument, which must stay alive as long as the lines are used.
 */
#include "convert/mail/email_text.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vellumark::convert {

namespace {

// The lazy match stops at the first closing marker, so text between two conditional blocks is
// kept.
const utils::Regex& re_ie_conditional() {
  static const utils::Regex re(R"((?si)<!--\[if[\s\S]*?<!\[endif\]-->)");
  return re;
}
// The word boundary keeps a tag such as <styles> from matching; group 1 is the sheet without its
// tags.
const utils::Regex& style_block_regex() {
  static const utils::Regex re(R"((?si)<style\b[^>]*>(.*?)</style>)");
  return re;
}
// The leading class runs back to the previous brace, so the selector is removed along with its
// block.
const utils::Regex& re_vml_rule_block() {
  static const utils::Regex re(R"((?is)[^\{\}]+\{[^}]*#default#VML[^}]*\})");
  return re;
}
// The value and its closing semicolon must share a line for the declaration to match.
const utils::Regex& re_mso_declaration() {
  static const utils::Regex re(R"((?i)\s*mso-[a-z0-9-]+\s*:\s*[^;\r\n]+;)");
  return re;
}
const utils::Regex& re_empty_css_rule() {
  static const utils::Regex re(R"((?is)[^\{\}]+\{\s*\})");
  return re;
}
const utils::Regex& re_line_with_default_vml() {
  static const utils::Regex re(R"((?m)^[^\S\r\n]*[^\r\n]*#default#VML[^\r\n]*\r?\n?)");
  return re;
}
const utils::Regex& re_entity_decimal() {
  static const utils::Regex re(R"(&#(\d+);)");
  return re;
}
const utils::Regex& re_entity_hex() {
  static const utils::Regex re(R"(&#x([0-9a-fA-F]+);)");
  return re;
}

// Each CSS pass repeats until it changes nothing, bounded so a pathological sheet cannot loop.
constexpr int kMaxCssPasses = 48;

// One pass can expose new matches: in "@media x{ p{} }" the first removes the inner rule, and the
// second removes the now empty outer one. When the bound is reached, the text is returned as it
// then stands.
std::string remove_until_stable(const utils::Regex& re, std::string text) {
  for (int pass = 0; pass < kMaxCssPasses; ++pass) {
    std::string next = re.remove_all(text);
    if (next == text)
      break;
    text = std::move(next);
  }
  return text;
}

int digit_value(char c, int base) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// An unsigned 32-bit number in ASCII digits of the base, or nothing on any other character or
// on overflow.
std::optional<uint32_t> parse_u32(std::string_view digits, int base) {
  if (digits.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = digit_value(c, base);
    if (d < 0)
      return std::nullopt;
    // The check below keeps value within 32 bits before the next multiplication, so the 64-bit
    // arithmetic cannot wrap however many digits follow.
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > UINT32_MAX)
      return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string decode_numeric(const utils::Regex& re, std::string_view text, int base) {
  return re.replace_all(text, [base](std::string_view subject, const utils::RegexMatch& m) {
    const auto whole = *m.group(subject, 0);
    const auto value = parse_u32(*m.group(subject, 1), base);
    // Numbers above the Unicode range and surrogates have no valid UTF-8 form, so the reference
    // stays as written: "&#65;" becomes "A", but "&#55296;" (0xD800) is unchanged.
    if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
      return std::string(whole);
    }
    std::string out;
    utils::append_utf8(out, static_cast<char32_t>(*value));
    return out;
  });
}

// Only these four ASCII characters count, so a no-break space (U+00A0) survives normalisation
// although the Unicode-aware trim removes it at the ends.
bool is_inline_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Counting first is one quick pass; growing a list of a million lines copies it many times.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // Without a closing LF, a final CR remains part of the line.
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_blank_line(std::string_view line) {
  return utils::trim(line).empty();
}

std::string remove_ie_conditionals(std::string_view body) {
  return re_ie_conditional().remove_all(body);
}

std::string clean_style_block_for_outlook(std::string_view css) {
  std::string text(css);
  text = remove_until_stable(re_vml_rule_block(), std::move(text));
  text = remove_until_stable(re_mso_declaration(), std::move(text));
  // This pass has to run last because the one before it can empty a rule: "p{mso-a:b;}" becomes
  // "p{}" and is removed only now.
  text = remove_until_stable(re_empty_css_rule(), std::move(text));
  std::string joined;
  for (auto line : text_lines(text)) {
    line = utils::trim(line);
    if (line.empty())
      continue;
    if (!joined.empty())
      joined += '\n';
    joined += line;
  }
  if (joined.empty())
    return {};
  return "<style>" + joined + "</style>";
}

std::string clean_style_blocks(std::string_view body) {
  return style_block_regex().replace_all(
      body, [](std::string_view subject, const utils::RegexMatch& m) {
        // The replacement starts with a bare <style> tag, so attributes of the original tag are
        // not carried over. A sheet that cleans to nothing takes its tags with it.
        return clean_style_block_for_outlook(m.group(subject, 1).value_or(""));
      });
}

std::string remove_default_vml_lines(std::string_view body) {
  return re_line_with_default_vml().remove_all(body);
}

std::string decode_html_entities(std::string_view text) {
  std::string out = decode_numeric(re_entity_decimal(), text, 10);
  out = decode_numeric(re_entity_hex(), out, 16);
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&nbsp;", " "}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"},
      {"&lt;", "<"},   {"&gt;", ">"},    {"&amp;", "&"},
  };
  // With &amp; at the end of the table, "&amp;lt;" stops at "&lt;"; decoding it earlier would let
  // the &lt; entry turn it into "<".
  for (const auto& [from, to] : kNamed) {
    if (out.find(from) != std::string::npos)
      out = utils::replace_all(out, from, to);
  }
  return out;
}

// A run is only noted while scanning and written as one space before the next other character, so
// "a \n b" gives "a b". Text of nothing but white space returns empty.
std::string email_normalize_inline_ws(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (is_inline_ws(c)) {
      in_run = true;
      continue;
    }
    if (in_run)
      out += ' ';
    in_run = false;
    out += c;
  }
  if (in_run)
    out += ' ';
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos)
    return {};
  const auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

std::string collapse_consecutive_blank_lines(std::string_view text) {
  std::string out;
  int blanks = 0;
  for (auto line : text_lines(text)) {
    if (is_blank_line(line)) {
      ++blanks;
      // While out is empty, blank lines write nothing, which drops the leading ones. Later, "a",
      // three blanks and "b" keep two blanks. Blank lines at the end still leave up to two line
      // breaks.
      if (blanks < 3 && !out.empty())
        out += '\n';
      continue;
    }
    if (!out.empty())
      out += '\n';
    out += utils::trim_end(line);
    blanks = 0;
  }
  return out;
}

std::string normalize_markdown(std::string_view text) {
  std::string out;
  int blanks = 0;
  for (auto line : text_lines(text)) {
    if (is_blank_line(line)) {
      ++blanks;
      if (blanks <= 2)
        out += '\n';
      continue;
    }
    out += utils::trim_end(line);
    out += '\n';
    blanks = 0;
  }
  // Each kept line wrote its own line break, so the final trim removes the last one along with
  // outer blank lines. It also strips any indentation of the first line.
  return std::string(utils::trim(out));
}

} // namespace vellumark::convert
