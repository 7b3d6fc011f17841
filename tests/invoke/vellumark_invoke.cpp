// Runs commands through the application's command table, the way the page does, for tests and
// benchmarks. Reads one JSON request a line, {"cmd": NAME, "args": {...}}, and writes in order one
// line per event, {"event": NAME, "payload": ...}, and one per reply, {"ok": true, "value": ...}
// or {"ok": false, "error": TEXT}. Requests run one after another; the real HOME is used.
#include "command_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex out_mutex;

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
  }
};

nlohmann::ordered_json failure(std::string error) {
  nlohmann::ordered_json line;
  line["ok"] = false;
  line["error"] = std::move(error);
  return line;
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
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      write_line(failure("invalid request line: expected {\"cmd\": NAME, \"args\": {...}}"));
      continue;
    }
    const std::string name = request["cmd"].get<std::string>();
    nlohmann::json args = request.value("args", nlohmann::json::object());
    if (args.is_null())
      args = nlohmann::json::object();

    std::promise<vellumark::CommandResult> done;
    auto reply = done.get_future();
    const bool handled =
        dispatcher.dispatch(name, std::move(args), app,
                            [&done](vellumark::CommandResult r) { done.set_value(std::move(r)); });
    if (!handled) {
      write_line(failure(vellumark::command_not_found(name)));
      continue;
    }
    auto result = reply.get();
    if (result) {
      nlohmann::ordered_json line;
      line["ok"] = true;
      line["value"] = std::move(*result);
      write_line(line);
    } else {
      write_line(failure(std::move(result.error())));
    }
  }
  dispatcher.wait_idle();
  return 0;
}
