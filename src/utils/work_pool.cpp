#include "utils/work_pool.hpp"
#include "utils/work_pool_loop.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <openssl/crypto.h>

#include <thread>

namespace vellumark::utils {

struct WorkPool::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkPool::WorkPool(unsigned threads)
    : impl_(std::make_unique<Impl>(std::max(1u, threads))), size_(std::max(1u, threads)) {
  set_up_thread_libraries();
}

WorkPool::~WorkPool() {
  impl_->pool.join();
}

void WorkPool::post(std::move_only_function<void()> job) {
  asio::post(impl_->pool, std::move(job));
}

asio::thread_pool::executor_type WorkPoolLoop::executor(WorkPool& pool) {
  return pool.impl_->pool.get_executor();
}

unsigned processor_count() {
  return std::thread::hardware_concurrency();
}

void set_up_thread_libraries() {
  // OpenSSL frees what a thread holds of it when the thread ends, but only while the library is
  // still set up. Set up before a pool starts its threads, its clean-up at exit comes after the
  // end of a pool that lives until then (exit runs the two in the reverse order of their start),
  // and no thread outlives it. A call that asks for nothing returns at once: loading the
  // configuration is what a first hash would do.
  static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)ready;
}

WorkPool& file_work_pool() {
  static WorkPool pool(std::clamp(processor_count(), 1u, 8u));
  return pool;
}

} // namespace vellumark::utils
