/*
 * Checks the baseline that is stored in the project record after an export, and the later
 * comparison of the current selection with it. On the writing side, walk_export_selection lists
 * files and threads, collect_export_baseline adds message counts, and the persist call stores the
 * serialized snapshot. On the reading side, export_freshness_file_part_and_jobs compares files and
 * returns one job per known thread, and finish_export_freshness_scan then runs those jobs through
 * a counter. The BaselineTest fixture supplies two files with fixed times and a fake counter whose
 * replies and calls the tests can change or inspect.
 */
#include "export/baseline.hpp"

#include "store/file_metadata.hpp"
#include "support/home_fixture.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;

// Sets the access and the modification time to the same instant. Nanoseconds can be given because
// snapshots hold milliseconds, and the tests check how the rest is cut off. The ASSERT leaves only
// this helper, so the calling test runs on after a failure.
void set_mtime(const fs::path& p, time_t sec, long nsec = 0) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The first two addresses name their provider. The third form has none, and the tests expect it to
// be counted as a thread that is not Outlook.
const std::string kGoogle = "email-thread://google/acc/t1";
const std::string kMicrosoft = "email-thread://microsoft/acc/c1";
const std::string kOffline = "gmail-thread://acc/t2";

struct BaselineTest : HomeTest {
  fs::path docs;
  fs::path a, b;
  // There is no entry for t2, so the counter fails for kOffline.
  std::map<std::string, std::uint64_t> counts{{"t1", 5}, {"c1", 3}};
  // Holds the thread id and whether the provider was Outlook, in call order.
  std::vector<std::pair<std::string, bool>> calls;

  // The returned function captures the fixture, so it must not outlive the test. It reads counts
  // at call time, which lets a test change the replies between two runs. The call is recorded
  // before the lookup, so failed lookups show up in calls too.
  pack::MailThreadMessageCounter counter() {
    return [this](const sources::MailThreadRow& row) -> std::expected<std::uint64_t, std::string> {
      calls.emplace_back(row.thread_id, row.provider == convert::MailProvider::Outlook);
      auto it = counts.find(row.thread_id);
      if (it == counts.end())
        return std::unexpected("Failed to get thread: offline");
      return it->second;
    };
  }

  // The sizes and times set here reappear as literals in the expected snapshots: "alpha" is 5
  // bytes and "beta" is 4. The 123456789 ns of the first file must come out as 123 ms.
  void SetUp() override {
    HomeTest::SetUp();
    docs = home_ / "docs";
    a = home_.write("docs/a.txt", "alpha");
    b = home_.write("docs/sub/b.md", "beta");
    set_mtime(a, 1700000000, 123456789);
    set_mtime(b, 1700000001);
  }

  // Builds the record in memory only. Tests that persist a baseline have to write it to the store
  // first.
  store::ProjectMetadata project(std::vector<std::string> selected) {
    auto p = store::ProjectMetadata::make_new("p1", "Notes");
    p.selected_paths = std::move(selected);
    return p;
  }

  // File keys are canonical paths, while folder keys keep the selected spelling without trailing
  // slashes. fs::canonical throws if the path does not exist, so call this only for files already
  // written.
  std::string key(const fs::path& p) { return fs::canonical(p).string(); }
};

