#pragma once
// The settings commands and the application's own data and version.

#include "handler/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace vellumark::store {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

Reply get_last_project_id(const nlohmann::json& args, handler::AppHandle& app);
Reply save_last_project_id(const nlohmann::json& args, handler::AppHandle& app);
Reply get_app_support_dir(const nlohmann::json& args, handler::AppHandle& app);
Reply write_log(const nlohmann::json& args, handler::AppHandle& app);
Reply get_settings(const nlohmann::json& args, handler::AppHandle& app);
Reply update_settings(const nlohmann::json& args, handler::AppHandle& app);
Reply get_app_version(const nlohmann::json& args, handler::AppHandle& app);

} // namespace vellumark::store