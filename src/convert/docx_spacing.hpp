#pragma once
// Word splits a paragraph into runs and we trim each run, so spaces that sat at run boundaries
// are lost. These repairs put a space back in the few places where its loss is plainly visible
// (after closing emphasis, around quotation marks, before a trademarked word, before an inline
// comment marker).

#include <string>
#include <string_view>

namespace vellumark::core {

// `markdown` must be valid UTF-8.
std::string repair_paragraph_spacing(std::string_view markdown);

} // namespace vellumark::core
