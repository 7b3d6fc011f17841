#pragma once
// A structure of thousands of small allocations takes tens of milliseconds to free. A command
// that is done with one hands it over here and replies at once; one thread of the process frees
// what it is handed, in the order handed.

#include <functional>
#include <memory>

namespace vellumark::utils {

// Runs `release` on the releasing thread; on this thread when no such thread can be had.
void release_in_background(std::move_only_function<void()> release);

template <class T> void release_in_background(std::unique_ptr<T> owned) {
  release_in_background(
      std::move_only_function<void()>([held = std::move(owned)]() mutable { held.reset(); }));
}

} // namespace vellumark::utils
