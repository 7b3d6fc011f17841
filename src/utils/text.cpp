/*
 * Decodes, checks, counts, trims, splits and rewrites text held in string views. decode_utf8_at is
 * the base for validation, lossy repair and quoting: it moves the index forward on malformed input
 * too, which is what ends their loops. The functions that trim, split or truncate return views
 * into the caller's bytes, so those bytes must outlive the result. Those that change text return a
 * new string.
 */
#include "utils/text.hpp"
#include "utils/text_blocks.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellumark::utils {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

} // namespace

// Decodes the character at i and moves i past it; i must be less than s.size(). Malformed input
// gives U+FFFD, as does a literal U+FFFD, so callers that must tell them apart look at the bytes
// consumed. For E2 82 AC, cp starts as 0x2 and takes six bits from each further byte: 0x82, then
// 0x20AC.
char32_t decode_utf8_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // Range allowed for the second byte, narrowed below for four lead bytes: E0 and F0 would
  // otherwise admit overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character; one byte is consumed.
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      // The text ends inside the sequence, so the bytes left become one replacement.
      i = j;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left for the next call, since it may start a character itself: E2 28
      // gives U+FFFD, then an opening parenthesis.
      i = j;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates have no valid UTF-8 form; their replacement also takes three bytes.
    if (cp >= 0xD800 && cp <= 0xDFFF)
      cp = kReplacement;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    append_utf8(out, kReplacement);
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Skips whole ASCII blocks; the size test keeps the block read within s.
    while (i + kTextBlock <= s.size() && is_ascii_block(s.data() + i))
      i += kTextBlock;
    if (i == s.size())
      break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode_utf8_at(s, i);
    if (cp == kReplacement) {
      // A literal U+FFFD is three bytes EF BF BD; anything else that decoded to it was invalid.
      if (!(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
        return false;
    }
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s))
    return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8_at(s, i);
    if (cp == kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      // One replacement stands for all the bytes the decoder consumed in this step, so a truncated
      // sequence of three bytes gives one U+FFFD, not three.
      append_utf8(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  // A byte starts a character unless it is 10xxxxxx.
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + kTextBlock <= s.size(); i += kTextBlock) {
    unsigned starts = 0;
    for (std::size_t k = 0; k < kTextBlock; ++k)
      starts += !is_cont(static_cast<unsigned char>(s[i + k]));
    n += starts;
  }
  for (; i < s.size(); ++i)
    n += !is_cont(static_cast<unsigned char>(s[i]));
  return n;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    // The zero width space, U+200B, lies just past this range and does not count.
    return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

std::size_t ws_len_at(std::string_view s, std::size_t i) {
  return unicode_whitespace_length(s, i);
}

// Byte length of the white-space character ending at end (exclusive), or 0.
std::size_t ws_len_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Goes back over at most three continuation bytes, enough to reach the lead byte of the longest
  // UTF-8 character.
  while (start > 0 && is_cont(static_cast<unsigned char>(s[start])) && end - start < 4)
    --start;
  const std::size_t len = ws_len_at(s, start);
  // A white-space character that ends before end has stray bytes after it, so it is not the last
  // character.
  return start + len == end ? len : 0;
}

} // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = ws_len_at(s, i);
    if (n == 0)
      break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t n = ws_len_before(s, end);
    if (n == 0)
      break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  // Nothing is left: the result is empty but still points at the end of s.
  if (b == std::string_view::npos)
    return s.substr(s.size());
  const auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// A start of npos means no word is open. Runs of white space give no empty words, and a word still
// open at the end is added after the loop.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t n = ws_len_at(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) {
        words.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
    } else {
      if (start == std::string_view::npos)
        start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos)
    words.push_back(s.substr(start));
  return words;
}

// in_word carries over between the block, ASCII and multi-byte paths, so a word that spans them is
// counted once.
std::size_t count_words(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + kTextBlock <= s.size() && is_ascii_block(s.data() + i)) {
      // A word starts at a byte that is not white space after one that is.
      unsigned char space[kTextBlock];
      for (std::size_t k = 0; k < kTextBlock; ++k)
        space[k] = is_ascii_space(static_cast<unsigned char>(s[i + k]));
      // Byte 0 has no neighbour in this block, so it is judged by the state the preceding text
      // left.
      unsigned starts = !in_word & !space[0];
      for (std::size_t k = 1; k < kTextBlock; ++k)
        starts += space[k - 1] & (space[k] ^ 1u);
      n += starts;
      in_word = space[kTextBlock - 1] == 0;
      i += kTextBlock;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII without branches.
      const bool ws = is_ascii_space(c);
      n += static_cast<std::size_t>(!ws && !in_word);
      in_word = !ws;
      ++i;
      continue;
    }
    const std::size_t w = ws_len_at(s, i);
    if (w > 0) {
      in_word = false;
      i += w;
    } else {
      if (!in_word)
        ++n;
      in_word = true;
      ++i;
    }
  }
  return n;
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and an empty
// string gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Changes A to Z only; bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving start, so the loop below would not
  // end.
  if (from.empty())
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(from, start);
    if (pos == std::string_view::npos)
      break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes after the match and does not look into the inserted text: replacing "aa"
    // with "a" in "aaaa" gives "aa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Repairs the text first, so the quoted result is valid UTF-8 even for arbitrary bytes.
std::string debug_quote(std::string_view raw) {
  const std::string s = lossy_utf8(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8_at(s, i);
    if (const auto escape = short_escape(cp); !escape.empty()) {
      out += escape;
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string_view truncate_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    // Takes the continuation bytes along with their lead byte, so the cut does not fall inside a
    // character: for C3 A9 and n = 1 both bytes are kept.
    while (i < s.size() && is_cont(static_cast<unsigned char>(s[i])))
      ++i;
    ++count;
  }
  return s.substr(0, i);
}

} // namespace vellumark::utils
