#pragma once
// The work pool's own event loop, for waits on sockets: a handler runs on one of the pool's
// threads when its socket is ready, and nothing holds a thread while it waits. Only code that
// links the event-loop library includes this.

#include "utils/work_pool.hpp"

#include <asio/thread_pool.hpp>

namespace vellumark::utils {

struct WorkPoolLoop {
  static asio::thread_pool::executor_type executor(WorkPool& pool);
};

} // namespace vellumark::utils
