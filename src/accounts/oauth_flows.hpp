#pragma once
// The sign-ins waiting for the browser to come back: at most one per provider, in memory only,
// each usable once and for at most ten minutes.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vellumark::accounts {

enum class OAuthProvider { Google, Microsoft };
std::string_view provider_name(OAuthProvider provider);

struct OAuthFlowState {
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;
  std::chrono::steady_clock::time_point created;
};

inline constexpr std::string_view kInvalidOAuthState = "Invalid or expired OAuth state";
inline constexpr std::chrono::seconds kFlowLifetime{600};

// Replaces whatever flow that provider had pending.
void start_provider_flow(OAuthProvider provider, OAuthFlowState flow);

// The pending flow when `state` matches it byte for byte (it is then removed). A flow older than
// the lifetime is dropped; a wrong state leaves the flow pending.
std::expected<OAuthFlowState, std::string> consume_provider_flow(OAuthProvider provider,
                                                                 std::string_view state);

// Whether a sign-in of this application with exactly this state is waiting, without using it.
bool provider_flow_pending(OAuthProvider provider, std::string_view state);
// Whether any sign-in of this application is waiting for that provider.
bool any_provider_flow_pending(OAuthProvider provider);

// Forgets every pending flow (tests start from none).
void clear_provider_flows_for_tests();

} // namespace vellumark::accounts
