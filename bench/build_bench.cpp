// The pack build of 5000 small text files through the command table: a cold build, a rebuild
// with nothing changed (target: at most a tenth of the cold build) and the peak memory of the
// process (target: under 300 MB).

#include "command_table.hpp"
#include "utils/fs.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class QuietApp : public vellumark::commands::AppHandle {
public:
  void emit(std::string_view, const json&) override {}
};

vellumark::CommandResult call(vellumark::Dispatcher& d, QuietApp& app, const std::string& name,
                              json args) {
  std::promise<vellumark::CommandResult> done;
  auto reply = done.get_future();
  d.dispatch(name, std::move(args), app,
             [&done](vellumark::CommandResult r) { done.set_value(std::move(r)); });
  return reply.get();
}

double timed_build(vellumark::Dispatcher& d, QuietApp& app, const std::string& id) {
  const auto start = std::chrono::steady_clock::now();
  auto r = call(d, app, "vellumark_project", {{"projectId", id}});
  const auto end = std::chrono::steady_clock::now();
  if (!r) {
    std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace

int main() {
  std::random_device rd;
  const fs::path home =
      fs::temp_directory_path() / ("vellumark_build_bench_" + std::to_string(rd()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path selected = home / "material";
  for (int i = 0; i < 5000; ++i) {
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

  const double cold = timed_build(dispatcher, app, id);
  const double rebuild = timed_build(dispatcher, app, id);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("files: 5000\ncold build: %.1f ms\nno-change rebuild: %.1f ms (%.3f of cold)\n"
              "peak memory: %.1f MB\n",
              cold, rebuild, rebuild / cold, static_cast<double>(usage.ru_maxrss) / 1024.0);

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
