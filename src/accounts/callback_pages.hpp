#pragma once
// The pages the browser shows when a sign-in comes back to the loopback listener, and the HTTP
// responses that carry them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::accounts {

// "&", "<", ">" and the double quote become entities; the apostrophe stays.
std::string html_escape(std::string_view text);

// The success page, or the failure page with the detail (escaped) when one is given.
std::string render_oauth_callback_page(bool failure, std::optional<std::string_view> detail);

// A complete HTTP/1.1 response with an HTML body, its length in bytes and "Connection: close".
std::string http_html_response(std::uint16_t status, std::string_view reason,
                               std::string_view body);

// The page that hands an address fragment (or query) of the hosted-account sign-in back to the
// listener on `port`.
std::string render_supabase_bridge_page(std::uint16_t port);

} // namespace vellumark::accounts
