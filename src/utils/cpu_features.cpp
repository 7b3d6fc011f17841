/*
 * Asks the processor on the first call and returns that stored answer afterwards.
 */
#include "utils/cpu_features.hpp"

namespace vellumark::utils {

bool has_avx512bw() noexcept {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
#else
  return false;
#endif
}

} // namespace vellumark::utils
