// The pack build of 5000 small text files through the command table: a cold build, a rebuild
// with nothing changed (target: at most a tenth of the cold build) and the peak memory of the
// process (target: under 300 MB).

#include "command_table.hpp"
#include "utils/fs.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drops every event but notes when each stage began, so that a run shows where its time goes.
class QuietApp : public vellumark::commands::AppHandle {
public:
  void emit(std::string_view event, const json& payload) override {
    if (event != "sv://progress-stage")
      return;
    const std::string stage = payload.value("stage", "");
    if (!stages.empty() && stages.back().first == stage)
      return;
    stages.emplace_back(stage, std::chrono::steady_clock::now());
  }
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stages;
};

vellumark::CommandResult call(vellumark::Dispatcher& d, QuietApp& app, const std::string& name,
                              json args) {
  std::promise<vellumark::CommandResult> done;
  auto reply = done.get_future();
  d.dispatch(name, std::move(args), app,
             [&done](vellumark::CommandResult r) { done.set_value(std::move(r)); });
  return reply.get();
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double timed_build(vellumark::Dispatcher& d, QuietApp& app, const std::string& id,
                   const char* label) {
  app.stages.clear();
  const auto start = std::chrono::steady_clock::now();
  auto r = call(d, app, "vellumark_project", {{"projectId", id}});
  const auto end = std::chrono::steady_clock::now();
  if (!r) {
    std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  std::printf("%s:", label);
  auto from = start;
  std::string name = "start";
  for (const auto& [stage, at] : app.stages) {
    std::printf(" %s %.0f ms,", name.c_str(), ms(at - from));
    name = stage;
    from = at;
  }
  std::printf(" %s %.0f ms\n", name.c_str(), ms(end - from));
  return ms(end - start);
}

} // namespace

int main(int argc, char** argv) {
  // A smaller tree for profiling runs: build_bench 500.
  const int files =
      argc > 1 ? static_cast<int>(std::clamp(std::strtol(argv[1], nullptr, 10), 1L, 1000000L))
               : 5000;
  std::random_device rd;
  const fs::path home =
      fs::temp_directory_path() / ("vellumark_build_bench_" + std::to_string(rd()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path selected = home / "material";
  for (int i = 0; i < files; ++i) {
    const auto dir = selected / ("folder" + std::to_string(i / 100));
    fs::create_directories(dir);
    (void)vellumark::utils::write_file(dir / ("note" + std::to_string(i) + ".txt"),
                                       "Some words in a small file number " + std::to_string(i) +
                                           ".\n");
  }

  QuietApp app;
  vellumark::Dispatcher dispatcher;
  auto created = call(dispatcher, app, "create_project", json::object());
  const std::string id = (*created)["project_id"];
  (void)call(dispatcher, app, "update_project",
             {{"projectId", id}, {"updates", {{"selected_paths", {selected.string()}}}}});

  const double cold = timed_build(dispatcher, app, id, "cold stages");
  const double rebuild = timed_build(dispatcher, app, id, "rebuild stages");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("files: %d\ncold build: %.1f ms\nno-change rebuild: %.1f ms (%.3f of cold)\n"
              "peak memory: %.1f MB\n",
              files, cold, rebuild, rebuild / cold, static_cast<double>(usage.ru_maxrss) / 1024.0);

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
