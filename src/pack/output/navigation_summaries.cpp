#include "pack/output/navigation_summaries.hpp"

#include "utils/text.hpp"
#include "utils/text_blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace vellumark::pack {

namespace {

constexpr std::string_view kSep = " \xC2\xB7 ";
constexpr std::string_view kFence = "```";
constexpr std::string_view kTreeSentence =
    "The following tree shows the full directory structure of base folders containing selected "
    "files:";

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) {
    return s;
  }
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
  }
  return s.substr(0, end);
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// "key: value" lines of front matter and similar metadata carry no summary.
bool is_metadata_line(std::string_view t) {
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const auto key = utils::trim(t.substr(0, colon));
  if (key.empty() || !is_ascii_alpha(key.front())) {
    return false;
  }
  for (const char c : key) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_' && c != '-') {
      return false;
    }
  }
  return utils::trim(t.substr(colon + 1)).size() < 200;
}

// A heading that reads as a title rather than a sentence.
bool is_plain_heading(std::string_view t) {
  auto h = t;
  while (h.starts_with('#')) {
    h.remove_prefix(1);
  }
  h = utils::trim(h);
  return h.empty() || (h.size() < 120 && h.find_first_of(".?!") == std::string_view::npos);
}

bool reads_as_sentence(std::string_view c) {
  return c.size() >= 12 || c.find('?') != std::string_view::npos ||
         c.find('!') != std::string_view::npos || c.find(". ") != std::string_view::npos ||
         c.ends_with('.');
}

} // namespace

std::string normalize_nav_doc_type(std::string_view doc_type) {
  const auto t = utils::trim(doc_type);
  for (const std::string_view known : {"pdf", "web", "book", "email", "markdown"}) {
    if (t == known) {
      return std::string(known);
    }
  }
  return "document";
}

// A line (the text between line feeds, a last line feed opening none) is blank exactly when it
// holds nothing but white space, so the lines that count are the characters that are not white
// space and come first in their line. No sequence, valid or not, runs over a line feed, so this
// agrees with decoding the text and trimming each line.
namespace {

// The characters of one line (no line feed) that are not white space.
std::uint64_t non_space_characters(std::string_view line) {
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (i + utils::kTextBlock <= line.size() && utils::is_ascii_block(line.data() + i)) {
      unsigned block = 0;
      for (std::size_t k = 0; k < utils::kTextBlock; ++k)
        block += !utils::is_ascii_space(static_cast<unsigned char>(line[i + k]));
      chars += block;
      i += utils::kTextBlock;
      continue;
    }
    const auto byte = static_cast<unsigned char>(line[i]);
    const bool space = byte < 0x80 ? utils::is_ascii_space(line[i++])
                                   : utils::is_unicode_whitespace(utils::decode_utf8_at(line, i));
    chars += space ? 0 : 1;
  }
  return chars;
}

} // namespace

// A line counts when it holds a character that is not white space.
std::pair<std::uint64_t, std::uint64_t> nav_embed_metrics_v1(std::string_view text) {
  std::uint64_t chars = 0;
  std::uint64_t lines = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::uint64_t in_line = non_space_characters(text.substr(0, end));
    chars += in_line;
    lines += in_line > 0 ? 1 : 0;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return {chars, lines};
}

