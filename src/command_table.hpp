#pragma once
// The one table of backend commands: the shell, the test tool and the benchmarks all dispatch
// through it.

#include "commands/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

using CommandFn = std::function<std::expected<nlohmann::ordered_json, std::string>(
    const nlohmann::json& args, commands::AppHandle& app)>;

struct CommandEntry {
  std::string name;
  CommandFn run;
};

const std::vector<CommandEntry>& command_table();
const CommandEntry* find_command(std::string_view name);

} // namespace vellumark
