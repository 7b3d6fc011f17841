#pragma once
// Whether the tests were built with AddressSanitizer or ThreadSanitizer, whose shadow memory and
// allocators (a quarantine, per-allocation metadata) make a process hold several times what it
// would otherwise: memory budgets that a test sets for a conversion that must pass are scaled by
// this much there.

#include <cstdint>

namespace vellumark::testing {

// GCC announces a sanitizer with a macro of its own, clang through __has_feature.
#if defined(__has_feature)
#define VELLUMARK_HAS_FEATURE(name) __has_feature(name)
#else
#define VELLUMARK_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || VELLUMARK_HAS_FEATURE(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || VELLUMARK_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// Both sanitizers put an allocator of their own in place of the ordinary one.
inline constexpr bool kUnderSanitizerAllocator = kUnderAddressSanitizer || kUnderThreadSanitizer;

inline constexpr std::uint64_t kSanitizerMemoryFactor = kUnderSanitizerAllocator ? 4 : 1;

// A conversion child's memory budget is counted in address space. A sanitizer's allocator
// spends it in a way of its own (a quarantine of freed memory, large mappings, shadow memory, an
// operator new that ends the program instead of throwing), so which files of a build pass their
// budget and how the others fail holds only with the ordinary allocator: a test of that is left
// out there.
inline constexpr const char* kBudgetOutcomesNeedTheOrdinaryAllocator =
    "memory budget outcomes differ under a sanitizer's allocator";

} // namespace vellumark::testing
