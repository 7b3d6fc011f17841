#pragma once
// Whether the tests were built with AddressSanitizer, whose shadow memory and quarantine make a
// process hold several times what it would otherwise: memory budgets that a test sets for a
// conversion that must pass are scaled by this much there.

#include <cstdint>

namespace vellumark::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

inline constexpr std::uint64_t kSanitizerMemoryFactor = kUnderAddressSanitizer ? 4 : 1;

} // namespace vellumark::testing