TEST_F(BaselineTest, PersistRecordsFilesFoldersAndThreadCounts) {
  // The selection mixes a folder with a trailing slash, three threads and a web entry. The slash
  // is gone from the stored folder path, and the web entry appears nowhere in the snapshot.
  auto p = project({docs.string() + "/", kGoogle, kMicrosoft, kOffline, "web://w1"});
  ASSERT_TRUE(store::write_project_metadata("p1", p));
  // The fixed clock makes last_export_at and updated_at predictable.
  utils::set_clock_for_tests([] { return utils::parse_rfc3339("2025-03-09T10:00:00Z").value(); });
  auto done =
      persist_export_baseline_after_export_success("p1", counter(), pack::walk_export_selection(p));
  // The clock is shared beyond this test, so it is reset before the first ASSERT that could end
  // the test early.
  utils::set_clock_for_tests(nullptr);
  ASSERT_TRUE(done) << done.error();

  auto stored = store::read_project_metadata("p1");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->last_export_at, "2025-03-09T10:00:00+00:00");
  EXPECT_EQ(stored->updated_at, "2025-03-09T10:00:00+00:00");
  // The text is compared exactly, so key order matters as well. The thread that could not be
  // counted is simply left out, and persisting still succeeds.
  EXPECT_EQ(stored->last_export_snapshot_json,
            "{\"v\":1,\"folder_paths\":[\"" + docs.string() + "\"],\"local_files\":{\"" + key(a) +
                "\":{\"mtime_ms\":1700000000123,\"size\":5},\"" + key(b) +
                "\":{\"mtime_ms\":1700000001000,\"size\":4}},\"email_threads\":{\"" + kGoogle +
                "\":5,\"" + kMicrosoft + "\":3}}");
  // Each thread is asked for once, in selection order, including the one that fails.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{
                       {"t1", false}, {"c1", true}, {"t2", false}}));
  EXPECT_EQ(logs(), std::vector<std::string>{"[WARN] [export_baseline] skip Google thread " +
                                             kOffline + ": Failed to get thread: offline"});
  // Everything else of the record is kept.
  stored->last_export_at = p.last_export_at;
  stored->last_export_snapshot_json = p.last_export_snapshot_json;
  stored->updated_at = p.updated_at;
  EXPECT_EQ(*stored, p);
}

TEST_F(BaselineTest, PersistWithoutThreadsAndWithoutAProject) {
  const auto p = project({a.string()});
  ASSERT_TRUE(store::write_project_metadata("p1", p));
  // A null counter is accepted here because the selection has no thread to count.
  ASSERT_TRUE(
      persist_export_baseline_after_export_success("p1", nullptr, pack::walk_export_selection(p)));
  auto snap = parse_export_snapshot(*store::read_project_metadata("p1")->last_export_snapshot_json);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->folder_paths.empty());
  EXPECT_EQ(snap->local_files.size(), 1u);
  EXPECT_TRUE(snap->email_threads.empty());

  // For an unknown project the store's own read error comes back unchanged.
  auto missing = persist_export_baseline_after_export_success("nope", counter(),
                                                              pack::walk_export_selection(p));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), store::read_project_metadata("nope").error());
}

// The baseline is made while the person may edit the project: it writes its own fields alone.
TEST_F(BaselineTest, PersistKeepsAnEditMadeWhileTheBaselineIsMade) {
  const auto p = project({a.string(), kGoogle});
  ASSERT_TRUE(store::write_project_metadata("p1", p));
  // The edit lands while the thread is counted, after the export read the record.
  const pack::MailThreadMessageCounter editing =
      [](const sources::MailThreadRow&) -> std::expected<std::uint64_t, std::string> {
    // The counter serves as the hook: it runs inside the persist call, so this write lands before
    // the baseline is saved.
    auto record = store::read_project_metadata("p1", store::ProjectFiles::skip);
    EXPECT_TRUE(record);
    record->project_name = "Renamed";
    record->selected_paths = {"/elsewhere/new.txt"};
    EXPECT_TRUE(store::write_project_metadata("p1", *record));
    return 2;
  };
  ASSERT_TRUE(
      persist_export_baseline_after_export_success("p1", editing, pack::walk_export_selection(p)));
  const auto stored = store::read_project_metadata("p1", store::ProjectFiles::skip);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->project_name, "Renamed");
  EXPECT_EQ(stored->selected_paths, std::vector<std::string>{"/elsewhere/new.txt"});
  ASSERT_TRUE(stored->last_export_snapshot_json);
  // The snapshot describes the selection that was exported, not the edited one, and holds the
  // count of 2 returned by the counter above.
  EXPECT_NE(stored->last_export_snapshot_json->find(kGoogle + "\":2"), std::string::npos);
}

