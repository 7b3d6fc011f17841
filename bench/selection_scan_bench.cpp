// The selection's own costs in a build of 5000 small text files: the scan, the local snapshot
// that the export gate compares, and the file-structure tree.

#include "pack/output/structure.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "sources/path_privacy.hpp"
#include "sources/scan_local_path.hpp"
#include "utils/fs.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// Times three steps over one folder tree of small text files on disk. Tree writes the files under
// the system's temporary folder when tree() is first called, and removes them when the program
// exits. Each benchmark asks for the selected path before its loop, so writing the files stays out
// of the measured time, and the three share the same files.
class Tree {
public:
  Tree() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("vellumark_bench_" + std::to_string(rd()));
    for (int i = 0; i < 5000; ++i) {
      // Integer division puts a hundred files in each folder, fifty folders in all: note 4999 goes
      // to folder49.
      const auto dir = root_ / "sel" / ("folder" + std::to_string(i / 100));
      fs::create_directories(dir);
      (void)vellumark::utils::write_file(dir / ("note" + std::to_string(i) + ".txt"),
                                         "Some words in a small file.\n");
    }
  }
  ~Tree() {
    std::error_code ec;
    // The error code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    fs::remove_all(root_, ec);
  }
  std::string selected() const { return (root_ / "sel").string(); }

private:
  fs::path root_;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

void BM_SelectionScan(benchmark::State& state) {
  const std::vector<std::string> selected = {tree().selected()};
  for (auto _ : state) {
    auto r = vellumark::sources::run_selection_scan(selected, {}, true);
    benchmark::DoNotOptimize(r.local_files.size());
  }
}
BENCHMARK(BM_SelectionScan)->Unit(benchmark::kMillisecond);

void BM_LocalSnapshot(benchmark::State& state) {
  const std::vector<std::string> selected = {tree().selected()};
  for (auto _ : state) {
    auto r = vellumark::pack::collect_export_local_snapshot(selected, {}, true);
    benchmark::DoNotOptimize(r.files.size());
  }
}
BENCHMARK(BM_LocalSnapshot)->Unit(benchmark::kMillisecond);

void BM_FileTree(benchmark::State& state) {
  const std::vector<std::string> selected = {tree().selected()};
  // Built once, ahead of the loop, so only the making of the tree is timed.
  const auto anchors = vellumark::sources::build_anchor_paths(selected, std::nullopt);
  for (auto _ : state) {
    auto t = vellumark::pack::generate_file_tree(selected, anchors);
    benchmark::DoNotOptimize(t.size());
  }
}
BENCHMARK(BM_FileTree)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
