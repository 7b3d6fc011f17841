/*
 * Holds one process-wide set of addresses, created on first use; one mutex guards reading and
 * replacing it, and readers get their own copy.
 */
#include "accounts/endpoints.hpp"

#include <mutex>

namespace vellumark::accounts {

namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
RemoteEndpoints& current() {
  static RemoteEndpoints e;
  return e;
}
} // namespace

RemoteEndpoints remote_endpoints() {
  std::lock_guard lock(mutex());
  return current();
}

void set_remote_endpoints(RemoteEndpoints endpoints) {
  std::lock_guard lock(mutex());
  current() = std::move(endpoints);
}

} // namespace vellumark::accounts