// The export's walk keys its files as the build's local snapshot of the same inputs does, and
// its baseline is made of that walk alone.
TEST_F(BaselineTest, TheWalkGivesWhatTheBuildsSnapshotGives) {
  // The file a is selected directly and also lies inside docs, yet it is listed once: the walk
  // finds two files, not three.
  const auto shared = project({docs.string(), a.string(), kGoogle});
  const pack::ExportSelectionWalk walk = pack::walk_export_selection(shared);
  EXPECT_EQ(walk.local.folder_keys, std::vector<std::string>{docs.string()});
  EXPECT_EQ(walk.local.files.size(), 2u);
  EXPECT_EQ(walk.scan.email_threads.size(), 1u);

  auto narrower = shared;
  narrower.selected_paths = {a.string(), kGoogle};
  auto excluding = shared;
  excluding.excluded_paths = {(docs / "sub").string() + "/"};
  auto without_markdown = shared;
  without_markdown.convert_markdown_sources = !shared.convert_markdown_sources;
  const struct {
    const char* name;
    // A reference, so the records have to stay alive for as long as the table; they are locals
    // declared before it.
    const store::ProjectMetadata& record;
  } cases[] = {
      {"same inputs", shared},
      {"other selection", narrower},
      {"other exclusions", excluding},
      {"other markdown choice", without_markdown},
  };
  for (const auto& c : cases) {
    const pack::ExportSelectionWalk own = pack::walk_export_selection(c.record);
    // The same inputs go through two functions, and the results must be equal for each variation.
    // If one of them began to treat exclusions or Markdown sources differently, its keys would no
    // longer match the other's.
    EXPECT_EQ(own.local, pack::collect_export_local_snapshot(c.record.selected_paths,
                                                             sources::project_exclusions(c.record),
                                                             c.record.convert_markdown_sources))
        << c.name;
    const auto baseline = collect_export_baseline(own, counter());
    EXPECT_EQ(baseline.folder_paths, own.local.folder_keys) << c.name;
    EXPECT_EQ(baseline.local_files, own.local.files) << c.name;
  }
  // Guards against the loop passing on results that never vary: the narrower selection has no
  // folder path, while the full one has docs.
  EXPECT_NE(collect_export_baseline(pack::walk_export_selection(narrower), counter()).folder_paths,
            collect_export_baseline(walk, counter()).folder_paths);
}

// The record is saved without having been read with its per-file maps: those stay as stored.
// The baseline is the walk's, counting nothing for a walk without mail threads.
TEST_F(BaselineTest, PersistKeepsFileRowsAndRecordsTheWalkItIsGiven) {
  const auto p = project({docs.string()});
  ASSERT_TRUE(store::write_project_metadata("p1", p));
  // Between them the two rows fill all four per-file maps compared below, each with a single
  // entry.
  store::FileMetadata row_a;
  row_a.checksum = "c-a";
  row_a.file_size = 5;
  store::FileMetadata row_b;
  row_b.modified_timestamp = "2024-01-01T00:00:00Z";
  row_b.output_filename = "b.md";
  const std::vector<store::FileMetadataEntry> rows = {{key(a), row_a}, {key(b), row_b}};
  ASSERT_TRUE(store::batch_update_file_metadata("p1", rows));
  const auto before = store::read_project_metadata("p1");
  ASSERT_TRUE(before) << before.error();
  // Makes sure the rows really reached the store; otherwise the comparisons below could pass on
  // empty maps.
  ASSERT_EQ(before->checksums.size(), 1u);
  const pack::ExportSelectionWalk walk = pack::walk_export_selection(p);

  ASSERT_TRUE(persist_export_baseline_after_export_success("p1", counter(), walk));
  auto stored = store::read_project_metadata("p1");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->last_export_snapshot_json,
            *serialize_export_snapshot(collect_export_baseline(walk, counter())));
  EXPECT_EQ(stored->checksums, before->checksums);
  EXPECT_EQ(stored->file_sizes, before->file_sizes);
  EXPECT_EQ(stored->file_modified_timestamps, before->file_modified_timestamps);
  EXPECT_EQ(stored->output_filenames, before->output_filenames);

  // The walk is the one the export was made of: a selection changed since is not walked again.
  stored->selected_paths = {a.string()};
  ASSERT_TRUE(store::write_project_metadata("p1", *stored));
  // The old walk is passed again although the record now selects only a.txt. The snapshot must
  // still show the docs folder and two files.
  ASSERT_TRUE(persist_export_baseline_after_export_success("p1", counter(), walk));
  auto recorded =
      parse_export_snapshot(*store::read_project_metadata("p1")->last_export_snapshot_json);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->folder_paths, std::vector<std::string>{docs.string()});
  EXPECT_EQ(recorded->local_files.size(), 2u);
  // A counter was supplied both times, but the walk holds no thread, so it is never called.
  EXPECT_TRUE(calls.empty());
}

