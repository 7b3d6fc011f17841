/*
 * Normalizes the whitespace of Markdown and checks that doing so changed nothing else. The checks
 * rest on a skeleton, the text with its whitespace taken out, which must be equal before and
 * after. One check reports failures unconditionally; the other gives a warning text only when an
 * environment variable turns it on.
 */
#include "content_integrity.hpp"

#include "utils/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace vellumark {

std::string integrity_content_skeleton(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Zero means no whitespace starts at this byte; otherwise it is the byte length to skip. The
    // text between is copied in whole runs.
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

std::string normalize_markdown_integrity(std::string_view input) {
  const std::string text = utils::replace_all(input, "\r\n", "\n");
  const bool final_newline = !text.empty() && text.back() == '\n';
  std::vector<std::string_view> lines = utils::split(text, '\n');
  // The split leaves an empty piece after a final newline, which would otherwise count as a blank
  // line.
  if (final_newline)
    lines.pop_back();
  std::string out;
  bool first = true;
  bool prev_empty = false;
  for (auto line : lines) {
    const auto trimmed = utils::trim_end(line);
    // Runs of blank lines shrink to one: "a  \r\n\r\n\r\nb" becomes "a\n\nb".
    if (trimmed.empty()) {
      if (prev_empty)
        continue;
      prev_empty = true;
    } else {
      prev_empty = false;
    }
    if (!first)
      out += '\n';
    out.append(trimmed);
    first = false;
  }
  // A kept blank last line has already ended the output with a newline, so "a\n\n" gives "a\n".
  if (final_newline && (out.empty() || out.back() != '\n'))
    out += '\n';
  return out;
}

// No value means success. The first test depends on the normalizer itself, so the second is there
// to notice text the normalizer lost.
std::optional<std::string> validate_markdown_normalization_integrity(std::string_view before,
                                                                     std::string_view after) {
  if (normalize_markdown_integrity(before) != after) {
    return std::string("normalized output does not match canonical normalize(before)");
  }
  const std::string b = utils::replace_all(before, "\r\n", "\n");
  if (integrity_content_skeleton(b) != integrity_content_skeleton(after)) {
    return std::string("non-whitespace content changed during normalization (skeleton mismatch)");
  }
  return std::nullopt;
}

// Ignores case and outer whitespace, so " Yes " is on; unset, invalid UTF-8 or other text is off.
bool parse_skeleton_switch(const std::optional<std::string>& value) {
  if (!value || !utils::is_valid_utf8(*value))
    return false;
  const std::string v = utils::ascii_lower(utils::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool skeleton_warn_enabled() {
  // Read once per process; later changes to the variable have no effect.
  static const bool enabled = [] {
    const char* v = std::getenv("VELLUMARK_INTEGRITY_WARN_SKELETON");
    return parse_skeleton_switch(v ? std::optional<std::string>(v) : std::nullopt);
  }();
  return enabled;
}

std::optional<std::string> optional_skeleton_mismatch_message(std::string_view before,
                                                              std::string_view after) {
  if (!skeleton_warn_enabled())
    return std::nullopt;
  const std::string b = integrity_content_skeleton(utils::replace_all(before, "\r\n", "\n"));
  const std::string a = integrity_content_skeleton(after);
  if (a == b)
    return std::nullopt;
  // The lengths are skeleton bytes and can be equal when only characters differ.
  return fmt::format("[integrity] non-whitespace content skeleton changed (len {} \u2192 {})",
                     b.size(), a.size());
}

} // namespace vellumark
