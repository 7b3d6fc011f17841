/*
 * Hands five objects that log their own destruction to the background releaser, then a callable as
 * an end marker, and checks the logged order and threads.
 */
#include "utils/background_release.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumark::utils {
namespace {

// What is handed over is freed on another thread, in the order handed, and each only once.
TEST(BackgroundRelease, FreesOnItsOwnThreadInOrder) {
  struct Shared {
    std::mutex mutex;
    std::vector<int> freed;
    std::vector<std::thread::id> on;
  } shared;
  struct Held {
    Shared* shared;
    int n;
    ~Held() {
      const std::lock_guard lock(shared->mutex);
      shared->freed.push_back(n);
      shared->on.push_back(std::this_thread::get_id());
    }
  };
  for (int n = 0; n < 5; ++n)
    release_in_background(std::unique_ptr<Held>(new Held{&shared, n}));
  // The marker goes in last, so with releases made in order its run means all five destructors are
  // through. Without the wait, the checks could read a half-filled list.
  std::promise<void> all_done;
  release_in_background(std::move_only_function<void()>([&all_done] { all_done.set_value(); }));
  all_done.get_future().wait();

  const std::lock_guard lock(shared.mutex);
  EXPECT_EQ(shared.freed, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto id : shared.on)
    EXPECT_NE(id, std::this_thread::get_id());
}

} // namespace
} // namespace vellumark::utils
