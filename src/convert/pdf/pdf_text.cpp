#include "convert/pdf/pdf_text.hpp"

#include "utils/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

namespace vellumark::convert {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lines at each end of a page that may be a running header or footer.
constexpr std::size_t kEdgeLines = 2;

std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) {
    return static_cast<char16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        const char16_t low = unit_at(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                              (static_cast<char32_t>(low) - 0xDC00);
          utils::append_utf8(out, cp);
          ++i;
          continue;
        }
      }
      utils::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utils::append_utf8(out, kReplacement);
    } else {
      utils::append_utf8(out, u);
    }
  }
  return out;
}

std::string collapse_whitespace(std::string_view line) {
  std::string out;
  for (const auto piece : utils::split_whitespace(line)) {
    if (!out.empty())
      out += ' ';
    out.append(piece);
  }
  return out;
}

// Lines cut at line feeds; a carriage return just before a line feed belongs to no line, and a
// final line feed opens no further line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

} // namespace

std::string pdf_bytes_to_string(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return utf16be_to_utf8(bytes.substr(2));
  }
  if (utils::is_valid_utf8(bytes))
    return std::string(bytes);
  std::string out;
  for (const char c : bytes)
    utils::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string normalize_pdf_text(std::string_view text) {
  std::string unified = utils::replace_all(text, "\r\n", "\n");
  for (char& c : unified) {
    if (c == '\r')
      c = '\n';
  }
  std::string out;
  std::string paragraph;
  auto close_paragraph = [&] {
    if (paragraph.empty())
      return;
    if (!out.empty())
      out += "\n\n";
    out += paragraph;
    paragraph.clear();
  };
  for (const auto line : text_lines(unified)) {
    const std::string collapsed = collapse_whitespace(line);
    if (collapsed.empty()) {
      close_paragraph();
      continue;
    }
    if (!paragraph.empty())
      paragraph += ' ';
    paragraph += collapsed;
  }
  close_paragraph();
  return std::string(utils::trim(out));
}

namespace {

// A line's key for telling running headers and footers apart when numbers do not count: white
// space dropped and every run of digits (with the spaces inside it) one '#'.
std::string numberless_key(std::string_view line) {
  std::string out;
  bool in_number = false;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t start = i;
    const char32_t cp = utils::decode_utf8_at(line, i);
    if (utils::is_unicode_whitespace(cp))
      continue;
    if (cp >= U'0' && cp <= U'9') {
      if (!in_number)
        out += '#';
      in_number = true;
      continue;
    }
    in_number = false;
    out.append(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> dedupe_footers(const std::vector<std::string>& pages,
                                        const std::vector<std::vector<std::string>>* margins) {
  const std::size_t n = pages.size();
  if (n < 3)
    return pages;
  const auto threshold =
      std::max<std::size_t>(3, static_cast<std::size_t>(std::ceil(0.6 * static_cast<double>(n))));

  struct Line {
    std::string_view text;
    std::string key;
    bool candidate = false; // may be a running header or footer
  };
  std::vector<std::vector<Line>> keyed(n);
  std::map<std::string, std::set<std::size_t>, std::less<>> pages_of_key;
  for (std::size_t p = 0; p < n; ++p) {
    std::vector<std::string> margin_keys;
    if (margins && p < margins->size()) {
      for (const auto& m : (*margins)[p])
        margin_keys.push_back(numberless_key(m));
    }
    std::size_t filled = 0;
    for (const auto line : text_lines(pages[p])) {
      std::string key = collapse_whitespace(line);
      filled += key.empty() ? 0 : 1;
      keyed[p].push_back(Line{line, std::move(key)});
    }
    std::size_t rank = 0;
    for (auto& line : keyed[p]) {
      if (line.key.empty())
        continue;
      const bool long_enough = line.key.size() > 11;
      if (margins) {
        // The extractor may put a header's segments on one line or on several: a line that is
        // part of a margin line counts.
        line.key = numberless_key(line.key);
        line.candidate =
            long_enough && std::any_of(margin_keys.begin(), margin_keys.end(), [&](const auto& m) {
              return m.find(line.key) != std::string::npos;
            });
      } else {
        // Without the layout, a running header or footer is taken to be among the first and
        // the last lines of its page; a sentence that recurs in the body is text.
        line.candidate = (rank < kEdgeLines || rank + kEdgeLines >= filled) && long_enough;
      }
      ++rank;
      if (line.candidate)
        pages_of_key[line.key].insert(p);
    }
  }
  std::set<std::string_view> repeated;
  for (const auto& [key, on_pages] : pages_of_key) {
    if (on_pages.size() >= threshold)
      repeated.insert(key);
  }
  if (repeated.empty())
    return pages;

  std::set<std::string_view> emitted;
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    std::string page;
    bool first = true;
    for (const auto& line : keyed[p]) {
      const auto it = line.candidate ? repeated.find(line.key) : repeated.end();
      if (it != repeated.end() && !emitted.insert(*it).second)
        continue;
      if (!first)
        page += '\n';
      page.append(line.text);
      first = false;
    }
    out.push_back(std::move(page));
  }
  return out;
}

} // namespace

std::vector<std::string> dedupe_pdf_slide_footers(const std::vector<std::string>& pages) {
  return dedupe_footers(pages, nullptr);
}

std::vector<std::string>
dedupe_pdf_slide_footers(const std::vector<std::string>& pages,
                         const std::vector<std::vector<std::string>>& margin_lines) {
  return dedupe_footers(pages, &margin_lines);
}

std::string drop_pdf_embedding_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool marked = false; // the current line carried a control
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = utils::decode_utf8_at(text, i);
    if (cp >= 0x202A && cp <= 0x202E) {
      marked = true;
      continue;
    }
    if (cp == U'\n') {
      // A blank line keeps it apart when lines are joined into paragraphs.
      out += marked ? "\n\n" : "\n";
      marked = false;
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

} // namespace vellumark::convert