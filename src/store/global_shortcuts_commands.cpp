/*
 * Answers two commands that read and replace the global shortcut list; on success both reply with
 * the list as a JSON array. A read goes through the store's merging getter, while a write saves
 * the list it was given.
 */
#include "store/global_shortcuts_commands.hpp"

#include "store/global_shortcuts.hpp"
#include "utils/fs.hpp"

#include <fmt/format.h>

#include <vector>

namespace vellumark::store {

namespace {

nlohmann::ordered_json list_json(const std::vector<store::ProjectShortcut>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list)
    out.push_back(store::to_json(s));
  return out;
}

} // namespace

std::expected<nlohmann::ordered_json, std::string> get_global_shortcuts(const handler::NoArgs&,
                                                                        handler::AppHandle&) {
  auto list = store::get_global_shortcuts();
  if (!list)
    return std::unexpected(list.error());
  return list_json(*list);
}

std::expected<nlohmann::ordered_json, std::string>
set_global_shortcuts(const SetShortcutsArgs& args, handler::AppHandle&) {
  // A copy is needed because the arguments are const and each path is rewritten in place. The
  // reply is built from this copy, so the caller sees the paths as stored.
  std::vector<store::ProjectShortcut> list = args.list;
  for (auto& s : list) {
    s.path = utils::normalize_local_path(s.path);
    if (s.type != "local" && s.type != "drive") {
      return std::unexpected(
          fmt::format("Invalid shortcut type '{}': expected 'local' or 'drive'", s.type));
    }
  }
  // Reached only when every type has passed, so one bad entry leaves the file as it was.
  if (auto w = store::write_global_shortcuts_file(list); !w)
    return std::unexpected(w.error());
  return list_json(list);
}

} // namespace vellumark::store
