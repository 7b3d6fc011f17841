#pragma once
// What the processor offers beyond the baseline the program is built for, asked once.

namespace vellumark::utils {

// True on x86-64 processors with AVX-512F and AVX-512BW (every such processor also has POPCNT
// and LZCNT). Always false elsewhere.
bool has_avx512bw() noexcept;

} // namespace vellumark::utils
