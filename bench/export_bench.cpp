// Build and export through the command table over a generated tree of text files.
//   export_bench generate DIR [FILES]   writes FILES (default 5000) files of about 12 KB each
//   export_bench run DIR                builds a project of DIR and exports it; prints the build
//                                       and export times, their sum and the peak memory
// bench/compare_repomix.sh runs both and sets the result beside another packer's.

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

double timed(vellumark::Dispatcher& d, QuietApp& app, const std::string& name, json args) {
  const auto start = std::chrono::steady_clock::now();
  auto r = call(d, app, name, std::move(args));
  const auto end = std::chrono::steady_clock::now();
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

int generate(const fs::path& dir, int files) {
  static const char* words[] = {"field",   "report",  "north",  "site",    "sample",
                                "water",   "level",   "survey", "team",    "data",
                                "morning", "river",   "stone",  "measure", "result",
                                "note",    "weather", "soil",   "plant",   "record"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, 19);
  for (int i = 0; i < files; ++i) {
    const fs::path sub = dir / ("area" + std::to_string(i / 100)) / ("set" + std::to_string(i % 7));
    fs::create_directories(sub);
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    while (text.size() < 12000) {
      for (int w = 0; w < 14; ++w) {
        text += words[pick(rng)];
        text += w == 13 ? ".\n\n" : " ";
      }
    }
    const char* ext = i % 4 == 0 ? ".md" : ".txt";
    if (!vellumark::utils::write_file(sub / ("note" + std::to_string(i) + ext), text))
      return 1;
  }
  return 0;
}

int run(const fs::path& dir) {
  std::random_device rd;
  const fs::path home =
      fs::temp_directory_path() / ("vellumark_export_bench_" + std::to_string(rd()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  QuietApp app;
  vellumark::Dispatcher dispatcher;
  auto created = call(dispatcher, app, "create_project", {{"name", "Bench"}});
  const std::string id = (*created)["project_id"];
  (void)call(dispatcher, app, "update_project",
             {{"projectId", id}, {"updates", {{"selected_paths", {fs::absolute(dir).string()}}}}});

  const double build = timed(dispatcher, app, "vellumark_project", {{"projectId", id}});
  const double exported = timed(dispatcher, app, "export_llm_context", {{"projectId", id}});
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("build: %.1f ms\nexport: %.1f ms\nbuild+export: %.1f ms\npeak memory: %.1f MB\n",
              build, exported, build + exported, static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc > 2)
    return generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 5000);
  if (mode == "run" && argc > 2)
    return run(argv[2]);
  std::fprintf(stderr, "usage: export_bench generate DIR [FILES] | run DIR\n");
  return 2;
}
