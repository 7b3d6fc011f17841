#pragma once
// The loopback listener on 127.0.0.1:1420 that the browser returns to after a Microsoft sign-in
// and after the page's own hosted-account sign-in. One request per connection; what arrives is
// handed to the page as events. It runs on the file-work pool and is started at most once at a
// time: when its accept loop ends for good, the next start binds again.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::accounts {

struct ListenerSettings {
  std::uint16_t port = 1420;
  // A connection that has not sent its whole request by then is closed without a reply.
  std::chrono::milliseconds read_timeout{10'000};
};
ListenerSettings listener_settings();
// Takes effect at the next bind.
void set_listener_settings(ListenerSettings settings);

// "http://127.0.0.1:1420/callback" (with the port in force).
std::string microsoft_redirect_uri();

// Binds and starts the listener unless it runs; `app` must outlive the process's listener.
std::expected<void, std::string> ensure_microsoft_callback_listener(handler::AppHandle& app);

std::expected<nlohmann::ordered_json, std::string>
ensure_supabase_oauth_listener(const handler::NoArgs& args, handler::AppHandle& app);

namespace detail {
std::optional<std::uint64_t> parse_content_length(std::string_view head);
std::string extract_http_body(std::string_view request);
std::map<std::string, std::string> parse_query_params(std::string_view query);
bool is_microsoft_oauth_callback_get(std::string_view request);
// Serves one connection as the listener does, with no page to tell.
void serve_connection(int fd, std::uint16_t port);
// Makes the running accept loop fail as a broken socket would.
void break_listener_for_tests();
bool listener_started();
} // namespace detail

} // namespace vellumark::accounts
