// Build and export through the command table over a generated tree of text files.
//   export_bench generate DIR [FILES]   writes FILES (default 5000) files of about 12 KB each
//   export_bench run DIR                builds a project of DIR and exports it; prints the build
//                                       and export times, their sum and the peak memory
// bench/compare_repomix.sh runs both and sets the result beside another packer's.

#include "app/command_table.hpp"
#include "bench_app.hpp"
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

using bench::QuietApp;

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
  bench::use_home(home.string());

  QuietApp app;
  vellumark::Dispatcher dispatcher;
  auto created = bench::call(dispatcher, app, "create_project", {{"name", "Bench"}});
  const std::string id = (*created)["project_id"];
  (void)bench::call(
      dispatcher, app, "update_project",
      {{"projectId", id}, {"updates", {{"selected_paths", {fs::absolute(dir).string()}}}}});

  const double build =
      bench::timed(dispatcher, app, "vellumark_project", {{"projectId", id}}, "build stages");
  const double exported =
      bench::timed(dispatcher, app, "export_llm_context", {{"projectId", id}}, "export stages");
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
