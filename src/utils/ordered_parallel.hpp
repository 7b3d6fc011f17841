#pragma once
// Independent work on many items with several threads, while the results are still taken one at
// a time, in item order, on the calling thread: events, logs and store writes keep the order
// they have with one thread, and only the work itself runs side by side.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellumark::utils {

// Threads for file work: the machine's cores, at most 8, at least 1.
inline unsigned file_work_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Calls `work(i)` for every i below `count` on up to `threads` threads and `consume(i, result)`
// on the calling thread for i = 0, 1, ... in order. At most a few items per thread run ahead of
// the consumer, so results waiting to be taken stay few. When `consume` returns false no further
// item is started and the call returns once the running ones ended. An exception thrown by
// `work` reaches the caller from the `consume` step of its item.
template <class Work, class Consume>
void for_each_ordered(std::size_t count, unsigned threads, Work&& work, Consume&& consume) {
  using Result = std::invoke_result_t<Work&, std::size_t>;
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!consume(i, work(i)))
        return;
    }
    return;
  }

  using Slot = std::variant<std::monostate, Result, std::exception_ptr>;
  const std::size_t window = static_cast<std::size_t>(threads) * 4;
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable ready; // a slot was filled
  std::condition_variable room;  // an item was taken, or the run stops
  std::size_t next = 0;          // the next item to start
  std::size_t taken = 0;         // items handed to `consume`
  bool stop = false;

  auto run = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return stop || next >= count || next < taken + window; });
        if (stop || next >= count)
          return;
        i = next++;
      }
      Slot done;
      try {
        done.template emplace<1>(work(i));
      } catch (...) {
        done.template emplace<2>(std::current_exception());
      }
      {
        std::lock_guard lock(mutex);
        slots[i % window] = std::move(done);
      }
      ready.notify_all();
    }
  };

  std::vector<std::jthread> pool;
  // Declared after the pool so that it runs first: every thread is told to stop before the
  // pool's destructor waits for them, also when `consume` throws.
  struct StopAll {
    std::mutex& mutex;
    std::condition_variable& room;
    bool& stop;
    ~StopAll() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      room.notify_all();
    }
  } stop_all{mutex, room, stop};
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  pool.reserve(n);
  for (unsigned t = 0; t < n; ++t)
    pool.emplace_back(run);

  for (std::size_t i = 0; i < count; ++i) {
    Slot done;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return slots[i % window].index() != 0; });
      done = std::exchange(slots[i % window], Slot{});
      taken = i + 1;
    }
    room.notify_all();
    if (auto* failure = std::get_if<2>(&done))
      std::rethrow_exception(*failure);
    if (!consume(i, std::move(std::get<1>(done))))
      return;
  }
}

} // namespace vellumark::utils
