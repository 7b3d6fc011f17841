#include "utils/work_pool.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <thread>

namespace vellumark::utils {

struct WorkPool::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkPool::WorkPool(unsigned threads)
    : impl_(std::make_unique<Impl>(std::max(1u, threads))), size_(std::max(1u, threads)) {}

WorkPool::~WorkPool() {
  impl_->pool.join();
}

void WorkPool::post(std::move_only_function<void()> job) {
  asio::post(impl_->pool, std::move(job));
}

unsigned processor_count() {
  return std::thread::hardware_concurrency();
}

WorkPool& file_work_pool() {
  static WorkPool pool(std::clamp(processor_count(), 1u, 8u));
  return pool;
}

} // namespace vellumark::utils
