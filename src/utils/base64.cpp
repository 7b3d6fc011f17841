/*
 * Turns bytes into base64 text and back, over either alphabet. The encoder looks symbols up in a
 * 64-character table; the decoder computes letters and digits and asks the table only for the last
 * two symbols. Decoding shifts six bits at a time into an accumulator and takes a byte off once
 * eight are pending. The first error ends it, and what was decoded so far is dropped.
 */
#include "utils/base64.hpp"

#include <fmt/format.h>

namespace vellumark::utils {
namespace {

const char* symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int symbol_value(unsigned char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  // The alphabets differ only in entries 62 and 63, so "-" is 62 under UrlSafe and refused under
  // Standard. "=" has no value in either.
  const char* s = symbols(alphabet);
  if (c == static_cast<unsigned char>(s[62]))
    return 62;
  if (c == static_cast<unsigned char>(s[63]))
    return 63;
  return -1;
}

} // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* s = symbols(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as a sum because `bytes.size() - 2` would wrap round for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += s[(v >> 18) & 63];
    out += s[(v >> 12) & 63];
    out += s[(v >> 6) & 63];
    out += s[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte fills two symbols, the second padded with zero bits: "M" (77) gives 19 and
    // 16, so "TQ==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2)
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += s[(v >> 18) & 63];
    out += s[(v >> 12) & 63];
    out += rest == 2 ? s[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text,
                                                      Base64Alphabet alphabet) {
  if (text.size() % 4 != 0)
    return std::unexpected(std::string("Invalid input length"));
  // At most two "=" count as padding. In "A===" the one at offset 1 is read as data and refused
  // there.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_len = text.size() - padding;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = symbol_value(static_cast<unsigned char>(text[i]), alphabet);
    if (v < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[i])),
                                         i));
    }
    // The accumulator is never cleared: at most 12 bits are pending, and older ones shift out at
    // the top.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Canonical form: the bits left over after the last byte are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: 17 for "R" leaves the low four bits at 0001, where "TQ==" leaves zeros.
    return std::unexpected(fmt::format(
        "Invalid last symbol {}, offset {}.",
        static_cast<unsigned>(static_cast<unsigned char>(text[data_len - 1])), data_len - 1));
  }
  return out;
}

} // namespace vellumark::utils
