#pragma once
// UTF-8 and Unicode white-space helpers shared by every module.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::utils {

// Decodes one scalar value at `i` and advances `i`. Invalid input yields U+FFFD and advances by
// the maximal invalid subpart (the same rule lossy decoding uses).
char32_t decode_utf8_at(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence with U+FFFD (maximal subparts, as the Unicode standard
// recommends), keeping valid text byte for byte.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Byte length of the white-space character that starts at `i`, or 0. Byte for byte the same as
// decoding there and asking `is_unicode_whitespace` (white space never starts with a
// continuation byte, so an invalid sequence never hides one), but inlined: most text is ASCII
// and the long passes over whole documents spend their time here.
inline std::size_t unicode_whitespace_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80)
    return (b >= 0x09 && b <= 0x0D) || b == 0x20 ? 1 : 0;
  if (b < 0xC2 || b > 0xE3 || i + 1 >= s.size())
    return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b == 0xC2)
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  if (b < 0xE1 || i + 2 >= s.size())
    return 0;
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  switch (b) {
  case 0xE1: // U+1680
    return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  case 0xE2: // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
    if (b1 == 0x80)
      return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
  case 0xE3: // U+3000
    return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  default:
    return 0;
  }
}

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Trims only the given ASCII characters.
std::string_view trim_chars(std::string_view text, std::string_view chars);

// Maximal runs of non-white-space characters.
std::vector<std::string_view> split_whitespace(std::string_view text);
std::size_t count_words(std::string_view text);

std::vector<std::string_view> split(std::string_view text, char sep);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The backslash escapes that JSON, YAML and quoted messages write alike: quote, backslash, tab,
// line feed and carriage return. Empty for any other character, which each writer escapes (or
// not) its own way.
constexpr std::string_view short_escape(char32_t c) {
  switch (c) {
  case U'"':
    return "\\\"";
  case U'\\':
    return "\\\\";
  case U'\t':
    return "\\t";
  case U'\n':
    return "\\n";
  case U'\r':
    return "\\r";
  default:
    return {};
  }
}

// Double-quoted with backslash escapes, as paths are shown inside error messages.
std::string debug_quote(std::string_view text);

// First `n` characters (scalar values) of valid UTF-8 text.
std::string_view truncate_chars(std::string_view text, std::size_t n);

} // namespace vellumark::utils
