/*
 * Narrows a buffer to the whole 2 MiB pages inside it and gives the kernel its advice for those
 * alone.
 */
#include "utils/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace vellumark::utils {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kAdviseFrom = std::size_t{4} << 20;

} // namespace

void advise_huge_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  if (size < kAdviseFrom)
    return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end rounds down: 5 MiB starting at 1 MiB gives 2 MiB to 6 MiB.
  const std::uintptr_t from = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (start + size) & ~(kHugePage - 1);
  // Advice only: memory it cannot apply to stays as it was.
  if (to > from)
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

} // namespace vellumark::utils
