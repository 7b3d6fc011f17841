/*
 * Declares the command handlers and the argument structs they take. Each struct's args() ties a
 * JSON argument name to the member that receives it, and each handler returns a Reply holding JSON
 * or an error text.
 */
#pragma once
// The settings commands and the application's own data and version.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "store/settings.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <tuple>

namespace vellumark::store {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

struct WriteLogArgs {
  std::string message;
  std::string level;
  static constexpr auto args() {
    return std::tuple{handler::arg("message", &WriteLogArgs::message),
                      handler::arg("level", &WriteLogArgs::level)};
  }
};

// The argument name is "newSettings", while the keys inside it are the snake-case ones of
// Decode<GlobalSettings>. A wrong type inside fails the decode, so such settings do not reach the
// file.
struct UpdateSettingsArgs {
  GlobalSettings new_settings;
  static constexpr auto args() {
    return std::tuple{handler::arg("newSettings", &UpdateSettingsArgs::new_settings)};
  }
};

Reply get_last_project_id(const handler::NoArgs& args, handler::AppHandle& app);
Reply save_last_project_id(const handler::ProjectArgs& args, handler::AppHandle& app);
Reply get_app_support_dir(const handler::NoArgs& args, handler::AppHandle& app);
Reply write_log(const WriteLogArgs& args, handler::AppHandle& app);
Reply get_settings(const handler::NoArgs& args, handler::AppHandle& app);
Reply update_settings(const UpdateSettingsArgs& args, handler::AppHandle& app);
Reply get_app_version(const handler::NoArgs& args, handler::AppHandle& app);

} // namespace vellumark::store
