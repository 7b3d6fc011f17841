/*
 * Normalises the white space of Markdown and checks that two texts agree once white space is
 * ignored. The validation normalises the first text again, compares the bytes with the second,
 * then compares the non-white-space bytes of both in order. A separate check, off unless an
 * environment variable turns it on, reports the lengths when they differ.
 */
#include "pack/output/content_integrity.hpp"

#include "utils/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace vellumark::pack {

std::string integrity_content_skeleton(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Zero means no white space starts at this byte; otherwise it is the number of bytes to skip,
    // since a Unicode space can take several.
    const std::size_t ws = utils::unicode_whitespace_length(text, i);
    if (ws == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    i += ws;
    run = i;
  }
  out.append(text.substr(run));
  return out;
}

// Walks both texts with one cursor each, skipping white space before every byte compared, so "a b"
// and "ab\n" count as the same.
bool same_content_skeleton(std::string_view a, std::string_view b) {
  // Text that was canonical already comes back unchanged: one comparison of the bytes.
  if (a == b)
    return true;
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size()) {
      const std::size_t ws = utils::unicode_whitespace_length(a, i);
      if (ws == 0)
        break;
      i += ws;
    }
    while (j < b.size()) {
      const std::size_t ws = utils::unicode_whitespace_length(b, j);
      if (ws == 0)
        break;
      j += ws;
    }
    // Both cursors now stand on content or at the end, so a text with anything left over differs.
    // This also guards the indexing below.
    if (i == a.size() || j == b.size())
      return i == a.size() && j == b.size();
    if (a[i] != b[j])
      return false;
    ++i;
    ++j;
  }
}

std::string normalize_markdown_integrity(std::string_view input) {
  std::string without_crlf;
  std::string_view text = input;
  // The view may point into this string, which therefore has to live as long as the view does.
  if (input.find("\r\n") != std::string_view::npos) {
    without_crlf = utils::replace_all(input, "\r\n", "\n");
    text = without_crlf;
  }
  const bool final_newline = !text.empty() && text.back() == '\n';
  // The lines before the final line feed, one at a time.
  const std::string_view rest = final_newline ? text.substr(0, text.size() - 1) : text;
  std::string out;
  out.reserve(text.size());
  bool first = true;
  bool prev_empty = false;
  for (std::size_t start = 0;;) {
    const std::size_t end = rest.find('\n', start);
    const auto trimmed = utils::trim_end(
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Only the first of a run of empty lines is kept: "a  \r\n\r\n\r\nb\n" becomes "a\n\nb\n".
    const bool repeated_empty = trimmed.empty() && prev_empty;
    prev_empty = trimmed.empty();
    if (!repeated_empty) {
      if (!first)
        out += '\n';
      out.append(trimmed);
      first = false;
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  // The kept empty line may already have left a line feed at the end, so "a\n\n\n" gives "a\n",
  // not two line feeds.
  if (final_newline && (out.empty() || out.back() != '\n'))
    out += '\n';
  return out;
}

std::optional<std::string> validate_markdown_normalization_integrity(std::string_view before,
                                                                     std::string_view after) {
  if (normalize_markdown_integrity(before) != after) {
    return std::string("normalized output does not match canonical normalize(before)");
  }
  return normalization_skeleton_violation(before, after);
}

std::optional<std::string> normalization_skeleton_violation(std::string_view before,
                                                            std::string_view after) {
  // Carriage returns are white space: turning CRLF into LF leaves the skeleton as it is.
  if (!same_content_skeleton(before, after)) {
    return std::string("non-whitespace content changed during normalization (skeleton mismatch)");
  }
  return std::nullopt;
}

// Trimmed and case-blind, so " YES " is on; unset, invalid UTF-8 or another word is off.
bool parse_skeleton_switch(const std::optional<std::string>& value) {
  if (!value || !utils::is_valid_utf8(*value))
    return false;
  const std::string v = utils::ascii_lower(utils::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool skeleton_warn_enabled() {
  // Set on the first call; later changes to the environment go unseen.
  static const bool enabled = [] {
    const char* v = std::getenv("VELLUMARK_INTEGRITY_WARN_SKELETON");
    return parse_skeleton_switch(v ? std::optional<std::string>(v) : std::nullopt);
  }();
  return enabled;
}

// Builds both skeletons because the message needs their byte lengths. These can be equal although
// the content differs: "ab" against "ac" reports 2 twice. An empty result means either a match or
// a switch that is off.
std::optional<std::string> optional_skeleton_mismatch_message(std::string_view before,
                                                              std::string_view after) {
  if (!skeleton_warn_enabled())
    return std::nullopt;
  const std::string b = integrity_content_skeleton(utils::replace_all(before, "\r\n", "\n"));
  const std::string a = integrity_content_skeleton(after);
  if (a == b)
    return std::nullopt;
  return fmt::format("[integrity] non-whitespace content skeleton changed (len {} \u2192 {})",
                     b.size(), a.size());
}

} // namespace vellumark::pack
