/*
 * Holds the pending sign-ins in one process-wide map behind a single mutex. A flow enters when a
 * sign-in starts and is moved out by the first consume that presents its state in time, while the
 * two pending queries only look. Age is judged at lookup and no timer runs, so a stale entry stays
 * in the map until a consume, a new start or the test reset removes it.
 */
#include "accounts/oauth_flows.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace vellumark::accounts {

namespace {

struct FlowTable {
  std::mutex mutex;
  std::map<OAuthProvider, OAuthFlowState> flows;
};

FlowTable& table() {
  static FlowTable t;
  return t;
}

// The comparison is strict: a flow aged exactly 600 seconds still counts as live. The steady clock
// keeps changes to the system time from stretching or cutting the lifetime.
bool expired(const OAuthFlowState& flow, std::chrono::steady_clock::time_point now) {
  return now - flow.created > kFlowLifetime;
}

} // namespace

std::string_view provider_name(OAuthProvider provider) {
  return provider == OAuthProvider::Google ? "Google" : "Microsoft";
}

void start_provider_flow(OAuthProvider provider, OAuthFlowState flow) {
  FlowTable& t = table();
  std::lock_guard lock(t.mutex);
  const auto now = std::chrono::steady_clock::now();
  // Hands over a copy, so `flow` is still whole for the move below when the provider already has
  // an entry.
  auto [it, inserted] = t.flows.try_emplace(provider, flow);
  if (inserted)
    return;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.created);
  it->second = std::move(flow);
  // The replaced state stays out of the log: it is half of what completes a sign-in.
  utils::log_warn("oauth", fmt::format("replacing active flow for provider {} (previous age={}s)",
                                       provider_name(provider), age.count()));
}

std::expected<OAuthFlowState, std::string> consume_provider_flow(OAuthProvider provider,
                                                                 std::string_view state) {
  FlowTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.flows.find(provider);
  if (it == t.flows.end())
    return std::unexpected(std::string(kInvalidOAuthState));
  // Checked before the state, so an outdated flow is erased even when the caller's state is wrong.
  if (expired(it->second, std::chrono::steady_clock::now())) {
    t.flows.erase(it);
    return std::unexpected(std::string(kInvalidOAuthState));
  }
  if (it->second.state != state)
    return std::unexpected(std::string(kInvalidOAuthState));
  // Match and removal happen under one lock, so two callbacks racing with the same state cannot
  // both receive the verifier.
  OAuthFlowState flow = std::move(it->second);
  t.flows.erase(it);
  return flow;
}

bool provider_flow_pending(OAuthProvider provider, std::string_view state) {
  FlowTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.flows.find(provider);
  return it != t.flows.end() && !expired(it->second, std::chrono::steady_clock::now()) &&
         it->second.state == state;
}

bool any_provider_flow_pending(OAuthProvider provider) {
  FlowTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.flows.find(provider);
  return it != t.flows.end() && !expired(it->second, std::chrono::steady_clock::now());
}

void clear_provider_flows_for_tests() {
  FlowTable& t = table();
  std::lock_guard lock(t.mutex);
  t.flows.clear();
}

} // namespace vellumark::accounts
