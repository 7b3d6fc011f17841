#pragma once
// The list of connected accounts the page shows, refreshed where expired, and the opening of a
// web address in the user's browser.

#include "handler/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vellumark::accounts {

std::expected<nlohmann::ordered_json, std::string>
get_connected_accounts(const nlohmann::json& args, handler::AppHandle& app);

std::expected<nlohmann::ordered_json, std::string> open_url(const nlohmann::json& args,
                                                            handler::AppHandle& app);

// The hosted service's address and publishable key as the backend resolves them (empty texts
// when unset), for a page built without its own: page and backend then use the same service.
std::expected<nlohmann::ordered_json, std::string>
get_hosted_backend_config(const nlohmann::json& args, handler::AppHandle& app);

} // namespace vellumark::accounts
