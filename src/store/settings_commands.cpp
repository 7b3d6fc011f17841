/*
 * Answers commands by calling the settings store and wrapping the outcome as JSON. Errors pass
 * through as text, and commands with nothing to report reply with null.
 */
#include "store/settings_commands.hpp"

#include "store/settings.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vellumark::store {

Reply get_last_project_id(const handler::NoArgs&, handler::AppHandle&) {
  auto settings = store::read_settings();
  if (!settings)
    return std::unexpected(settings.error());
  // No saved project is a normal state and gives null, not an error.
  if (!settings->last_project_id)
    return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(*settings->last_project_id);
}

// Changes one field under the store's lock, keeping the others as they are on disk. It returns
// true even for an unchanged id, so the file is rewritten each time.
Reply save_last_project_id(const handler::ProjectArgs& args, handler::AppHandle&) {
  auto saved = store::modify_settings([&](store::GlobalSettings& s) {
    s.last_project_id = args.project_id;
    return true;
  });
  if (!saved)
    return std::unexpected(saved.error());
  return nlohmann::ordered_json(nullptr);
}

Reply get_app_support_dir(const handler::NoArgs&, handler::AppHandle&) {
  auto dir = utils::ensure_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
  return nlohmann::ordered_json(utils::lossy_utf8(dir->string()));
}

Reply write_log(const WriteLogArgs&, handler::AppHandle&) {
  // The page's log lines are accepted and dropped; only the arguments' types are checked.
  return nlohmann::ordered_json(nullptr);
}

Reply get_settings(const handler::NoArgs&, handler::AppHandle&) {
  auto settings = store::read_settings();
  if (!settings)
    return std::unexpected(settings.error());
  return store::to_json(*settings);
}

// Replaces the stored settings as a whole; nothing is merged with what is on disk.
Reply update_settings(const UpdateSettingsArgs& args, handler::AppHandle&) {
  if (auto w = store::write_settings(args.new_settings); !w)
    return std::unexpected(w.error());
  return nlohmann::ordered_json(nullptr);
}

Reply get_app_version(const handler::NoArgs&, handler::AppHandle&) {
  return nlohmann::ordered_json("1.0.3");
}

} // namespace vellumark::store
