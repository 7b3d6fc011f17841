// The store's hot paths: opening a current store (every store operation does it) and recording
// the file rows of a large build in one batch.

#include "utils/database.hpp"
#include "utils/file_metadata.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vellumark::utils;

class BenchHome {
public:
  BenchHome() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vellumark_bench_" + std::to_string(rd()));
    fs::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

private:
  fs::path dir_;
};

void seed(const std::string& id) {
  auto db = open_database(id);
  if (!db)
    std::abort();
  (void)db->execute("INSERT INTO projects (project_id, project_name, internal_folder_name, "
                    "created_at, updated_at) VALUES (?1, ?1, ?1, ?1, ?1)",
                    id);
}

void BM_OpenCurrentStore(benchmark::State& state) {
  BenchHome home;
  seed("p");
  for (auto _ : state) {
    auto db = open_database("p");
    benchmark::DoNotOptimize(db.has_value());
  }
}
BENCHMARK(BM_OpenCurrentStore);

void BM_BatchUpdateFileMetadata(benchmark::State& state) {
  BenchHome home;
  seed("p");
  std::vector<FileMetadataEntry> batch;
  for (int i = 0; i < state.range(0); ++i) {
    FileMetadata m;
    m.checksum = std::string(64, 'a');
    m.file_size = i;
    m.modified_timestamp = "2024-03-01T12:00:00+00:00";
    m.text_extractable = true;
    m.output_filename = "file" + std::to_string(i) + ".md";
    m.source_uri = "/docs/file" + std::to_string(i) + ".txt";
    batch.emplace_back(*m.source_uri, std::move(m));
  }
  for (auto _ : state) {
    if (!batch_update_file_metadata("p", batch))
      state.SkipWithError("batch failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchUpdateFileMetadata)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
