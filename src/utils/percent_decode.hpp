#pragma once
// Lenient byte decoding of hex escapes, shared by URL item strings and PDF names.

#include <string>
#include <string_view>

namespace vellumark::utils {

// Percent-decoding as the URL standard does it: `introducer` ("%" in URLs, "#" in PDF names)
// followed by two hex digits becomes that byte; anything else, a lone or short escape included,
// is copied as written. "+" stays "+". The result may not be valid UTF-8.
std::string percent_decode_bytes(std::string_view text, char introducer = '%');

} // namespace vellumark::utils
