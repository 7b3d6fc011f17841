#pragma once
// The one table of backend commands: the shell, the test tool and the benchmarks all dispatch
// through it. A command is found by its exact name and runs either inline, before `dispatch`
// returns, or as a task on the worker pool. Its handler takes the command's arguments struct
// (arg_decode.hpp), which the entry decodes from the page's arguments before the handler runs.
// Every handled request gets exactly one reply.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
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
#include <tuple>
#include <vector>

namespace vellumark::app {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandFn = std::function<CommandResult(const nlohmann::json& args, handler::AppHandle& app)>;
using ReplyFn = std::function<void(CommandResult)>;

enum class CommandMode { task, inline_ };

// One declared argument: its camelCase key, whether it must be given, and the type it is
// decoded as (`check` gives the JSON reader's message on a wrong value). The list states a
// command's arguments as its struct lists them; a test holds every command to it: each
// argument decoded in that order, before any effect, with the texts of args.hpp.
struct ArgDecl {
  std::string key;
  bool required = true;
  std::function<std::expected<void, std::string>(const utils::json::Json&)> check;
};

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::task;
  std::vector<ArgDecl> args;
  CommandFn run;
};

template <class S, class T> ArgDecl declare(const handler::Arg<S, T>& arg) {
  using Type = typename handler::ArgType<T>::type;
  return ArgDecl{std::string(arg.key), handler::ArgType<T>::required,
                 [](const utils::json::Json& v) -> std::expected<void, std::string> {
                   auto r = utils::json::decode_value<Type>(v);
                   if (!r)
                     return std::unexpected(r.error());
                   return {};
                 }};
}

// A command whose handler `run` takes the arguments struct `S`: the struct's list is the
// command's declared arguments, and the entry decodes the struct before `run` runs.
template <class S, class Run> CommandEntry command(std::string name, CommandMode mode, Run run) {
  std::vector<ArgDecl> args;
  std::apply([&](const auto&... arg) { (args.push_back(declare(arg)), ...); }, S::args());
  CommandFn decode_and_run = [run = std::move(run), name](const nlohmann::json& json,
                                                          handler::AppHandle& app) {
    auto decoded = handler::decode_args<S>(json, name);
    if (!decoded)
      return CommandResult(std::unexpected(std::move(decoded.error())));
    return CommandResult(run(*decoded, app));
  };
  return {std::move(name), mode, std::move(args), std::move(decode_and_run)};
}

template <class S>
CommandEntry command(std::string name, CommandMode mode,
                     CommandResult (*run)(const S&, handler::AppHandle&)) {
  return command<S, decltype(run)>(std::move(name), mode, run);
}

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