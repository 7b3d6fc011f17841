// Runs commands through the application's command table, the way the page does, for tests and
// benchmarks. Reads one JSON request a line, {"cmd": NAME, "args": {...}}, and writes in order one
// line per event, {"event": NAME, "payload": ...}, and one per reply, {"ok": true, "value": ...}
// or {"ok": false, "error": TEXT}. Requests run one after another; the real HOME is used.
//
// Two more line forms let a script act while a long command runs: {"cmd": ..., "async": true}
// starts the command and goes on with the next line at once (its reply line comes when it ends),
// and {"wait_event": NAME, "count": N} waits until N events of that name have been sent in all.
#include "command_table.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex out_mutex;
std::condition_variable event_seen;
std::map<std::string, std::size_t> event_counts; // guarded by out_mutex

void write_line(const nlohmann::ordered_json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
            << std::flush;
}

class RecordingHandle : public vellumark::commands::AppHandle {
public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (!vellumark::commands::is_valid_event_name(event))
      return;
    nlohmann::ordered_json line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    write_line(line);
    {
      std::lock_guard lock(out_mutex);
      ++event_counts[std::string(event)];
    }
    event_seen.notify_all();
  }
};

nlohmann::ordered_json failure(std::string error) {
  nlohmann::ordered_json line;
  line["ok"] = false;
  line["error"] = std::move(error);
  return line;
}

nlohmann::ordered_json reply_line(vellumark::CommandResult result) {
  nlohmann::ordered_json line;
  if (result) {
    line["ok"] = true;
    line["value"] = std::move(*result);
  } else {
    line = failure(std::move(result.error()));
  }
  return line;
}

void wait_for_event(const std::string& name, std::size_t count) {
  std::unique_lock lock(out_mutex);
  event_seen.wait(lock, [&] { return event_counts[name] >= count; });
}

} // namespace

int main() {
  RecordingHandle app;
  vellumark::Dispatcher dispatcher;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_object() && request.contains("wait_event") &&
        request["wait_event"].is_string()) {
      const auto count = request.value("count", std::size_t{1});
      wait_for_event(request["wait_event"].get<std::string>(), count);
      continue;
    }
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      write_line(failure("invalid request line: expected {\"cmd\": NAME, \"args\": {...}}"));
      continue;
    }
    const std::string name = request["cmd"].get<std::string>();
    nlohmann::json args = request.value("args", nlohmann::json::object());
    if (args.is_null())
      args = nlohmann::json::object();

    if (request.value("async", false)) {
      const bool handled =
          dispatcher.dispatch(name, std::move(args), app, [](vellumark::CommandResult r) {
            write_line(reply_line(std::move(r)));
          });
      if (!handled)
        write_line(failure(vellumark::command_not_found(name)));
      continue;
    }
    std::promise<vellumark::CommandResult> done;
    auto reply = done.get_future();
    const bool handled =
        dispatcher.dispatch(name, std::move(args), app,
                            [&done](vellumark::CommandResult r) { done.set_value(std::move(r)); });
    if (!handled) {
      write_line(failure(vellumark::command_not_found(name)));
      continue;
    }
    write_line(reply_line(reply.get()));
  }
  dispatcher.wait_idle();
  return 0;
}
