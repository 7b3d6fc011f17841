#include "utils/allocator_tuning.hpp"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellumark::utils {

namespace {

// Untouched room costs address space only; what a heap keeps of it after freeing stays bounded
// by the same step.
constexpr int kHeapGrowthStep = 16 << 20;
// Blocks this size and below come from the heaps. Left to itself the threshold moves with the
// largest block freed so far, up to 32 MiB; fixing it keeps the heaps' growth step in force.
constexpr int kMapFrom = 1 << 20;

} // namespace

void tune_allocator() noexcept {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_TOP_PAD, kHeapGrowthStep);
    (void)::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  });
#endif
}

} // namespace vellumark::utils
