#pragma once
// The small concurrency pieces that stages share beside the work pool: a channel of values from
// many senders to one receiver, weighted slots that bound how much runs at once, and a queue of
// jobs that a few pool workers and the waiting threads themselves work through.

#include "utils/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vellumark::utils {

// An unbounded queue of values with any number of senders and one receiver.
template <class T> class Channel {
public:
  // Values sent after `close` are dropped.
  void send(T value) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_)
        return;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
  }

  // No more values will come; the receiver drains what is queued.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The next value, waiting while the queue is empty; nothing once closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty())
      return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// `capacity` slots, taken a few at a time and given back. A taker that needs all of them goes
// before any taker that arrives after it, so that small takers in a steady stream never keep it
// waiting for ever.
class WeightedSlots {
public:
  explicit WeightedSlots(unsigned capacity) : capacity_(capacity) {}
  WeightedSlots(const WeightedSlots&) = delete;
  WeightedSlots& operator=(const WeightedSlots&) = delete;

  unsigned capacity() const { return capacity_; }

  // Waits until `n` slots (at most the capacity) are free and takes them.
  void take(unsigned n);
  void give(unsigned n);

  // Slots held for a scope.
  class Held {
  public:
    Held(WeightedSlots& slots, unsigned n) : slots_(slots), n_(n) { slots_.take(n_); }
    ~Held() { slots_.give(n_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    WeightedSlots& slots_;
    unsigned n_;
  };

private:
  const unsigned capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned used_ = 0;
  unsigned waiting_whole_ = 0;
};

// Jobs run in the order they were submitted, by at most `width` pool workers at once. A thread
// that waits for a job runs queued jobs meanwhile, so that no one waits on a worker that has not
// begun (the pool may be busy with the very work that waits). A job must not throw.
class HelpedQueue {
public:
  explicit HelpedQueue(unsigned width, WorkPool& pool = file_work_pool());
  HelpedQueue(const HelpedQueue&) = delete;
  HelpedQueue& operator=(const HelpedQueue&) = delete;
  // Every job submitted has run when the queue ends.
  ~HelpedQueue() { wait_idle(); }

  void submit(std::function<void()> job);
  // Runs queued jobs on this thread, in order, until `enough()` is true or none is queued.
  void help_until(const std::function<bool()>& enough);
  // Runs what is queued, then waits until the jobs that workers took have ended.
  void wait_idle();

private:
  // Shared with the workers, which may begin after the queue ended and then find nothing to do.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    unsigned posted = 0; // workers posted that have not ended
    unsigned active = 0; // jobs running
  };
  static bool take_and_run(State& state, const std::function<bool()>& enough);
  static void drain(State& state);

  const unsigned width_;
  WorkPool& pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace vellumark::utils
