// The long passes over whole documents (checks and counts) judge ASCII a block at a time.
#pragma once

#include <cstddef>

namespace vellumark::utils {

// Bytes are judged in blocks of this many where a whole block can be judged at once: the
// compiler turns fixed-size loops over a block into a few wide operations, and most text is
// ASCII.
inline constexpr std::size_t kTextBlock = 16;

inline bool is_ascii_block(const char* p) {
  unsigned char any = 0;
  for (std::size_t k = 0; k < kTextBlock; ++k)
    any |= static_cast<unsigned char>(p[k]);
  return any < 0x80;
}

// ASCII white space: the space and 0x09 to 0x0D.
inline bool is_ascii_space(unsigned char b) {
  return (b == 0x20) | (static_cast<unsigned>(b - 0x09) < 5u);
}

} // namespace vellumark::utils
