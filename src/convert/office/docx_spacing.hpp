#pragma once
// A few places where a Word paragraph's text plainly lacks a space: after closing emphasis,
// around quotation marks and before an inline comment marker. A space goes in only where it
// cannot split a word (letters, digits and the apostrophes inside or in front of a word, a
// closing quote and the word it ends) and never inside an emphasis or strike-through marker.

#include <string>
#include <string_view>

namespace vellumark::convert {

// `markdown` must be valid UTF-8.
std::string repair_paragraph_spacing(std::string_view markdown);

} // namespace vellumark::convert