namespace {

// strip_markdown_for_summary on the text `s` holds, in `s` itself: a line of hundreds of
// megabytes is not copied again at every step.
void strip_markdown_in_place(std::string& s) {
  std::string_view t = utils::trim(s);
  if (t.empty()) {
    s.clear();
    return;
  }
  if (t.size() >= 2 && t.front() == '`' && t.back() == '`') {
    t = t.substr(1, t.size() - 2);
  }
  while (t.starts_with('#')) {
    while (t.starts_with('#')) {
      t.remove_prefix(1);
    }
    t = utils::trim_start(t);
    if (t.empty()) {
      s.clear();
      return;
    }
  }
  // Without its asterisks, moved to the front.
  std::size_t kept = 0;
  for (std::size_t r = static_cast<std::size_t>(t.data() - s.data()), end = r + t.size(); r < end;
       ++r) {
    if (s[r] != '*') {
      s[kept++] = s[r];
    }
  }
  s.resize(kept);
  if (const auto open = s.find('['); open != std::string::npos) {
    const auto close = s.find(']', open + 1);
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == '(') {
      const auto paren = s.find(')', close + 2);
      if (paren != std::string::npos) {
        s.erase(close, paren + 1 - close);
        s.erase(open, 1);
      }
    }
  }
  // The words, one space between each.
  std::size_t out = 0;
  std::size_t i = 0;
  std::size_t word = std::string::npos;
  const auto end_word = [&](std::size_t at) {
    if (out > 0) {
      s[out++] = ' ';
    }
    for (std::size_t r = word; r < at; ++r) {
      s[out++] = s[r];
    }
    word = std::string::npos;
  };
  while (i < s.size()) {
    if (const std::size_t n = utils::unicode_whitespace_length(s, i); n > 0) {
      if (word != std::string::npos) {
        end_word(i);
      }
      i += n;
    } else {
      if (word == std::string::npos) {
        word = i;
      }
      ++i;
    }
  }
  if (word != std::string::npos) {
    end_word(s.size());
  }
  s.resize(out);
}

} // namespace

std::string strip_markdown_for_summary(std::string_view line) {
  std::string s(line);
  strip_markdown_in_place(s);
  return s;
}

std::string nav_body_hint_v1(std::string_view body, std::string_view doc_type,
                             std::string_view name) {
  std::string fallback = fmt::format("{}{}{}", doc_type, kSep, name);
  bool in_fence = false;
  // Walked lazily: the hint usually sits in the first lines of a large body.
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) {
      end = body.size();
    }
    const auto t = utils::trim(body.substr(start, end - start));
    start = end + 1;
    if (t.starts_with(kFence)) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || t.empty() || t == "---" || is_metadata_line(t)) {
      continue;
    }
    if (t.starts_with('#') && is_plain_heading(t)) {
      continue;
    }
    // The line is cleaned twice, in one copy of it.
    std::string hint(t);
    strip_markdown_in_place(hint);
    const auto c = utils::trim(hint);
    if (c.empty() || !reads_as_sentence(c)) {
      continue;
    }
    strip_markdown_in_place(hint);
    if (hint.empty()) {
      return fallback;
    }
    return hint;
  }
  return fallback;
}

std::string nav_summary_v1(std::string_view body, std::string_view doc_type, std::string_view name,
                           std::string_view source) {
  const std::string hint = nav_body_hint_v1(body, doc_type, name);
  const auto [chars, lines] = nav_embed_metrics_v1(body);
  const std::string tail =
      fmt::format("{}{}{}{}~{} chars{}{} lines", doc_type, kSep, source, kSep, chars, kSep, lines);
  const std::string suffix = std::string(kSep) + tail;
  if (hint.size() + suffix.size() <= kNavSummaryMaxBytes) {
    return hint + suffix;
  }
  const std::size_t budget =
      suffix.size() < kNavSummaryMaxBytes ? kNavSummaryMaxBytes - suffix.size() : 0;
  const std::size_t room = budget > 3 ? budget - 3 : 0;
  if (room < 12) {
    if (tail.size() <= kNavSummaryMaxBytes) {
      return tail;
    }
    return std::string(utf8_prefix(tail, kNavSummaryMaxBytes - 3)) + "...";
  }
  return std::string(utf8_prefix(hint, room)) + "..." + suffix;
}

std::string_view strip_nav_index_file_structure_block(std::string_view text) {
  std::string_view current = text;
  bool removed = false;
  for (;;) {
    std::string_view rest = utils::trim_start(current);
    constexpr std::string_view kHeading = "# File Structure";
    if (!rest.starts_with(kHeading)) {
      break;
    }
    rest = utils::trim_start(rest.substr(kHeading.size()));
    if (!rest.starts_with(kTreeSentence)) {
      break;
    }
    rest = utils::trim_start(rest.substr(kTreeSentence.size()));
    if (!rest.starts_with(kFence)) {
      break;
    }
    rest.remove_prefix(kFence.size());
    const auto close = rest.find("\n```");
    if (close == std::string_view::npos) {
      break;
    }
    current = utils::trim_start(rest.substr(close + 4));
    removed = true;
  }
  return removed ? current : text;
}

} // namespace vellumark::pack