// The version is required and must be a number, while the other parts may be absent and unknown
// keys are accepted. Repeated keys, text after the object and a file entry without its size are
// refused. A negative time is valid, but a thread count must fit in 32 bits: 4294967296 is one too
// many.
TEST(ExportSnapshot, ReadRules) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"v":1})", true},
      {R"({"v":2,"later":{"x":1}})", true}, // read; its version makes it no baseline
      {R"({"v":1,"local_files":{"/a":{"mtime_ms":-5,"size":1}}})", true},
      {R"({})", false},
      {R"({"v":1,"v":1})", false},
      {R"({"v":"1"})", false},
      {R"({"v":1,"folder_paths":"/a"})", false},
      {R"({"v":1,"local_files":{"/a":{"mtime_ms":1}}})", false},
      {R"({"v":1,"email_threads":{"u":4294967296}})", false},
      {R"({"v":1} {})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_export_snapshot(c.text).has_value(), c.ok) << c.text;
  }
  // Writing and reading back must give an equal value; the file entry is the time in milliseconds,
  // then the size.
  ExportSnapshotV1 s;
  s.folder_paths = {"/d"};
  s.local_files["/d/x"] = {7, 8};
  s.email_threads["gmail-thread://a/t"] = 2;
  EXPECT_EQ(parse_export_snapshot(*serialize_export_snapshot(s)), s);
}

