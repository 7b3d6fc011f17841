#pragma once
// The saved source locations shared by every project.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "store/metadata.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <tuple>
#include <vector>

namespace vellumark::store {

// `list`: the whole list, paths normalised and types checked before anything is saved.
struct SetShortcutsArgs {
  std::vector<ProjectShortcut> list;
  static constexpr auto args() { return std::tuple{handler::arg("list", &SetShortcutsArgs::list)}; }
};

std::expected<nlohmann::ordered_json, std::string> get_global_shortcuts(const handler::NoArgs& args,
                                                                        handler::AppHandle& app);
std::expected<nlohmann::ordered_json, std::string>
set_global_shortcuts(const SetShortcutsArgs& args, handler::AppHandle& app);

} // namespace vellumark::store