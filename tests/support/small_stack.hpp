#pragma once
// Runs a function on a thread with a small stack, so that recursion over the nesting depth of an
// input shows up as a crash in the test that feeds it a deep document.

#include "support/sanitizers.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vellumark::testing {

// Under AddressSanitizer every frame is several times as large, so the stack grows with it: a
// walk that recurses over the whole depth still overflows it, one bounded to a few levels not.
inline void run_on_small_stack(std::function<void()> fn,
                               std::size_t stack_bytes = 256 * 1024 *
                                                         (kUnderAddressSanitizer ? 4 : 1)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

} // namespace vellumark::testing
