// The store's hot paths: opening a current store (every store operation does it) and recording
// the file rows of a large build in one batch.

#include "bench_app.hpp"
#include "store/database.hpp"
#include "store/file_metadata.hpp"
#include "store/metadata.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vellumark;
using namespace vellumark::utils;

// Times store operations on a project in a scratch home folder. Each benchmark first makes a
// BenchHome, which creates a randomly named folder, passes its path to bench::use_home, and
// removes the folder when the benchmark function returns. Only then does it open or fill a store,
// and the timed loop comes last, so the setup is not measured. Being declared first, the BenchHome
// is destroyed last, after the other locals.
class BenchHome {
public:
  BenchHome() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vellumark_bench_" + std::to_string(rd()));
    fs::create_directories(dir_);
    bench::use_home(dir_.string());
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

private:
  fs::path dir_;
};

// Opens the store, ending the program if that fails, and adds one project row. The id is bound
// once and ?1 repeats it in all five columns, so for the id p the name and both times are also the
// text p.
void seed(const std::string& id) {
  auto db = store::open_database(id);
  if (!db)
    std::abort();
  (void)db->execute("INSERT INTO projects (project_id, project_name, internal_folder_name, "
                    "created_at, updated_at) VALUES (?1, ?1, ?1, ?1, ?1)",
                    id);
}

void BM_OpenCurrentStore(benchmark::State& state) {
  BenchHome home;
  // This opens the store once, so the loop finds one that already exists.
  seed("p");
  for (auto _ : state) {
    // The handle dies at the end of each iteration, so its destruction is timed along with the
    // open.
    auto db = store::open_database("p");
    benchmark::DoNotOptimize(db.has_value());
  }
}
BENCHMARK(BM_OpenCurrentStore);

void BM_BatchUpdateFileMetadata(benchmark::State& state) {
  BenchHome home;
  seed("p");
  std::vector<store::FileMetadataEntry> batch;
  for (int i = 0; i < state.range(0); ++i) {
    store::FileMetadata m;
    m.checksum = std::string(64, 'a');
    m.file_size = i;
    m.modified_timestamp = "2024-03-01T12:00:00+00:00";
    m.text_extractable = true;
    m.output_filename = "file" + std::to_string(i) + ".md";
    m.source_uri = "/docs/file" + std::to_string(i) + ".txt";
    // Both arguments reach the entry as references into m, so it must copy its key before it takes
    // over the rest of m.
    batch.emplace_back(*m.source_uri, std::move(m));
  }
  for (auto _ : state) {
    if (!store::batch_update_file_metadata("p", batch))
      state.SkipWithError("batch failed");
  }
  // Gives the rate in rows rather than batches: 10 iterations at 5000 rows count as 50000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchUpdateFileMetadata)->Arg(5000)->Unit(benchmark::kMillisecond);

// A store with the file rows and sections of a 5000-file build.
void seed_build(const std::string& id, int files) {
  seed(id);
  std::vector<store::FileMetadataEntry> batch;
  std::vector<store::SectionRow> sections;
  for (int i = 0; i < files; ++i) {
    // Only a string: no such file is made here. Note 4999 falls in folder49.
    const std::string path = "/home/user/material/folder" + std::to_string(i / 100) + "/note" +
                             std::to_string(i) + ".txt";
    store::FileMetadata m;
    m.checksum = std::string(64, 'a');
    m.file_size = 40;
    m.modified_timestamp = "2024-03-01T12:00:00.000000000+00:00";
    m.text_extractable = true;
    m.output_filename = "note" + std::to_string(i);
    m.file_id = store::compute_file_id(id, path);
    m.author_id = store::default_author_id(id);
    m.version_number = 1;
    batch.emplace_back(path, std::move(m));
    store::SectionRow row;
    row.section_id = store::compute_file_id(id, path + "#0");
    // Computed from the same id and path as the file row's file_id, so the section points at that
    // row; the section's own id adds #0 to the path.
    row.file_id = store::compute_file_id(id, path);
    row.author_id = store::default_author_id(id);
    row.section_hash = std::string(64, 'b');
    row.char_end = 40;
    row.token_estimate = 10;
    row.file_version = 1;
    sections.push_back(std::move(row));
  }
  // The file rows go in first; if that fails, || skips the sections and the program ends.
  if (!store::batch_update_file_metadata(id, batch) || !store::insert_sections(id, sections))
    std::abort();
}

void BM_ListSectionsForProject(benchmark::State& state) {
  BenchHome home;
  seed_build("p", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto sections = store::list_sections_for_project("p");
    if (!sections)
      state.SkipWithError("list failed");
    benchmark::DoNotOptimize(sections->size());
  }
}
BENCHMARK(BM_ListSectionsForProject)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ReadProjectMetadata(benchmark::State& state) {
  BenchHome home;
  seed_build("p", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = store::read_project_metadata("p");
    if (!m)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m->checksums.size());
  }
}
BENCHMARK(BM_ReadProjectMetadata)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_WriteProjectMetadata(benchmark::State& state) {
  BenchHome home;
  seed_build("p", static_cast<int>(state.range(0)));
  // Read once before the loop and written back unchanged each time, so only the write is timed.
  auto m = store::read_project_metadata("p");
  if (!m)
    std::abort();
  for (auto _ : state) {
    if (!store::write_project_metadata("p", *m))
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteProjectMetadata)->Arg(5000)->Unit(benchmark::kMillisecond);

// What the page asks of a project of many records: `load_project`, and an `update_project` edit
// (which answers the whole record), through the command table.
void BM_LoadAndUpdateProject(benchmark::State& state) {
  BenchHome home;
  vellumark::app::Dispatcher dispatcher;
  bench::QuietApp app;
  auto created = bench::call(dispatcher, app, "create_project", nlohmann::json::object());
  if (!created)
    std::abort();
  const std::string id = (*created)["project_id"];
  std::vector<store::FileMetadataEntry> batch;
  for (int i = 0; i < state.range(0); ++i) {
    store::FileMetadata m;
    m.checksum = std::string(64, 'a');
    m.file_size = 40;
    m.modified_timestamp = "2024-03-01T12:00:00.000000000+00:00";
    m.text_extractable = true;
    m.output_filename = "note" + std::to_string(i);
    batch.emplace_back("/home/user/material/folder" + std::to_string(i / 100) + "/note" +
                           std::to_string(i) + ".txt",
                       std::move(m));
  }
  if (!store::batch_update_file_metadata(id, batch))
    std::abort();
  // Grows with each pass, so that every update carries a new text, edit 1, then edit 2, never the
  // one sent before.
  int edit = 0;
  for (auto _ : state) {
    // One iteration runs both commands, so the reported time is that of the pair.
    auto loaded = bench::call(dispatcher, app, "load_project", {{"projectId", id}});
    auto updated =
        bench::call(dispatcher, app, "update_project",
                    {{"projectId", id},
                     {"updates", {{"custom_instructions", "edit " + std::to_string(++edit)}}}});
    if (!loaded || !updated)
      state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_LoadAndUpdateProject)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
