#include "utils/log.hpp"

#include "utils/text.hpp"

#include <cstdio>
#include <mutex>

#include <pthread.h>

namespace vellumark::utils {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  // A child made by fork (a conversion held to its budget) may log: it must not start with the
  // lock held by a thread it does not have.
  [[maybe_unused]] static const int registered =
      ::pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); });
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

} // namespace

void log_raw(std::string_view line) {
  std::lock_guard lock(log_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void log_info(std::string_view area, std::string_view message) {
  log_raw(std::string("[") + std::string(area) + "] " + std::string(message));
}

void log_warn(std::string_view area, std::string_view message) {
  log_raw(std::string("[WARN] [") + std::string(area) + "] " + std::string(message));
}

void log_error(std::string_view area, std::string_view message) {
  log_raw(std::string("[ERROR] [") + std::string(area) + "] " + std::string(message));
}

std::string short_account_id(std::string_view id) {
  return std::string(truncate_chars(id, 8));
}

void set_log_sink_for_tests(std::function<void(std::string_view)> s) {
  std::lock_guard lock(log_mutex());
  sink() = std::move(s);
}

} // namespace vellumark::utils
