// The combining and splitting stages of a large build: 5000 generated per-item documents
// combined into the files body with their declarations and navigation, then the body split into
// parts; the splitting alone over the same body; and a rebuild's combining, where 5000 small
// unchanged files are read back from their per-item documents.

#include "pack/output/batching.hpp"
#include "pack/output/combine.hpp"
#include "pack/output/consent.hpp"
#include "sources/path_privacy.hpp"
#include "utils/fs.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vellumark;

constexpr int kDocuments = 5000;

// A scratch home with a pack folder, and the inputs of a build of its "notes" folder.
class BenchHome {
public:
  BenchHome() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vellumark_combine_bench_" + std::to_string(rd()));
    fs::create_directories(dir_ / "notes");
    fs::create_directories(dir_ / "out" / "combined");
    fs::create_directories(dir_ / "out" / "individual");
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    in.project_id = "bench";
    in.selected_paths = {notes().string()};
    in.anchors = sources::build_anchor_paths(in.selected_paths, std::nullopt);
    in.combined_folder = dir_ / "out" / "combined";
    in.individual_folder = dir_ / "out" / "individual";
    in.random = [] { return 0.5; };
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  fs::path notes() const { return dir_ / "notes"; }

  // A per-item document of `path` with `body`, as the build writes it.
  std::string item_document(const std::string& path, const std::string& body) const {
    const std::string block =
        pack::build_consent_yaml_block(in.consent, in.project_id, "file", "note", "file://" + path,
                                       std::nullopt, "unknown", std::nullopt, &in.anchors);
    return pack::compose_item_document(in.consent, block, body);
  }

  pack::CombineInputs in;

private:
  fs::path dir_;
};

// 5000 converted notes of a few paragraphs, in memory as a cold build leaves them.
class BenchPack : public BenchHome {
public:
  BenchPack() {
    std::mt19937 gen(7);
    for (int i = 0; i < kDocuments; ++i) {
      const fs::path p = notes() / ("note_" + std::to_string(i) + ".md");
      (void)utils::write_file(p, "x");
      std::string body = "# Note " + std::to_string(i) + "\n\n";
      const int paragraphs = 2 + static_cast<int>(gen() % 6);
      for (int k = 0; k < paragraphs; ++k) {
        body += "This is paragraph " + std::to_string(k) +
                " of a generated note, long enough to look like real prose. ";
        body += std::string(200 + gen() % 400, 'a' + static_cast<char>(k % 26));
        body += "\n\n";
      }
      in.converted_documents[p.string()] = item_document(p.string(), body);
    }
  }
};

// 5000 small files kept from an earlier build, their documents in the individual folder.
class UnchangedPack : public BenchHome {
public:
  UnchangedPack() {
    for (int i = 0; i < kDocuments; ++i) {
      const fs::path p =
          notes() / ("folder" + std::to_string(i / 100)) / ("note" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      (void)utils::write_file(p, "x");
      const std::string slug = "note" + std::to_string(i);
      in.reuse_local_files.push_back(p.string());
      in.output_filenames[p.string()] = slug;
      (void)utils::write_file(
          in.individual_folder / (slug + ".md"),
          item_document(p.string(), "Some words in a small file number " + p.string() + ".\n"));
    }
  }
};

// One run of both stages over a copy of `inputs`; the copy is the bench's own work, not the
// stages', and is left out of the timing.
std::optional<pack::CombineResult> combine_once(benchmark::State& state,
                                                const pack::CombineInputs& inputs) {
  state.PauseTiming();
  pack::CombineInputs in = inputs;
  state.ResumeTiming();
  auto r = pack::run_combine_stages(in);
  if (!r) {
    state.SkipWithError(r.error().c_str());
    return std::nullopt;
  }
  return std::move(*r);
}

// Bytes of the files body, as the parts that hold it count them.
std::size_t files_body_bytes(const pack::CombineResult& r) {
  std::size_t bytes = 0;
  for (const auto& part : r.outputs.files)
    bytes += part.character_count;
  return bytes;
}

BenchPack& pack() {
  static BenchPack p;
  return p;
}

void BM_CombineAndSplit5000(benchmark::State& state) {
  auto& p = pack();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto r = combine_once(state, p.in);
    if (!r) {
      return;
    }
    bytes = files_body_bytes(*r);
    state.counters["parts"] = static_cast<double>(r->outputs.files.size());
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CombineAndSplit5000)->Unit(benchmark::kMillisecond);

void BM_Split5000DocumentBody(benchmark::State& state) {
  auto& p = pack();
  pack::CombineInputs in = p.in;
  auto r = pack::run_combine_stages(in);
  if (!r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  // The combining spools the body to disk; the split is timed over the parts it wrote, read
  // back into one body.
  std::string body;
  for (const auto& part : r->outputs.files) {
    const auto text = utils::read_file(in.combined_folder / part.filename);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    body += *text;
  }
  for (auto _ : state) {
    auto parts = pack::pack_context_body(body, pack::kPackTargetBytes, pack::kPackHardLimitBytes);
    benchmark::DoNotOptimize(parts);
    state.counters["parts"] = static_cast<double>(parts.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Split5000DocumentBody)->Unit(benchmark::kMillisecond);

void BM_CombineUnchanged5000(benchmark::State& state) {
  static UnchangedPack p;
  for (auto _ : state) {
    const auto r = combine_once(state, p.in);
    if (!r) {
      return;
    }
    state.counters["body_KB"] = static_cast<double>(files_body_bytes(*r)) / 1e3;
  }
}
BENCHMARK(BM_CombineUnchanged5000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
