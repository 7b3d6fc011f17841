// What the command-table benchmarks share: an application handle that drops every event but
// notes when each build or export stage began, and a blocking call through the dispatcher.
#pragma once

#include "app/command_table.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Every folder the application uses derives from this home, never from the desktop session that
// runs the benchmark.
inline void use_home(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

class QuietApp : public vellumark::handler::AppHandle {
public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != "sv://progress-stage")
      return;
    const std::string stage = payload.value("stage", "");
    if (!stages.empty() && stages.back().first == stage)
      return;
    stages.emplace_back(stage, std::chrono::steady_clock::now());
  }
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stages;
};

inline vellumark::app::CommandResult call(vellumark::app::Dispatcher& d, QuietApp& app,
                                          const std::string& name, nlohmann::json args) {
  std::promise<vellumark::app::CommandResult> done;
  auto reply = done.get_future();
  d.dispatch(name, std::move(args), app,
             [&done](vellumark::app::CommandResult r) { done.set_value(std::move(r)); });
  return reply.get();
}

// A new project whose selection is the one folder; its id.
inline std::string project_selecting(vellumark::app::Dispatcher& d, QuietApp& app,
                                     const std::string& folder) {
  auto created = call(d, app, "create_project", nlohmann::json::object());
  const std::string id = (*created)["project_id"];
  (void)call(d, app, "update_project",
             {{"projectId", id}, {"updates", {{"selected_paths", {folder}}}}});
  return id;
}

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs one command, exits on failure, prints "label: stage N ms, ..." and returns the total.
inline double timed(vellumark::app::Dispatcher& d, QuietApp& app, const std::string& name,
                    nlohmann::json args, const char* label) {
  app.stages.clear();
  const auto start = std::chrono::steady_clock::now();
  auto r = call(d, app, name, std::move(args));
  const auto end = std::chrono::steady_clock::now();
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error().c_str());
    std::exit(1);
  }
  std::printf("%s:", label);
  auto from = start;
  std::string stage = "start";
  for (const auto& [next, at] : app.stages) {
    std::printf(" %s %.0f ms,", stage.c_str(), ms(at - from));
    stage = next;
    from = at;
  }
  std::printf(" %s %.0f ms\n", stage.c_str(), ms(end - from));
  return ms(end - start);
}

} // namespace bench
