#pragma once
// Bounds how deep an HTML document nests before it reaches the tree builder. The HTML5 tree
// builder scans its stack of open elements for many tags, so a document nested n deep costs n²;
// flattening everything below a fixed depth keeps any input linear.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::convert {

// Deeper than any real layout; browsers stop nesting at the same depth.
inline constexpr std::size_t kMaxHtmlNestingDepth = 512;

// The text with the start and end tags of every element that would open deeper than `max_depth`
// replaced by a space, so their content joins the element at the limit; nullopt when no element
// reaches that deep (the text is then used as it is).
std::optional<std::string> flatten_deep_nesting(std::string_view html, std::size_t max_depth);

} // namespace vellumark::convert