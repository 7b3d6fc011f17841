#pragma once
// File work (walks, hashing, conversion, writing, reading packs) runs on one bounded pool of
// threads that the whole process shares. Whoever waits for pool work that has not started yet
// runs it on its own thread: work on the pool may wait for other pool work, however small the
// pool, and the pool never waits on itself.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellumark::utils {

class WorkPool {
public:
  explicit WorkPool(unsigned threads);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Runs what is still queued, then ends the threads.
  ~WorkPool();

  unsigned size() const { return size_; }

  // Queues `job`; nobody waits for it but the pool's end.
  void post(std::move_only_function<void()> job);

private:
  friend struct WorkPoolLoop;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned size_;
};

// The machine's processor count as the system reports it (0 when it cannot tell). Both pools
// are sized from it once.
unsigned processor_count();

// Sets up, once, the libraries that keep state for each thread that uses them (OpenSSL). Every
// pool calls it before it starts its threads, so that a pool that lives until the process exits
// ends before their clean-up does.
void set_up_thread_libraries();

// The process's pool for file work: the machine's cores, at most 8, at least 1.
WorkPool& file_work_pool();

// Threads of the file work pool.
inline unsigned file_work_threads() {
  return file_work_pool().size();
}

namespace detail {

template <class T> struct TaskState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  enum class Stage { queued, running, done };

  std::mutex mutex;
  std::condition_variable done;
  Stage stage = Stage::queued;
  std::move_only_function<T()> job;
  std::optional<Stored> result;
  std::exception_ptr failure;

  // Runs the job here unless a thread has taken it already.
  void run_if_queued() {
    {
      const std::lock_guard lock(mutex);
      if (stage != Stage::queued)
        return;
      stage = Stage::running;
    }
    try {
      if constexpr (std::is_void_v<T>) {
        job();
        result.emplace();
      } else {
        result.emplace(job());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // What the job holds ends before anyone is told it is done, as with a thread of its own.
    job = nullptr;
    {
      const std::lock_guard lock(mutex);
      stage = Stage::done;
    }
    done.notify_all();
  }

  void wait() {
    run_if_queued();
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return stage == Stage::done; });
  }
};

} // namespace detail

