#pragma once
// Events on their way to the page. Senders on any thread add to the queue; the main loop takes
// everything queued in one script, so a build's thousands of progress events cost the page one
// evaluation per loop turn instead of one each.

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>

namespace vellumark::shell {

class EventQueue {
public:
  // Adds an event; true when no delivery is pending, so the caller schedules one.
  bool push(std::string_view event, const nlohmann::json& payload);
  // The script that hands everything queued so far to the page's dispatcher, in the order it was
  // added, or an empty text when nothing is queued. The next push schedules a new delivery.
  std::string take_script();
  // Forgets what is queued: the page it was meant for has gone.
  void drop();

private:
  std::mutex mutex_;
  std::string entries_; // "[name,payload]" texts joined by commas
  bool scheduled_ = false;
};

} // namespace vellumark::shell
