#pragma once
// What a file's first bytes say it is, whatever its name says: a file named as text may hold a
// PDF, an image or random bytes, which must not be put into a pack as if they were words.

#include "convert/parsing.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::convert {

struct SniffedContent {
  // The route the content names when it differs from the name's (a PDF named ".html").
  std::optional<LocalRoute> route;
  // Set when the content is not text and no converter takes it: the reason the file fails with.
  std::optional<std::string> not_text;
};

// Looks at the start of `bytes`, of a file whose name routes it to the text, HTML or XML reader:
// known binary formats by their magic numbers, then NUL bytes and the share of bytes that are
// neither text nor valid UTF-8.
SniffedContent sniff_content(std::string_view bytes);

// sniff_content of the file's first bytes; nothing is found for a file that cannot be read (its
// converter then says why).
SniffedContent sniff_file_content(const std::filesystem::path& path);

} // namespace vellumark::convert