// Work started on a pool, side by side with what the caller does meanwhile. Waiting for it, or
// dropping the handle, runs it on the waiting thread when no pool thread has taken it yet; a
// dropped handle waits for the work to end, so the work may use what the caller's frame holds.
template <class T> class Task {
public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { finish(); }

  bool valid() const { return state_ != nullptr; }

  void wait() const { state_->wait(); }

  // The result, moved out; the work's exception is thrown here. Once per task.
  T get() {
    auto state = std::move(state_);
    state->wait();
    // The failure leaves the state with the throw: the pool thread that ran the work may still
    // hold the state, and its last hold must not be what frees the exception the catch reads.
    if (state->failure)
      std::rethrow_exception(std::exchange(state->failure, nullptr));
    if constexpr (std::is_void_v<T>)
      return;
    else
      return std::move(*state->result);
  }

private:
  template <class F> friend auto start_task(WorkPool& pool, F&& job);

  void finish() {
    if (state_)
      state_->wait();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class F> auto start_task(WorkPool& pool, F&& job) {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  Task<T> task;
  task.state_ = std::make_shared<detail::TaskState<T>>();
  task.state_->job = std::forward<F>(job);
  pool.post([state = task.state_] { state->run_if_queued(); });
  return task;
}

template <class F> auto start_task(F&& job) {
  return start_task(file_work_pool(), std::forward<F>(job));
}

// Items that may run ahead of the consumer, per worker.
inline constexpr std::size_t kLookAheadPerThread = 16;

// Freed slots that are worth starting a worker for.
inline constexpr std::size_t kRoomWorthAWorker = 8;

namespace detail {

template <class Result> struct OrderedRun {
  OrderedRun(std::size_t count, std::size_t window, std::size_t width)
      : count(count), window(window), width(width), results(window), failures(window),
        ready(window, 0) {}

  // Under the lock: the next item to work on, if one may start now.
  std::optional<std::size_t> claim() {
    if (stop || next >= count || next >= taken + window || in_flight >= width)
      return std::nullopt;
    ++in_flight;
    return next++;
  }

  std::mutex mutex;
  std::condition_variable changed;
  const std::size_t count, window, width;
  std::size_t next = 0;      // the next item to claim
  std::size_t taken = 0;     // items handed to the consumer
  std::size_t in_flight = 0; // items claimed and not yet done
  std::size_t queued = 0;    // workers posted that have not begun
  std::size_t working = 0;   // workers that begun and use the caller's frame
  bool stop = false;
  std::vector<std::optional<Result>> results;
  std::vector<std::exception_ptr> failures;
  std::vector<char> ready;
};

} // namespace detail

// Calls `work(i)` for every i below `count` on the pool, at most `width` items at once, and
// `consume(i, result)` on the calling thread for i = 0, 1, ... in order: events, logs and store
// writes keep the order they have with one thread, and only the work itself runs side by side.
// At most a few items per worker run ahead of the consumer. When `consume` returns false no
// further item is started and the call returns once the running ones ended. An exception thrown
// by `work` reaches the caller from the `consume` step of its item.
//
// `make_work()` is called on each thread that takes a turn at the items (the caller's among
// them) and gives that turn's `work`, made and dropped on that thread: what a worker needs of
// its own, such as caches that live on a thread, lives in it and ends with it.
template <class MakeWork, class Consume>
void ordered_map_per_worker(std::size_t count, unsigned width, MakeWork&& make_work,
                            Consume&& consume, WorkPool& pool = file_work_pool()) {
  using Work = std::invoke_result_t<MakeWork&>;
  using Result = std::invoke_result_t<Work&, std::size_t>;
  using Run = detail::OrderedRun<Result>;
  const std::size_t workers =
      width <= 1 || count <= 1 ? 0 : std::min<std::size_t>(width, pool.size());
  const std::size_t window = std::max<std::size_t>(1, workers) * kLookAheadPerThread;
  auto run = std::make_shared<Run>(count, window, std::max(1u, width));

  const auto finish_item = [](Run& r, std::size_t i, Work& work) {
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace(work(i));
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(r.mutex);
    r.results[i % r.window] = std::move(result);
    r.failures[i % r.window] = failure;
    r.ready[i % r.window] = 1;
    --r.in_flight;
  };

  // A worker takes items until none may start, then ends; the consumer posts new ones as room
  // frees. A worker that begins after the call ended touches only the shared run.
  auto worker = [run, &make_work, &finish_item] {
    std::optional<std::size_t> first;
    {
      const std::lock_guard lock(run->mutex);
      --run->queued;
      first = run->claim();
      if (first)
        ++run->working;
    }
    if (!first) {
      run->changed.notify_all();
      return;
    }
    {
      std::optional<Work> work;
      try {
        work.emplace(make_work());
      } catch (...) {
        const std::lock_guard lock(run->mutex);
        run->failures[*first % run->window] = std::current_exception();
        run->ready[*first % run->window] = 1;
        --run->in_flight;
        first.reset();
      }
      for (std::optional<std::size_t> i = first; i;) {
        finish_item(*run, *i, *work);
        run->changed.notify_all();
        const std::lock_guard lock(run->mutex);
        i = run->claim();
      }
    }
    {
      const std::lock_guard lock(run->mutex);
      --run->working;
    }
    run->changed.notify_all();
  };

  // Every worker that began ends before the caller's frame does, also when `consume` throws.
  struct EndAll {
    Run& r;
    ~EndAll() {
      std::unique_lock lock(r.mutex);
      r.stop = true;
      r.changed.wait(lock, [this] { return r.working == 0; });
    }
  } end_all{*run};

  std::optional<Work> own;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<Result> result;
    std::exception_ptr failure;
    {
      std::unique_lock lock(run->mutex);
      const std::size_t room = std::min(run->taken + window, count) - run->next;
      const std::size_t pending = run->queued + run->working;
      if (pending < workers && run->next < count &&
          room >= std::min(kRoomWorthAWorker, count - run->next)) {
        for (std::size_t w = pending; w < workers; ++w) {
          ++run->queued;
          pool.post(worker);
        }
      }
      while (!run->ready[i % window]) {
        // Nothing of this item has begun: this thread does it rather than wait for a worker.
        if (run->next == i && run->claim()) {
          lock.unlock();
          if (!own)
            own.emplace(make_work());
          finish_item(*run, i, *own);
          lock.lock();
          continue;
        }
        run->changed.wait(lock);
      }
      result = std::move(run->results[i % window]);
      failure = std::exchange(run->failures[i % window], nullptr);
      run->results[i % window].reset();
      run->ready[i % window] = 0;
      run->taken = i + 1;
    }
    if (failure)
      std::rethrow_exception(failure);
    if (!consume(i, std::move(*result)))
      return;
  }
}

// The same with one `work` that every worker calls.
template <class Work, class Consume>
void ordered_map(std::size_t count, unsigned width, Work&& work, Consume&& consume,
                 WorkPool& pool = file_work_pool()) {
  ordered_map_per_worker(
      count, width, [&work] { return [&work](std::size_t i) { return work(i); }; },
      std::forward<Consume>(consume), pool);
}

} // namespace vellumark::utils
