// The pack build of 5000 small text files (or pages) through the command table: a cold build, a
// rebuild with nothing changed (target: at most a tenth of the cold build) and the peak memory of
// the process (target: under 300 MB).

#include "app/command_table.hpp"
#include "bench_app.hpp"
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
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::QuietApp;
using nlohmann::json;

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
  bench::use_home(home.string());
  const fs::path selected = home / "material";
  // Small pages instead of text files, whose conversions each run within the budget:
  // build_bench 5000 1 html.
  const bool html = argc > 3 && std::string_view(argv[3]) == "html";
  for (int i = 0; i < files; ++i) {
    const auto dir = selected / ("folder" + std::to_string(i / 100));
    fs::create_directories(dir);
    const std::string words = "Some words in a small file number " + std::to_string(i) + ".";
    (void)vellumark::utils::write_file(
        dir / ("note" + std::to_string(i) + (html ? ".html" : ".txt")),
        html ? "<html><body><h1>Note</h1><p>" + words + "</p></body></html>\n" : words + "\n");
  }

  QuietApp app;
  vellumark::app::Dispatcher dispatcher;
  const std::string id = bench::project_selecting(dispatcher, app, selected.string());

  const double cold =
      bench::timed(dispatcher, app, "vellumark_project", {{"projectId", id}}, "cold stages");
  // More rebuilds for profiling runs: build_bench 5000 10.
  const long rebuilds = argc > 2 ? std::clamp(std::strtol(argv[2], nullptr, 10), 1L, 1000L) : 1L;
  double rebuild = 0;
  for (long r = 0; r < rebuilds; ++r)
    rebuild =
        bench::timed(dispatcher, app, "vellumark_project", {{"projectId", id}}, "rebuild stages");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("files: %d\ncold build: %.1f ms\nno-change rebuild: %.1f ms (%.3f of cold)\n"
              "peak memory: %.1f MB\n",
              files, cold, rebuild, rebuild / cold, static_cast<double>(usage.ru_maxrss) / 1024.0);

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
