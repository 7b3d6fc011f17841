#include "store/settings_commands.hpp"

#include "handler/arg_decode.hpp"
#include "store/settings.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vellumark::store {

Reply get_last_project_id(const nlohmann::json&, handler::AppHandle&) {
  auto settings = store::read_settings();
  if (!settings)
    return std::unexpected(settings.error());
  if (!settings->last_project_id)
    return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(*settings->last_project_id);
}

Reply save_last_project_id(const nlohmann::json& args, handler::AppHandle&) {
  auto id = handler::required_arg<std::string>(args, "projectId", "save_last_project_id");
  if (!id)
    return std::unexpected(id.error());
  auto saved = store::modify_settings([&](store::GlobalSettings& s) {
    s.last_project_id = *id;
    return true;
  });
  if (!saved)
    return std::unexpected(saved.error());
  return nlohmann::ordered_json(nullptr);
}

Reply get_app_support_dir(const nlohmann::json&, handler::AppHandle&) {
  auto dir = utils::ensure_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  return nlohmann::ordered_json(utils::lossy_utf8(dir->string()));
}

Reply write_log(const nlohmann::json& args, handler::AppHandle&) {
  // The page's log lines are accepted and dropped; only the arguments' types are checked.
  auto message = handler::required_arg<std::string>(args, "message", "write_log");
  if (!message)
    return std::unexpected(message.error());
  auto level = handler::required_arg<std::string>(args, "level", "write_log");
  if (!level)
    return std::unexpected(level.error());
  return nlohmann::ordered_json(nullptr);
}

Reply get_settings(const nlohmann::json&, handler::AppHandle&) {
  auto settings = store::read_settings();
  if (!settings)
    return std::unexpected(settings.error());
  return store::to_json(*settings);
}

Reply update_settings(const nlohmann::json& args, handler::AppHandle&) {
  auto settings =
      handler::required_arg<store::GlobalSettings>(args, "newSettings", "update_settings");
  if (!settings)
    return std::unexpected(settings.error());
  if (auto w = store::write_settings(*settings); !w)
    return std::unexpected(w.error());
  return nlohmann::ordered_json(nullptr);
}

Reply get_app_version(const nlohmann::json&, handler::AppHandle&) {
  return nlohmann::ordered_json("1.0.3");
}

} // namespace vellumark::store