#include "utils/concurrency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace vellumark::utils {
namespace {

// Every value sent before the close arrives once, each sender's in its order; after the close
// the receiver drains what is queued and then hears nothing more.
TEST(Channel, DeliversEverySendersValuesInOrderAndEndsAfterTheClose) {
  Channel<int> channel;
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int k = 0; k < kEach; ++k)
        channel.send(s * kEach + k);
    });
  std::vector<int> last(kSenders, -1);
  int received = 0;
  std::thread closer([&] {
    for (auto& t : senders)
      t.join();
    channel.close();
    channel.send(-1); // after the close: dropped
  });
  while (auto value = channel.receive()) {
    ASSERT_GE(*value, 0);
    const int sender = *value / kEach;
    EXPECT_GT(*value, last[sender]);
    last[sender] = *value;
    ++received;
  }
  closer.join();
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_FALSE(channel.receive());
}

// Takers of every weight never hold more than the capacity together, and one that takes all of
// it holds it alone.
TEST(WeightedSlots, NeverOverfullAndAWholeTakerHoldsThemAlone) {
  WeightedSlots slots(4);
  std::atomic<int> held{0};
  std::atomic<bool> overfull{false};
  std::vector<std::thread> takers;
  for (unsigned weight : {1u, 2u, 3u, 4u, 1u, 4u})
    takers.emplace_back([&, weight] {
      for (int k = 0; k < 2000; ++k) {
        const WeightedSlots::Held turn(slots, weight);
        const int now = held.fetch_add(static_cast<int>(weight)) + static_cast<int>(weight);
        if (now > 4 || (weight == 4 && now != 4))
          overfull = true;
        std::this_thread::yield();
        held.fetch_sub(static_cast<int>(weight));
      }
    });
  for (auto& t : takers)
    t.join();
  EXPECT_FALSE(overfull.load());
  EXPECT_EQ(held.load(), 0);
}

// With every worker of the pool busy, a thread that waits for its jobs runs them itself, in the
// order they were given; jobs that a worker took are waited for.
TEST(HelpedQueue, AWaitingThreadRunsQueuedJobsInOrderWhenNoWorkerIsFree) {
  WorkPool pool(1);
  std::latch release(1);
  std::atomic<bool> blocked{false};
  pool.post([&] {
    blocked = true;
    release.wait();
  });
  while (!blocked.load())
    std::this_thread::yield();

  std::vector<int> ran;
  {
    HelpedQueue queue(2, pool);
    for (int k = 0; k < 5; ++k)
      queue.submit([&ran, k] { ran.push_back(k); });
    queue.help_until([&] { return ran.size() >= 3; });
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    queue.wait_idle();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  release.count_down();

  // A job that a worker took is waited for when the queue ends.
  std::atomic<int> done{0};
  {
    HelpedQueue queue(1, pool);
    queue.submit([&] {
      std::this_thread::yield();
      ++done;
    });
  }
  EXPECT_EQ(done.load(), 1);
}

} // namespace
} // namespace vellumark::utils
