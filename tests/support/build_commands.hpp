/*
 * Runs commands by name through a dispatcher and waits for each reply, so a test reads an
 * asynchronous command as a plain return value. Meanwhile the app handle given to the commands
 * stores a copy of every event under a mutex, since events may come from another thread. A test
 * creates a project, runs a command, takes the recorded events and reduces them to stage texts,
 * percentages or raw payloads. Other helpers look at the files left on disk.
 */
#pragma once
// A build driven through the application's command table the way the page drives it, with the
// events it sends recorded.

#include "app/command_table.hpp"
#include "store/metadata.hpp"
#include "support/home_fixture.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::testing {

namespace fs = std::filesystem;
using nlohmann::json;

struct Event {
  std::string name;
  json payload;
};

class RecordingApp : public handler::AppHandle {
public:
  // The event is stored before the hook runs, so a hook that calls take() finds the event that
  // triggered it. The hook is copied under the lock but called after its release: the mutex is not
  // recursive, and a hook calling take() or emit() would otherwise deadlock. Assign on_stage
  // before starting a command, because the assignment itself takes no lock.
  void emit(std::string_view event, const json& payload) override {
    std::function<void(const json&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      if (event == "sv://progress-stage")
        hook = on_stage;
    }
    if (hook)
      hook(payload);
  }
  // Runs on the build's thread for every stage event.
  std::function<void(const json&)> on_stage;
  // Empties the record as it returns it, so a second call gives just the events sent since the
  // first.
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

inline std::vector<json> payloads(const std::vector<Event>& events, std::string_view name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.name == name)
      out.push_back(e.payload);
  return out;
}

// Joins each stage event as stage, bar, message: stage "scan" with message "Reading" gives
// "scan|Reading". Both keys must be present and hold strings.
inline std::vector<std::string> stages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& p : payloads(events, "sv://progress-stage"))
    out.push_back(p["stage"].get<std::string>() + "|" + p["message"].get<std::string>());
  return out;
}

// Keeps the order of sending, so a test can check that progress does not go back. A fractional
// value is cut to its whole part: 33.7 gives 33.
inline std::vector<int> percents(const std::vector<Event>& events) {
  std::vector<int> out;
  for (const auto& p : payloads(events, "sv://progress-percent"))
    out.push_back(p["value"].get<int>());
  return out;
}

// Drives the application's command table the way the page does.
class BuildCommands : public HomeTest {
protected:
  // The callback holds a reference to the local promise, which stays valid because get() blocks
  // here until the callback has set the value.
  app::CommandResult call(const std::string& name, json args) {
    std::promise<app::CommandResult> done;
    auto reply = done.get_future();
    EXPECT_TRUE(dispatcher_.dispatch(name, std::move(args), app_, [&done](app::CommandResult r) {
      done.set_value(std::move(r));
    }));
    return reply.get();
  }
  std::string new_project(const std::vector<std::string>& selected) {
    auto created = call("create_project", json::object());
    EXPECT_TRUE(created);
    const std::string id = (*created)["project_id"];
    // The double braces around selected_paths make an object with one key; with single braces the
    // JSON library would build a two-element array instead.
    auto updated =
        call("update_project", {{"projectId", id}, {"updates", {{"selected_paths", selected}}}});
    EXPECT_TRUE(updated) << updated.error();
    // Drops what the two setup commands sent, so the next take() starts with the events of the
    // command under test.
    app_.take();
    return id;
  }
  fs::path pack_folder(const std::string& id) {
    auto m = store::read_project_metadata(id);
    EXPECT_TRUE(m);
    return library() / m->internal_folder_name;
  }
  std::vector<std::string> individual_names(const std::string& id) {
    std::vector<std::string> names;
    // Directory order is unspecified, hence the sort below. Subfolders are listed by name too but
    // not entered, and a missing folder throws.
    for (const auto& e : fs::directory_iterator(pack_folder(id) / "individual"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every Markdown document under `folder` (an export), read together.
  static std::string markdown_under(const fs::path& folder) {
    std::string text;
    // With the error code, a missing folder gives an empty text instead of an exception. Files
    // join in unspecified order with no separator, so search the result rather than compare it
    // whole.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".md")
        text += utils::read_file(it->path()).value_or("");
    return text;
  }
  static void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  // Declared before the dispatcher and so destroyed after it, since commands are handed this
  // object.
  RecordingApp app_;
  app::Dispatcher dispatcher_{app::command_table(), 2};
};

} // namespace vellumark::testing
