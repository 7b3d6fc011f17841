#pragma once
// The list of connected accounts the page shows, refreshed where expired, and the opening of a
// web address in the user's browser.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vellumark::accounts {

struct GetConnectedAccountsArgs {
  std::optional<std::string> session_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("sessionToken", &GetConnectedAccountsArgs::session_token)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
get_connected_accounts(const GetConnectedAccountsArgs& args, handler::AppHandle& app);

struct OpenUrlArgs {
  std::string url;
  static constexpr auto args() { return std::tuple{handler::arg("url", &OpenUrlArgs::url)}; }
};

std::expected<nlohmann::ordered_json, std::string> open_url(const OpenUrlArgs& args,
                                                            handler::AppHandle& app);

// The hosted service's address and publishable key as the backend resolves them (empty texts
// when unset), for a page built without its own: page and backend then use the same service.
std::expected<nlohmann::ordered_json, std::string>
get_hosted_backend_config(const handler::NoArgs& args, handler::AppHandle& app);

} // namespace vellumark::accounts
