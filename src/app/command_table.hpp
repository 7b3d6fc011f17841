#pragma once
// The one table of backend commands: the shell, the test tool and the benchmarks all dispatch
// through it. A command is found by its exact name and runs either inline, before `dispatch`
// returns, or as a task on the worker pool, with its arguments as the page sent them: the handler
// decodes them itself (arg_decode.hpp), so each argument is decoded once. Every handled request
// gets exactly one reply.

#include "handler/app_handle.hpp"
#include "utils/json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::app {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandFn = std::function<CommandResult(const nlohmann::json& args, handler::AppHandle& app)>;
using ReplyFn = std::function<void(CommandResult)>;

enum class CommandMode { task, inline_ };

// One declared argument: its camelCase key, whether it must be given, and the type it is
// decoded as (`check` gives the JSON reader's message on a wrong value). The list is the
// statement of a command's arguments; the dispatcher does not run it. A test holds every handler
// to it: each declared argument decoded in table order, before any effect, with the texts of
// args.hpp.
struct ArgDecl {
  std::string key;
  bool required = true;
  std::function<std::expected<void, std::string>(const utils::json::Json&)> check;
};

template <class T> ArgDecl required(std::string key) {
  return ArgDecl{std::move(key), true,
                 [](const utils::json::Json& v) -> std::expected<void, std::string> {
                   auto r = utils::json::decode_value<T>(v);
                   if (!r)
                     return std::unexpected(r.error());
                   return {};
                 }};
}
template <class T> ArgDecl optional(std::string key) {
  ArgDecl arg = required<T>(std::move(key));
  arg.required = false;
  return arg;
}

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::task;
  std::vector<ArgDecl> args;
  CommandFn run;
};

// The application's commands, in table order.
const std::vector<CommandEntry>& command_table();

// Exact lookup: case-sensitive, no trimming, no aliases.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);
const CommandEntry* find_command(std::string_view name);

// The reply the shell sends for a name it could not hand to the dispatcher.
std::string command_not_found(std::string_view name);

// Routes requests to the table. Task-mode commands run on an owned worker pool; the handle must
// outlive every request handed to `dispatch`.
class Dispatcher {
public:
  explicit Dispatcher(std::span<const CommandEntry> table = command_table(),
                      std::size_t workers = 0);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Returns false, without replying, when no command has this name; the caller then answers
  // `command_not_found(name)`. Otherwise `reply` is called exactly once: before this returns for
  // an inline command, later from a worker thread for a task.
  bool dispatch(std::string_view name, nlohmann::json args, handler::AppHandle& app, ReplyFn reply);

  // Waits for every started task to finish (used at the end of test runs).
  void wait_idle();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vellumark::app