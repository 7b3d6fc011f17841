#pragma once
// The saved source locations shared by every project.

#include "handler/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace vellumark::store {

std::expected<nlohmann::ordered_json, std::string> get_global_shortcuts(const nlohmann::json& args,
                                                                        handler::AppHandle& app);
// `list`: the whole list, paths normalised and types checked before anything is saved.
std::expected<nlohmann::ordered_json, std::string> set_global_shortcuts(const nlohmann::json& args,
                                                                        handler::AppHandle& app);

} // namespace vellumark::store