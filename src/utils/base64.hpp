#pragma once
// Base64 in its padded, canonical form, over the standard alphabet or the URL-safe one ("-" and
// "_" for 62 and 63). Decoding is strict: the length a multiple of four, "=" only as the last one
// or two characters, the bits left over after the last byte zero.

#include <expected>
#include <string>
#include <string_view>

namespace vellumark::utils {

enum class Base64Alphabet { Standard, UrlSafe };

// The largest JSON reply that can carry `max_decoded` bytes as base64 (four characters for three
// bytes) with a little JSON around them.
constexpr std::size_t base64_reply_cap(std::size_t max_decoded) {
  return max_decoded / 3 * 4 + 4 + 64 * 1024;
}

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard);

// The bytes, or "Invalid input length", "Invalid symbol {byte}, offset {i}." or
// "Invalid last symbol {byte}, offset {i}.".
std::expected<std::string, std::string>
base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

} // namespace vellumark::utils
