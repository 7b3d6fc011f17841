// Runs commands through the application's command table, the way the page does, for tests and
// benchmarks. Reads one JSON request a line, {"cmd": NAME, "args": {...}}, and writes in order one
// line per event, {"event": NAME, "payload": ...}, and one per reply, {"ok": true, "value": ...}
// or {"ok": false, "error": TEXT}. Requests run one after another; the real HOME is used, and
// the tool starts as the application does (the token store's tables, the client check).
//
// Native dialogs are scripted: a line {"dialogs": [ANSWER, ...]} queues answers, taken in order,
// each {"button": TEXT}, {"standard": "yes"|"no"|"cancel"|"ok"} for a message box, or
// {"folder": PATH-OR-URL-OR-null} for a folder picker. Every dialog a command asks for is written
// as {"dialog": {...}} with what it would show; with no fitting answer queued the command hears
// that no dialog is available.
// Two more line forms let a script act while a long command runs: {"cmd": ..., "async": true}
// starts the command and goes on with the next line at once (its reply line comes when it ends),
// and {"wait_event": NAME, "count": N} waits until N events of that name have been sent in all.
// {"clock": RFC3339} fixes the application's clock at that instant for the lines that follow.
// VELLUMARK_TEST_REMOTE_BASE and VELLUMARK_TEST_GRAPH_BASE point the remote services at a test's
// own fake servers.
#include "accounts/endpoints.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "utils/time.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

class RecordingHandle : public vellumark::handler::AppHandle {
public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (!vellumark::handler::is_valid_event_name(event))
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

  std::expected<vellumark::handler::MessageBoxAnswer, std::string>
  show_message_box(const vellumark::handler::MessageBoxRequest& request) override {
    using Answer = vellumark::handler::MessageBoxAnswer;
    nlohmann::ordered_json shown;
    shown["kind"] = "message_box";
    shown["title"] = request.title;
    shown["message"] = request.message;
    shown["buttons"] = request.buttons;
    write_line({{"dialog", shown}});
    auto next = take_answer("button", "standard");
    if (!next)
      return std::unexpected(std::string(vellumark::handler::kNoDialogAvailable));
    if (next->contains("button"))
      return Answer::text((*next)["button"].get<std::string>());
    const std::string standard = (*next)["standard"].get<std::string>();
    using S = Answer::Standard;
    const S s = standard == "yes"      ? S::yes
                : standard == "no"     ? S::no
                : standard == "cancel" ? S::cancel
                                       : S::ok;
    return Answer::of(s);
  }

  std::expected<std::optional<std::string>, std::string>
  pick_folder(const vellumark::handler::FolderPickRequest& request) override {
    nlohmann::ordered_json shown;
    shown["kind"] = "pick_folder";
    shown["title"] = request.title;
    shown["start_folder"] = request.start_folder;
    write_line({{"dialog", shown}});
    auto next = take_answer("folder", "folder");
    if (!next)
      return std::unexpected(std::string(vellumark::handler::kNoDialogAvailable));
    const auto& folder = (*next)["folder"];
    if (folder.is_string())
      return std::optional<std::string>(folder.get<std::string>());
    return std::optional<std::string>();
  }

  void queue_answers(const nlohmann::json& answers) {
    std::lock_guard lock(mutex_);
    for (const auto& a : answers) {
      if (a.is_object())
        answers_.push_back(a);
    }
  }

private:
  // The next queued answer when it fits this kind of dialog (by one of its keys).
  std::optional<nlohmann::json> take_answer(const char* key, const char* other_key) {
    std::lock_guard lock(mutex_);
    if (answers_.empty())
      return std::nullopt;
    const auto& front = answers_.front();
    const auto fits = [&](const char* k) {
      auto it = front.find(k);
      return it != front.end() &&
             (it->is_string() || (std::string_view(k) == "folder" && it->is_null()));
    };
    if (!fits(key) && !fits(other_key))
      return std::nullopt;
    auto a = front;
    answers_.pop_front();
    return a;
  }

  std::mutex mutex_;
  std::deque<nlohmann::json> answers_;
};

nlohmann::ordered_json failure(std::string error) {
  nlohmann::ordered_json line;
  line["ok"] = false;
  line["error"] = std::move(error);
  return line;
}

nlohmann::ordered_json reply_line(vellumark::app::CommandResult result) {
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

// Tests that start fake remote services point the tool at them: VELLUMARK_TEST_REMOTE_BASE for
// every service, VELLUMARK_TEST_GRAPH_BASE for Graph where it has a server of its own.
void point_remote_services_at_test_servers() {
  const char* base = std::getenv("VELLUMARK_TEST_REMOTE_BASE");
  const char* graph = std::getenv("VELLUMARK_TEST_GRAPH_BASE");
  if (base == nullptr || *base == '\0')
    return;
  const std::string b(base);
  vellumark::accounts::set_remote_endpoints(
      {.google_accounts = b,
       .google_people = b,
       .google_gmail = b,
       .google_drive = b,
       .microsoft_identity = b,
       .microsoft_graph = graph != nullptr && *graph != '\0' ? std::string(graph) : b});
}

} // namespace

int main() {
  point_remote_services_at_test_servers();
  // The same start-up as the application's, short of the window.
  if (auto ready = vellumark::app::prepare_for_commands(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    return 1;
  }
  RecordingHandle app;
  vellumark::app::Dispatcher dispatcher;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_object() && request.contains("dialogs") && request["dialogs"].is_array()) {
      app.queue_answers(request["dialogs"]);
      continue;
    }
    if (request.is_object() && request.contains("clock") && request["clock"].is_string()) {
      auto at = vellumark::utils::parse_rfc3339(request["clock"].get<std::string>());
      if (at) {
        const auto fixed = *at;
        vellumark::utils::set_clock_for_tests([fixed] { return fixed; });
      } else {
        write_line(failure("invalid clock: " + at.error()));
      }
      continue;
    }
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
          dispatcher.dispatch(name, std::move(args), app, [](vellumark::app::CommandResult r) {
            write_line(reply_line(std::move(r)));
          });
      if (!handled)
        write_line(failure(vellumark::app::command_not_found(name)));
      continue;
    }
    std::promise<vellumark::app::CommandResult> done;
    auto reply = done.get_future();
    const bool handled =
        dispatcher.dispatch(name, std::move(args), app, [&done](vellumark::app::CommandResult r) {
          done.set_value(std::move(r));
        });
    if (!handled) {
      write_line(failure(vellumark::app::command_not_found(name)));
      continue;
    }
    write_line(reply_line(reply.get()));
  }
  dispatcher.wait_idle();
  return 0;
}
