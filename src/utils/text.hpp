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

// Double-quoted with backslash escapes, as paths are shown inside error messages.
std::string debug_quote(std::string_view text);

// First `n` characters (scalar values) of valid UTF-8 text.
std::string_view truncate_chars(std::string_view text, std::size_t n);

} // namespace vellumark::utils
