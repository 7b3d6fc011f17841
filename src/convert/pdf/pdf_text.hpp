#pragma once
// Text helpers of the PDF converter that work on strings only: decoding of string operands,
// paragraph normalisation, and removal of lines that repeat on many pages.

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

// UTF-16BE after an FE FF mark; else UTF-8 when valid; else ISO 8859-1.
std::string pdf_bytes_to_string(std::string_view bytes);

// Paragraphs of single-spaced words separated by one blank line, trimmed.
std::string normalize_pdf_text(std::string_view text);

// Drops every repeat of a line (longer than 11 bytes once its white space is collapsed) that
// appears on at least max(3, ceil(0.6 * pages)) pages among the first two or last two lines of
// the page, keeping its first occurrence. The same line inside a page's body stays.
std::vector<std::string> dedupe_pdf_slide_footers(const std::vector<std::string>& pages);
// The same where the layout of each page is known: only a line found among its page's
// `margin_lines` (those standing apart at its top or foot) can be a running header or footer,
// and numbers in it do not tell two of them apart ("Page 3 of 9" repeats "Page 4 of 9").
std::vector<std::string>
dedupe_pdf_slide_footers(const std::vector<std::string>& pages,
                         const std::vector<std::vector<std::string>>& margin_lines);

// The bidirectional embedding controls (U+202A to U+202E) that an extractor puts around
// right-to-left lines, taken out; each line that carried them stays a line of its own.
std::string drop_pdf_embedding_controls(std::string_view text);

} // namespace vellumark::convert