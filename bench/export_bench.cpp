// Build and export through the command table over a generated tree of text files.
//   export_bench generate DIR [FILES]   writes FILES (default 5000) files of about 12 KB each
//   export_bench run DIR                builds a project of DIR and exports it; prints the build
//                                       and export times, their sum and the peak memory
//   export_bench memory [MB]            generates MB (default 2048) of documents of about 470 KB
//                                       into a temporary folder, then builds it, rebuilds it after
//                                       touching one file and exports it, each step in a process
//                                       of its own; prints each step's time and peak memory
//                                       (target: under 500 MB however large the pack)
// bench/compare_repomix.sh runs both and sets the result beside another packer's.

#include "app/command_table.hpp"
#include "bench_app.hpp"
#include "utils/fs.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
  vellumark::app::Dispatcher dispatcher;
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

// Writes about `megabytes` MB of text files of about 470 KB each, as a tree of folders.
int generate_large(const fs::path& dir, std::uint64_t megabytes) {
  static const char* words[] = {"field",   "report",  "north",  "site",    "sample",
                                "water",   "level",   "survey", "team",    "data",
                                "morning", "river",   "stone",  "measure", "result",
                                "note",    "weather", "soil",   "plant",   "record"};
  constexpr std::size_t kFileBytes = 470 * 1024;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 19);
  const std::uint64_t total = megabytes * 1024 * 1024;
  std::string text;
  for (std::uint64_t written = 0, i = 0; written < total; ++i) {
    const fs::path sub = dir / ("area" + std::to_string(i / 100)) / ("set" + std::to_string(i % 7));
    fs::create_directories(sub);
    text = "# Report " + std::to_string(i) + "\n\n";
    while (text.size() < kFileBytes) {
      if (pick(rng) == 0)
        text += "## Section " + std::to_string(text.size()) + "\n\n";
      for (int w = 0; w < 40; ++w) {
        text += words[pick(rng)];
        text += w == 39 ? ".\n\n" : " ";
      }
    }
    if (!vellumark::utils::write_file(sub / ("report" + std::to_string(i) + ".txt"), text))
      return 1;
    written += text.size();
  }
  return 0;
}

// Runs `step` in a child process and prints its time and the child's peak memory.
template <class Step> bool measured_step(const char* name, Step step) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0)
    return false;
  if (child == 0) {
    step();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  std::printf("%s: %.1f ms, peak memory %.1f MB\n", name,
              bench::ms(std::chrono::steady_clock::now() - start),
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return true;
}

int memory(std::uint64_t megabytes) {
  std::random_device rd;
  const fs::path home =
      fs::temp_directory_path() / ("vellumark_memory_bench_" + std::to_string(rd()));
  const fs::path tree = home / "material";
  fs::create_directories(tree);
  ::setenv("HOME", home.c_str(), 1);
  const auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  if (generate_large(tree, megabytes) != 0) {
    cleanup();
    return 1;
  }
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    files += e.is_regular_file() ? 1 : 0;
  std::printf("tree: %zu files, %llu MB\n", files, static_cast<unsigned long long>(megabytes));
  // The project is made in a process of its own too: this one starts no thread before the forks.
  const fs::path id_file = home / "project_id";
  const auto with_app = [](auto body) {
    QuietApp app;
    vellumark::app::Dispatcher dispatcher;
    body(dispatcher, app);
  };
  const auto project_id = [&] { return vellumark::utils::read_file(id_file).value_or(""); };
  const auto build = [&](const char* label) {
    return [&, label] {
      with_app([&](vellumark::app::Dispatcher& d, QuietApp& app) {
        (void)bench::timed(d, app, "vellumark_project", {{"projectId", project_id()}}, label);
      });
    };
  };
  const bool ok =
      measured_step("create",
                    [&] {
                      with_app([&](vellumark::app::Dispatcher& d, QuietApp& app) {
                        auto created = bench::call(d, app, "create_project", {{"name", "Memory"}});
                        const std::string id = (*created)["project_id"];
                        (void)bench::call(d, app, "update_project",
                                          {{"projectId", id},
                                           {"updates", {{"selected_paths", {tree.string()}}}}});
                        (void)vellumark::utils::write_file(id_file, id);
                      });
                    }) &&
      measured_step("build", build("build stages")) &&
      measured_step("rebuild after touching one file",
                    [&] {
                      // One file changes: every other document is used again.
                      (void)vellumark::utils::write_file(tree / "area0" / "set0" / "report0.txt",
                                                         "# Report 0\n\nChanged.\n");
                      build("rebuild stages")();
                    }) &&
      measured_step("export", [&] {
        with_app([&](vellumark::app::Dispatcher& d, QuietApp& app) {
          (void)bench::timed(d, app, "export_llm_context", {{"projectId", project_id()}},
                             "export stages");
        });
      });
  cleanup();
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc > 2)
    return generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 5000);
  if (mode == "run" && argc > 2)
    return run(argv[2]);
  if (mode == "memory")
    return memory(argc > 2
                      ? std::clamp<std::uint64_t>(std::strtoull(argv[2], nullptr, 10), 1, 1u << 20)
                      : 2048);
  std::fprintf(stderr, "usage: export_bench generate DIR [FILES] | run DIR | memory [MB]\n");
  return 2;
}