TEST_F(BaselineTest, FreshnessComparesWithTheBaseline) {
  const auto c = home_.write("later/c.txt", "gamma");
  ExportSnapshotV1 base;
  base.folder_paths = {docs.string() + "//"}; // trailing slashes still cover the folder
  base.local_files[key(a)] = {1700000000123, 5};
  base.local_files[key(b)] = {1700000001000, 4};
  // A baseline file that has since disappeared counts as neither modified nor new.
  base.local_files[key(docs) + "/gone.txt"] = {1, 1};
  // The last thread is not part of the selection below, so it gets no job.
  base.email_threads = {{kGoogle, 5}, {kMicrosoft, 4}, {"email-thread://google/acc/old", 9}};

  // After the export: a.txt rewritten with the same size and time, b.md grown, one new file in a
  // baseline folder, one in a folder selected only later, and a thread deselected.
  home_.write("docs/a.txt", "ALPHA");
  // 123999999 ns is cut to 123 ms, the stored value, and the size is still 5. The rewritten file
  // therefore counts as unchanged: contents are not compared.
  set_mtime(a, 1700000000, 123999999);
  home_.write("docs/sub/b.md", "beta+");
  home_.write("docs/new.txt", "new");
  auto p = project({docs.string(), (home_ / "later").string(), kGoogle, kMicrosoft});
  p.last_export_snapshot_json = serialize_export_snapshot(base).value();
  // The scan has to run after the writes above, since it supplies the file state that is compared.
  const auto scan = sources::run_selection_scan(p.selected_paths, {}, true);

  const auto part = export_freshness_file_part_and_jobs(p, scan);
  EXPECT_TRUE(part.has_baseline);
  // The modified file is b.md, now 5 bytes against 4. The new one is docs/new.txt; later/c.txt is
  // not counted because its folder is not in the baseline.
  EXPECT_EQ(part.modified_files, 1u);
  EXPECT_EQ(part.new_files, 1u);
  // Each job carries the baseline count as its fourth value, so the second stage needs only the
  // current count.
  EXPECT_EQ(part.jobs, (std::vector<ExportFreshnessEmailJob>{
                           {kGoogle, "acc", "t1", 5, convert::MailProvider::Gmail},
                           {kMicrosoft, "acc", "c1", 4, convert::MailProvider::Outlook}}));
  (void)c;

  // The first thread adds 7 - 5 = 2. The second has fallen from 4 to 3 and adds nothing; it must
  // not lower the total, which stays 2.
  counts = {{"t1", 7}, {"c1", 3}};
  const auto fresh = finish_export_freshness_scan(part, counter());
  EXPECT_EQ(fresh, (ExportFreshnessScan{true, true, 1, 1, 2}));
  EXPECT_EQ(
      to_json(fresh).dump(),
      R"({"computed":true,"has_baseline":true,"modified_files":1,"new_files":1,"new_emails":2})");

  // The counter now fails for t1, and c1 is still below its baseline, so the total is 0. The
  // failure is logged and the scan still returns a result.
  counts.erase("t1");
  EXPECT_EQ(finish_export_freshness_scan(part, counter()).new_emails, 0u);
  EXPECT_EQ(logs(), std::vector<std::string>{"[WARN] [summary] export_freshness email refresh "
                                             "skipped: Failed to get thread: offline"});
}

TEST_F(BaselineTest, MissingOrForeignBaselinesCountNothing) {
  auto p = project({docs.string(), kGoogle});
  const auto scan = sources::run_selection_scan(p.selected_paths, {}, true);
  // No baseline, another version, text that is not JSON, and a repeated key. The second one
  // parses, as ReadRules shows, but its version keeps it from being used.
  const std::optional<std::string> stored[] = {std::nullopt, std::string(R"({"v":2})"),
                                               std::string("not json"),
                                               std::string(R"({"v":1,"v":1})")};
  for (const auto& s : stored) {
    p.last_export_snapshot_json = s;
    const auto part = export_freshness_file_part_and_jobs(p, scan);
    EXPECT_FALSE(part.has_baseline);
    EXPECT_EQ(part.modified_files + part.new_files, 0u);
    EXPECT_TRUE(part.jobs.empty());
    // The scan still reports itself as computed; only has_baseline tells that there was nothing to
    // compare with.
    EXPECT_EQ(finish_export_freshness_scan(part, counter()),
              (ExportFreshnessScan{true, false, 0, 0, 0}));
  }
  // The selected thread is never counted without a baseline, and an unusable one is passed over
  // without a warning.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(logs().empty());

  // Without folder keys nothing is new, while known files still count as modified.
  ExportSnapshotV1 base;
  // The size matches and only the time differs, which is enough to count the file as modified.
  base.local_files[key(a)] = {1, 5};
  p.last_export_snapshot_json = serialize_export_snapshot(base).value();
  const auto part = export_freshness_file_part_and_jobs(p, scan);
  EXPECT_TRUE(part.has_baseline);
  EXPECT_EQ(part.modified_files, 1u);
  // b.md is missing from this baseline, but no baseline folder covers it, so it is not reported as
  // new.
  EXPECT_EQ(part.new_files, 0u);
}

} // namespace
} // namespace vellumark::export_
