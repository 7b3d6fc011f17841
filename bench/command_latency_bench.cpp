// How long the page's reads wait for their replies while a build runs, through the command table.
//   command_latency_bench [FILES] [ROUNDS]
// A fresh home holds one folder of FILES (default 5000) small text files, selected as a tick in
// the window selects it (the folder and each of its files). Each round first sends the reads
// below one after another every 50 ms with nothing else running, then starts a full build and
// sends them the same way until the build has ended. Prints, for each read, the median, the 95th
// percentile and the longest reply with no build and during the builds, and the builds' median
// time.

#include "app/command_table.hpp"
#include "bench_app.hpp"
#include "utils/fs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeEvery = std::chrono::milliseconds(50);
constexpr int kIdleProbes = 40;

struct Read {
  const char* name;
  bool with_project;
};

// What the page asks while the Output panel shows a build.
constexpr Read kReads[] = {{"get_settings", false},         {"load_project", true},
                           {"list_projects", false},        {"load_project_summary", true},
                           {"get_last_project_id", false},  {"list_online_sources", true},
                           {"get_global_shortcuts", false}, {"get_app_version", false}};

std::vector<std::string> write_folder(const fs::path& folder, int count) {
  static const char* words[] = {"harbour", "ledger", "quarter", "review", "tide",
                                "lantern", "rope",   "ferry",   "gauge",  "survey"};
  std::vector<std::string> files;
  for (int n = 0; n < count; ++n) {
    std::string text = "Note " + std::to_string(n) + "\n\n";
    for (int k = 0; k < 40; ++k)
      text += std::string(words[(n * 7 + k) % 10]) + (k == 39 ? "\n" : " ");
    char name[32];
    std::snprintf(name, sizeof name, "note-%05d.txt", n);
    if (!vellumark::utils::write_file(folder / name, text)) {
      std::fprintf(stderr, "could not write %s\n", (folder / name).c_str());
      std::exit(1);
    }
    files.push_back((folder / name).string());
  }
  return files;
}

// Every reply's latency, by read.
class Latencies {
public:
  void add(const std::string& name, double ms) {
    std::lock_guard lock(mutex_);
    by_read_[name].push_back(ms);
  }
  std::map<std::string, std::vector<double>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(by_read_, {});
  }

private:
  std::mutex mutex_;
  std::map<std::string, std::vector<double>> by_read_;
};

struct Probe {
  vellumark::app::Dispatcher& dispatcher;
  bench::QuietApp& app;
  const std::string& project_id;
  Latencies& latencies;
  std::atomic<int> outstanding{0};
  std::size_t next = 0;

  // Sends the next read without waiting for the last one's reply, as the page does.
  void send() {
    const Read& read = kReads[next++ % std::size(kReads)];
    json args = json::object();
    if (read.with_project)
      args["projectId"] = project_id;
    const auto sent = Clock::now();
    ++outstanding;
    dispatcher.dispatch(
        read.name, std::move(args), app,
        [this, name = std::string(read.name), sent](vellumark::app::CommandResult r) {
          if (!r)
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error().c_str());
          latencies.add(name, bench::ms(Clock::now() - sent));
          --outstanding;
        });
  }
  void drain() {
    while (outstanding.load() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void merge(std::map<std::string, std::vector<double>>& into,
           std::map<std::string, std::vector<double>> from) {
  for (auto& [name, values] : from)
    into[name].insert(into[name].end(), values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (files <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: command_latency_bench [FILES] [ROUNDS]\n");
    return 2;
  }
  std::random_device rd;
  const fs::path home =
      fs::temp_directory_path() / ("vellumark_latency_bench_" + std::to_string(rd()));
  const fs::path folder = home / "Bench" / ("files-" + std::to_string(files));
  fs::create_directories(folder);
  bench::use_home(home.string());
  std::vector<std::string> selection = write_folder(folder, files);
  selection.insert(selection.begin(), folder.string());

  bench::QuietApp app;
  vellumark::app::Dispatcher dispatcher;
  auto created = bench::call(dispatcher, app, "create_project", {{"name", "Bench"}});
  if (!created) {
    std::fprintf(stderr, "create_project failed: %s\n", created.error().c_str());
    return 1;
  }
  const std::string id = (*created)["project_id"];
  (void)bench::call(dispatcher, app, "update_project",
                    {{"projectId", id}, {"updates", {{"selected_paths", selection}}}});

  Latencies latencies;
  Probe probe{dispatcher, app, id, latencies};
  std::map<std::string, std::vector<double>> idle, building;
  std::vector<double> builds;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kIdleProbes; ++i) {
      probe.send();
      std::this_thread::sleep_for(kProbeEvery);
    }
    probe.drain();
    merge(idle, latencies.take());

    std::atomic<bool> built{false};
    std::string failure;
    const auto started = Clock::now();
    dispatcher.dispatch("vellumark_project", {{"projectId", id}, {"forceFull", true}}, app,
                        [&](vellumark::app::CommandResult r) {
                          if (!r)
                            failure = r.error();
                          built = true;
                        });
    while (!built.load()) {
      probe.send();
      std::this_thread::sleep_for(kProbeEvery);
    }
    builds.push_back(bench::ms(Clock::now() - started));
    probe.drain();
    if (!failure.empty()) {
      std::fprintf(stderr, "vellumark_project failed: %s\n", failure.c_str());
      return 1;
    }
    merge(building, latencies.take());
  }

  std::printf("build of %d files: %.0f ms (median of %d)\n", files, percentile(builds, 0.5),
              rounds);
  std::printf("%-22s %28s %28s\n", "reply (ms)", "no build: median/95%/max",
              "during build: median/95%/max");
  for (const Read& read : kReads) {
    const auto& a = idle[read.name];
    const auto& b = building[read.name];
    std::printf("%-22s %10.1f %8.1f %8.1f %10.1f %8.1f %8.1f\n", read.name, percentile(a, 0.5),
                percentile(a, 0.95), percentile(a, 1.0), percentile(b, 0.5), percentile(b, 0.95),
                percentile(b, 1.0));
  }
  dispatcher.wait_idle();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
