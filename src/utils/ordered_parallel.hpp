#pragma once
// Independent work on many items with several threads, while the results are still taken one at
// a time, in item order, on the calling thread: events, logs and store writes keep the order
// they have with one thread, and only the work itself runs side by side.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellumark::utils {

// Items that may run ahead of the consumer, per thread.
inline constexpr std::size_t kLookAheadPerThread = 16;

// Slots freed between two wakes of the threads that wait for room.
inline constexpr std::size_t kRoomWakeEvery = 8;

// Times the consumer yields while it waits for an item before it sleeps.
inline constexpr unsigned kConsumerSpins = 64;

// Threads for file work: the machine's cores, at most 8, at least 1.
inline unsigned file_work_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Calls `work(i)` for every i below `count` on up to `threads` threads and `consume(i, result)`
// on the calling thread for i = 0, 1, ... in order. At most a few items per thread run ahead of
// the consumer, so results waiting to be taken stay few. When `consume` returns false no further
// item is started and the call returns once the running ones ended. An exception thrown by
// `work` reaches the caller from the `consume` step of its item.
//
// `make_work()` is called once on each thread that works (the caller's when one thread does it
// all) and gives that thread's `work`: what a thread needs of its own, such as caches that live
// on a thread, lives in it and ends with it.
template <class MakeWork, class Consume>
void for_each_ordered_per_thread(std::size_t count, unsigned threads, MakeWork&& make_work,
                                 Consume&& consume) {
  using Work = std::invoke_result_t<MakeWork&>;
  using Result = std::invoke_result_t<Work&, std::size_t>;
  if (threads <= 1 || count <= 1) {
    auto work = make_work();
    for (std::size_t i = 0; i < count; ++i) {
      if (!consume(i, work(i)))
        return;
    }
    return;
  }

  // Each item is claimed from a counter and its result left in a slot of a ring; a slot's flag
  // says it holds a result. Waiting goes through atomic waits, which spin briefly before they
  // sleep: items often take microseconds, and a mutex with condition variables woke every
  // thread for every item. A side wakes the other only when it says it is waiting, so taking
  // or leaving an item costs no system call while both keep up, and the flags and the room
  // counter are 32-bit words, which the system waits on by their own address.
  using Slot = std::variant<std::monostate, Result, std::exception_ptr>;
  const std::size_t window = static_cast<std::size_t>(threads) * kLookAheadPerThread;
  std::vector<Slot> slots(window);
  std::vector<std::atomic<std::uint32_t>> filled(window);
  std::atomic<std::size_t> next{0};           // the next item to claim
  std::atomic<std::size_t> taken{0};          // items handed to `consume`
  std::atomic<std::uint32_t> room{0};         // moves on when waiting threads may go on
  std::atomic<std::uint32_t> room_waiters{0}; // threads waiting for room
  std::atomic<bool> consumer_waits{false};
  std::atomic<bool> stop{false};

  auto run = [&] {
    auto work = make_work();
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count)
        return;
      // The slot of item i is free once item i - window was taken.
      while (i >= taken.load(std::memory_order_acquire) + window) {
        if (stop.load(std::memory_order_acquire))
          return;
        const std::uint32_t seen = room.load(std::memory_order_acquire);
        room_waiters.fetch_add(1, std::memory_order_seq_cst);
        if (i >= taken.load(std::memory_order_seq_cst) + window &&
            !stop.load(std::memory_order_seq_cst))
          room.wait(seen, std::memory_order_acquire);
        room_waiters.fetch_sub(1, std::memory_order_relaxed);
      }
      if (stop.load(std::memory_order_acquire))
        return;
      Slot& slot = slots[i % window];
      try {
        slot.template emplace<1>(work(i));
      } catch (...) {
        slot.template emplace<2>(std::current_exception());
      }
      filled[i % window].store(1, std::memory_order_seq_cst);
      if (consumer_waits.load(std::memory_order_seq_cst))
        filled[i % window].notify_one();
    }
  };

  std::vector<std::jthread> pool;
  // Declared after the pool so that it runs first: every thread is told to stop before the
  // pool's destructor waits for them, also when `consume` throws.
  struct StopAll {
    std::atomic<bool>& stop;
    std::atomic<std::uint32_t>& room;
    ~StopAll() {
      stop.store(true, std::memory_order_seq_cst);
      room.fetch_add(1, std::memory_order_seq_cst); // wakes the threads that wait for room
      room.notify_all();
    }
  } stop_all{stop, room};
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  pool.reserve(n);
  for (unsigned t = 0; t < n; ++t)
    pool.emplace_back(run);

  for (std::size_t i = 0; i < count; ++i) {
    auto& flag = filled[i % window];
    // The consumer sets the pace: it spins a little before it sleeps, since the item it waits
    // for is usually moments away.
    for (unsigned spin = 0; spin < kConsumerSpins && flag.load(std::memory_order_acquire) == 0;
         ++spin) {
      std::this_thread::yield();
    }
    if (flag.load(std::memory_order_acquire) == 0) {
      consumer_waits.store(true, std::memory_order_seq_cst);
      while (flag.load(std::memory_order_seq_cst) == 0)
        flag.wait(0, std::memory_order_acquire);
      consumer_waits.store(false, std::memory_order_relaxed);
    }
    Slot& slot = slots[i % window];
    std::exception_ptr failure;
    std::optional<Result> done;
    if (auto* thrown = std::get_if<2>(&slot)) {
      failure = *thrown;
    } else {
      done.emplace(std::move(std::get<1>(slot)));
    }
    slot.template emplace<0>();
    flag.store(0, std::memory_order_relaxed);
    taken.store(i + 1, std::memory_order_seq_cst);
    // Waiting threads are woken a few freed slots at a time, not once for every slot: a wake
    // is a system call, and all of them wake to find room for one.
    if ((i + 1) % kRoomWakeEvery == 0 && room_waiters.load(std::memory_order_seq_cst) > 0) {
      room.fetch_add(1, std::memory_order_release);
      room.notify_all();
    }
    if (failure)
      std::rethrow_exception(failure);
    if (!consume(i, std::move(*done)))
      return;
  }
}

// The same with one `work` that every thread calls.
template <class Work, class Consume>
void for_each_ordered(std::size_t count, unsigned threads, Work&& work, Consume&& consume) {
  for_each_ordered_per_thread(
      count, threads, [&work] { return [&work](std::size_t i) { return work(i); }; },
      std::forward<Consume>(consume));
}

} // namespace vellumark::utils
