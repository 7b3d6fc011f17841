/*
 * Blocks and wakes threads around counts kept under a mutex: slots in use, and jobs queued or
 * running. Pool workers in `drain` and waiting threads in `help_until` both run jobs through
 * `take_and_run`, so they share one queue order and one count.
 */
#include "utils/concurrency.hpp"

#include <algorithm>

namespace vellumark::utils {

void WeightedSlots::take(unsigned n) {
  n = std::min(n, capacity_);
  std::unique_lock lock(mutex_);
  // With 3 of 4 slots used, a waiting take(4) makes a later take(1) wait too, although it would
  // fit.
  if (n == capacity_) {
    ++waiting_whole_;
    changed_.wait(lock, [&] { return used_ == 0; });
    --waiting_whole_;
  } else {
    changed_.wait(lock, [&] { return used_ + n <= capacity_ && waiting_whole_ == 0; });
  }
  used_ += n;
}

void WeightedSlots::give(unsigned n) {
  // The same clamp as in `take`: a request for 10 of 4 slots took 4 and must return 4.
  n = std::min(n, capacity_);
  {
    const std::lock_guard lock(mutex_);
    used_ -= n;
  }
  changed_.notify_all();
}

HelpedQueue::HelpedQueue(unsigned width, WorkPool& pool)
    : width_(std::max(1u, width)), pool_(pool) {}

void HelpedQueue::submit(std::function<void()> job) {
  bool post = false;
  {
    const std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (state_->posted < width_) {
      ++state_->posted;
      post = true;
    }
  }
  if (post)
    pool_.post([state = state_] { drain(*state); });
}

bool HelpedQueue::take_and_run(State& state, const std::function<bool()>& enough) {
  std::function<void()> job;
  {
    const std::lock_guard lock(state.mutex);
    // `enough` runs under the lock, so it must not call back into this queue.
    if ((enough && enough()) || state.jobs.empty())
      return false;
    job = std::move(state.jobs.front());
    state.jobs.pop_front();
    ++state.active;
  }
  job();
  {
    const std::lock_guard lock(state.mutex);
    --state.active;
  }
  state.idle.notify_all();
  return true;
}

void HelpedQueue::drain(State& state) {
  while (take_and_run(state, {})) {
  }
  const std::lock_guard lock(state.mutex);
  --state.posted;
}

void HelpedQueue::help_until(const std::function<bool()>& enough) {
  while (take_and_run(*state_, enough)) {
  }
}

// Must not be called from a job of this queue, whose own `active` count would never let the wait
// end.
void HelpedQueue::wait_idle() {
  help_until({});
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->active == 0 && state_->jobs.empty(); });
}

} // namespace vellumark::utils
