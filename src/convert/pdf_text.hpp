#pragma once
// Text helpers of the PDF converter that work on strings only: decoding of string operands,
// paragraph normalisation, and removal of lines that repeat on many pages.

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::core {

// UTF-16BE after an FE FF mark; else UTF-8 when valid; else ISO 8859-1.
std::string pdf_bytes_to_string(std::string_view bytes);

// Paragraphs of single-spaced words separated by one blank line, trimmed.
std::string normalize_pdf_text(std::string_view text);

// Drops every repeat of a line (longer than 11 bytes once its white space is collapsed) that
// appears on at least max(3, ceil(0.6 * pages)) pages among the first two or last two lines of
// the page, keeping its first occurrence. The same line inside a page's body stays.
std::vector<std::string> dedupe_pdf_slide_footers(const std::vector<std::string>& pages);

} // namespace vellumark::core
