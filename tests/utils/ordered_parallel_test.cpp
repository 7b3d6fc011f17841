/*
 * Runs for_each_ordered with a work callback that may execute on several threads and a consumer
 * callback that receives the results in item order. The work lambdas share only atomics, while the
 * consumers write plain variables, so the tests count on consumer calls never overlapping. The
 * consumer's return value decides whether the run goes on.
 */
#include "utils/ordered_parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::utils {
namespace {

// Later items finish first; the consumer must still see 0, 1, 2, ... with each item's own result.
TEST(OrderedParallel, ResultsArriveInItemOrderWhateverOrderTheyFinish) {
  for (unsigned threads : {1u, 2u, 8u}) {
    constexpr std::size_t kCount = 200;
    std::atomic<int> running{0}, most{0};
    std::vector<std::size_t> seen;
    for_each_ordered(
        kCount, threads,
        [&](std::size_t i) {
          const int now = ++running;
          int was = most.load();
          // A failed exchange reloads was, so the loop ends once most holds at least now,
          // whichever thread stored it.
          while (now > was && !most.compare_exchange_weak(was, now)) {
          }
          // Item 0 sleeps 200 microseconds (200 % 7 = 4) and item 4 not at all, so with several
          // threads neighbours can finish out of order.
          std::this_thread::sleep_for(std::chrono::microseconds((kCount - i) % 7 * 50));
          --running;
          return std::to_string(i * 3);
        },
        [&](std::size_t i, std::string r) {
          EXPECT_EQ(r, std::to_string(i * 3));
          seen.push_back(i);
          return true;
        });
    ASSERT_EQ(seen.size(), kCount) << threads;
    for (std::size_t i = 0; i < kCount; ++i)
      ASSERT_EQ(seen[i], i);
    EXPECT_LE(most.load(), static_cast<int>(threads));
  }
}

TEST(OrderedParallel, StoppingEarlyStartsOnlyAFewMoreItems) {
  std::atomic<std::size_t> started{0};
  std::size_t consumed = 0;
  for_each_ordered(
      10000, 4,
      [&](std::size_t i) {
        ++started;
        return i;
      },
      [&](std::size_t i, std::size_t) {
        ++consumed;
        // False at i = 9, the tenth item, ends the run, hence 10 consumed.
        return i < 9;
      });
  EXPECT_EQ(consumed, 10u);
  // No more than the look-ahead window past the item that stopped the run.
  EXPECT_LE(started.load(), 10u + 4u * kLookAheadPerThread);
}

TEST(OrderedParallel, AnExceptionFromTheWorkReachesTheCallerAtItsItem) {
  std::size_t consumed = 0;
  EXPECT_THROW(for_each_ordered(
                   100, 4,
                   [](std::size_t i) {
                     if (i == 37)
                       throw std::runtime_error("bad item");
                     return i;
                   },
                   [&](std::size_t, std::size_t) {
                     ++consumed;
                     return true;
                   }),
               std::runtime_error);
  // Items 0 to 36 are delivered before the failure of item 37 surfaces.
  EXPECT_EQ(consumed, 37u);
}

} // namespace
} // namespace vellumark::utils
