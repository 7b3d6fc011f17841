#include "utils/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::utils {
namespace {

// Later items finish first; the consumer must still see 0, 1, 2, ... with each item's own
// result, each item run once, and no more items at once than asked for.
TEST(WorkPool, OrderedMapGivesResultsInItemOrderWhateverOrderTheyFinish) {
  WorkPool pool(8);
  for (unsigned width : {1u, 2u, 8u}) {
    constexpr std::size_t kCount = 200;
    std::atomic<int> running{0}, most{0};
    std::vector<std::atomic<int>> runs(kCount);
    std::vector<std::size_t> seen;
    ordered_map(
        kCount, width,
        [&](std::size_t i) {
          ++runs[i];
          const int now = ++running;
          int was = most.load();
          while (now > was && !most.compare_exchange_weak(was, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds((kCount - i) % 7 * 50));
          --running;
          return std::to_string(i * 3);
        },
        [&](std::size_t i, std::string r) {
          EXPECT_EQ(r, std::to_string(i * 3));
          seen.push_back(i);
          return true;
        },
        pool);
    ASSERT_EQ(seen.size(), kCount) << width;
    for (std::size_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(seen[i], i);
      ASSERT_EQ(runs[i].load(), 1) << i;
    }
    EXPECT_LE(most.load(), static_cast<int>(width));
  }
}

TEST(WorkPool, StoppingEarlyStartsOnlyAFewMoreItems) {
  WorkPool pool(4);
  std::atomic<std::size_t> started{0};
  std::size_t consumed = 0;
  ordered_map(
      10000, 4,
      [&](std::size_t i) {
        ++started;
        return i;
      },
      [&](std::size_t i, std::size_t) {
        ++consumed;
        return i < 9;
      },
      pool);
  EXPECT_EQ(consumed, 10u);
  // No more than the look-ahead window past the item that stopped the run.
  EXPECT_LE(started.load(), 10u + 4u * kLookAheadPerThread);
}

TEST(WorkPool, AnExceptionFromTheWorkReachesTheCallerAtItsItem) {
  WorkPool pool(4);
  std::size_t consumed = 0;
  EXPECT_THROW(ordered_map(
                   100, 4,
                   [](std::size_t i) {
                     if (i == 37)
                       throw std::runtime_error("bad item");
                     return i;
                   },
                   [&](std::size_t, std::size_t) {
                     ++consumed;
                     return true;
                   },
                   pool),
               std::runtime_error);
  EXPECT_EQ(consumed, 37u);

  auto failing = start_task(pool, []() -> int { throw std::runtime_error("bad task"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// A task's failure is the waiting thread's once it is thrown there: the pool thread that ran the
// task lets go of it meanwhile, and must not free the message that the catch still reads (a race
// that ThreadSanitizer reports within a few hundred tasks when it does).
TEST(WorkPool, AFailureThrownByGetIsTheWaitersToRead) {
  WorkPool pool(4);
  std::size_t read = 0;
  for (int round = 0; round < 2000; ++round) {
    auto failing = start_task(pool, [round]() -> int {
      throw std::runtime_error("bad task " + std::to_string(round) + std::string(64, '.'));
    });
    try {
      failing.get();
    } catch (const std::exception& e) {
      read += std::string(e.what()).size();
    }
  }
  EXPECT_GT(read, 2000u * 64);
}

// Each worker's own state is made and dropped on the thread that uses it.
TEST(WorkPool, EachWorkerMakesItsWorkOnItsOwnThread) {
  WorkPool pool(3);
  std::atomic<int> mismatched{0};
  struct Own {
    std::atomic<int>* mismatched;
    std::thread::id made = std::this_thread::get_id();
    Own(std::atomic<int>* m) : mismatched(m) {}
    Own(Own&& other) noexcept : mismatched(other.mismatched) {}
    ~Own() {
      if (made != std::this_thread::get_id())
        ++*mismatched;
    }
  };
  std::size_t total = 0;
  ordered_map_per_worker(
      500, 3,
      [&] {
        return [own = std::make_shared<Own>(&mismatched)](std::size_t i) {
          if (own->made != std::this_thread::get_id())
            ++*own->mismatched;
          return i;
        };
      },
      [&](std::size_t, std::size_t i) {
        total += i;
        return true;
      },
      pool);
  EXPECT_EQ(total, 500u * 499u / 2);
  EXPECT_EQ(mismatched.load(), 0);
}

// Work on a pool that itself maps items or waits for other tasks completes however few threads
// the pool has: a waiting thread runs what has not begun.
TEST(WorkPool, NestedUseOnASmallPoolCompletes) {
  for (unsigned threads : {1u, 2u}) {
    WorkPool pool(threads);
    auto outer = start_task(pool, [&pool] {
      std::size_t sum = 0;
      ordered_map(
          20, 4,
          [&pool](std::size_t i) {
            auto inner = start_task(pool, [i] { return i; });
            std::size_t nested = 0;
            ordered_map(
                10, 4, [i](std::size_t k) { return i * k; },
                [&](std::size_t, std::size_t v) {
                  nested += v;
                  return true;
                },
                pool);
            return nested + inner.get();
          },
          [&](std::size_t, std::size_t v) {
            sum += v;
            return true;
          },
          pool);
      return sum;
    });
    // Each item i gives i * (0 + ... + 9) + i.
    EXPECT_EQ(outer.get(), 46u * (19u * 20u / 2)) << threads;
  }
}

// Posted jobs run on the pool's threads in the order posted, and the pool's end waits for them.
TEST(WorkPool, PostedJobsRunOnThePoolInOrderBeforeItEnds) {
  std::mutex mutex;
  std::vector<int> ran;
  std::vector<std::thread::id> on;
  {
    WorkPool pool(1);
    for (int n = 0; n < 5; ++n) {
      pool.post([&, n] {
        const std::lock_guard lock(mutex);
        ran.push_back(n);
        on.push_back(std::this_thread::get_id());
      });
    }
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto id : on)
    EXPECT_NE(id, std::this_thread::get_id());
}

// A dropped task still runs, and is done once its handle is gone.
TEST(WorkPool, ADroppedTaskRunsBeforeItsHandleIsGone) {
  WorkPool pool(1);
  bool ran = false;
  {
    auto task = start_task(pool, [&ran] { ran = true; });
  }
  EXPECT_TRUE(ran);
}

} // namespace
} // namespace vellumark::utils
