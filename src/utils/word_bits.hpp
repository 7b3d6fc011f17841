#pragma once
// Eight bytes of text at a time: words whose byte lanes are tested together, for the counts and
// checks that read every byte of large texts.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellumark::utils::word_bits {

// Eight bytes as one word, the first byte in the lowest bits.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    w = std::byteswap(w);
  return w;
}

inline constexpr std::uint64_t kHigh = 0x8080808080808080u;
inline constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;

inline constexpr std::uint64_t bytes_of(std::uint8_t b) {
  return 0x0101010101010101u * b;
}

// The high bit of every byte of an all-ASCII word that equals `b`.
inline std::uint64_t bytes_equal(std::uint64_t w, std::uint8_t b) {
  const std::uint64_t x = w ^ bytes_of(b);
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

// The high bit of every byte of an all-ASCII word that is ASCII white space (space, tab, line
// feed, vertical tab, form feed, carriage return). A byte below 0x80 plus 0x80 - k carries into
// its high bit exactly when it is k or more.
inline std::uint64_t ascii_space_bits(std::uint64_t w) {
  const std::uint64_t from_tab = (w + bytes_of(0x80 - 0x09)) & kHigh;
  const std::uint64_t past_cr = (w + bytes_of(0x80 - 0x0E)) & kHigh;
  return bytes_equal(w, 0x20) | (from_tab & ~past_cr);
}

// How many bytes of a word whose bits are only the bytes' high bits have it set. (One multiply:
// without a target that has it, a population count is a library call.)
inline std::size_t high_bits_set(std::uint64_t m) {
  return static_cast<std::size_t>(((m >> 7) * 0x0101010101010101u) >> 56);
}

} // namespace vellumark::utils::word_bits
