/*
 * Runs clean-up callables on one worker thread, started at the first request, so that callers need
 * not wait for them. Callables pass through a mutex-guarded queue in order of arrival.
 */
#include "utils/background_release.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vellumark::utils {

namespace {

class Releaser {
public:
  ~Releaser() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    // What is still waiting is freed before the process ends.
    if (thread_.joinable())
      thread_.join();
  }

  void take(std::move_only_function<void()> release) {
    {
      const std::lock_guard lock(mutex_);
      if (!thread_.joinable() && !started_) {
        // Set before the attempt, so a failed start is not repeated; later callables then run on
        // their callers' threads.
        started_ = true;
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
      }
      if (thread_.joinable()) {
        waiting_.push_back(std::move(release));
        // A moved-from callable is in an unspecified state; clearing it makes the test below
        // reliable.
        release = nullptr;
      }
    }
    if (release) {
      release();
      return;
    }
    wake_.notify_one();
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Checks the queue, not stopping_, so the worker drains it before it ends.
      if (waiting_.empty())
        return;
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      next();
      // Destroys the captures while the mutex is still free, since freeing them may be the slow
      // part.
      next = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> waiting_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

} // namespace

void release_in_background(std::move_only_function<void()> release) {
  static Releaser releaser;
  releaser.take(std::move(release));
}

} // namespace vellumark::utils
