#pragma once
// Calls a command by name through the application's own table and dispatcher, as the page does,
// and waits for its one reply.

#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string_view>

namespace vellumark::testing {

class QuietHandle : public handler::AppHandle {
public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

inline app::CommandResult call_command(std::string_view name, nlohmann::json args) {
  static QuietHandle app;
  static app::Dispatcher dispatcher(app::command_table(), 2);
  std::promise<app::CommandResult> promise;
  auto reply = promise.get_future();
  const bool handled = dispatcher.dispatch(
      name, std::move(args), app, [&](app::CommandResult r) { promise.set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  if (!handled) {
    return std::unexpected(app::command_not_found(name));
  }
  return reply.get();
}

// The reply of a command that must succeed; null after a reported failure.
inline nlohmann::ordered_json call_ok(std::string_view name, nlohmann::json args) {
  auto r = call_command(name, std::move(args));
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
  return r ? *r : nlohmann::ordered_json();
}

// The error of a command that must fail; empty when it succeeded.
inline std::string call_error(std::string_view name, nlohmann::json args) {
  auto r = call_command(name, std::move(args));
  EXPECT_FALSE(r) << name << ": " << (r ? r->dump() : "");
  return r ? std::string() : r.error();
}

} // namespace vellumark::testing
