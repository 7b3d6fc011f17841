/*
 * Joins pushed events into one comma-separated text, which take_script swaps out and wraps in a
 * single call. scheduled_ links the two: of several pushes before a take, only the first returns
 * true.
 */
#include "shell/event_queue.hpp"

#include <utility>

namespace vellumark::shell {

bool EventQueue::push(std::string_view event, const nlohmann::json& payload) {
  // Text that is not UTF-8 (a file name, say) is replaced rather than losing the event.
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  // Serialised before locking, so the mutex is held just for the append.
  std::string entry = "[" + nlohmann::json(std::string(event)).dump(-1, ' ', false, replace) + "," +
                      payload.dump(-1, ' ', false, replace) + "]";
  std::lock_guard lock(mutex_);
  if (!entries_.empty())
    entries_ += ',';
  entries_ += entry;
  return !std::exchange(scheduled_, true);
}

std::string EventQueue::take_script() {
  std::string entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
    scheduled_ = false;
  }
  if (entries.empty())
    return {};
  return "window.__VELLUMARK_INTERNALS__ && window.__VELLUMARK_INTERNALS__.emitAll([" + entries +
         "]);";
}

// scheduled_ stays as it is; the next take_script clears it even when nothing is queued.
void EventQueue::drop() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

} // namespace vellumark::shell
