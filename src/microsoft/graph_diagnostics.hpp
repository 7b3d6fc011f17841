#pragma once
// Graph's raw reply to one fixed request for a connected account (profile, newest messages,
// drive root), handed back as text for diagnosis.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace vellumark::microsoft {

std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_me(const handler::AccountArgs& args, handler::AppHandle& app);
std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_messages(const handler::AccountArgs& args, handler::AppHandle& app);
std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_drive_root_children(const handler::AccountArgs& args, handler::AppHandle& app);

} // namespace vellumark::microsoft
