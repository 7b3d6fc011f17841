/*
 * Tests the gate that decides, before an export, whether the last built pack still matches the
 * project's selection. The first phase compares the stored inputs with the project as it stands
 * and answers ready, stale, or that a check is still to be made. The driver acts on that answer,
 * counting the messages of mail threads and rebuilding a stale pack a limited number of times.
 * Tests on the fixture mostly run the real build command and then disturb one input.
 */
#include "export/gate.hpp"

#include "store/file_metadata.hpp"
#include "store/metadata.hpp"
#include "support/project_fixture.hpp"
#include "support/table_call.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Size, time and key set must all agree; the last case shows that one matching entry does not make
// up for a second one found only in the snapshot.
TEST(LocalFilesMatch, ComparesSizeTimeAndKeys) {
  using Present = std::map<std::string, pack::LocalFileStateV1>;
  using Snap = std::map<std::string, pack::LocalFileStateV1>;
  struct Case {
    Present present;
    Snap snapshot;
    bool match;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{{"/a", {5, 1}}}, {{"/a", {5, 1}}}, true},
      {{{"/a", {5, 1}}}, {{"/a", {6, 1}}}, false},
      {{{"/a", {5, 1}}}, {{"/a", {5, 2}}}, false},
      {{{"/a", {5, 1}}}, {{"/b", {5, 1}}}, false},
      {{{"/a", {5, 1}}}, {{"/a", {5, 1}}, {"/b", {5, 1}}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(local_files_match_kilnar_snapshot(cases[i].present, cases[i].snapshot),
              cases[i].match)
        << "case " << i;
}

class ExportGate : public testing::ProjectTest {
protected:
  // An override does not run the base set-up by itself, so it is called first, ahead of the uses
  // of home_.
  void SetUp() override {
    ProjectTest::SetUp();
    home_.write("Docs/a.txt", "Alpha.");
    home_.write("Docs/b.txt", "Beta.");
    home_.write("Other/c.txt", "Gamma.");
    make_project("Gate");
  }
  // Returns void because ASSERT_TRUE needs it. A failed build leaves only this method and the
  // calling test runs on, so callers check outcome() afterwards.
  void build() {
    auto built = testing::call_command("vellumark_project", {{"projectId", id_}});
    ASSERT_TRUE(built) << built.error();
  }
  // Looks the folder up anew on each call and dereferences the metadata directly, so the project's
  // record must be readable.
  fs::path combined() {
    return library() / store::read_project_metadata(id_)->internal_folder_name / "combined";
  }
  // Reduces the gate's answer to one word for comparison; the alternative that is neither ready
  // nor stale becomes check.
  std::string outcome() {
    auto r = evaluate_export_gate_phase1(id_);
    if (!r)
      return "error: " + r.error();
    if (std::holds_alternative<ExportGateReady>(*r))
      return "ready";
    if (std::holds_alternative<ExportGateStale>(*r))
      return "stale";
    return "check";
  }
  // With no argument the path ends in a separator, since appending an empty path adds one.
  std::string docs(const char* rel = "") { return (home_.path() / "Docs" / rel).string(); }

  testing::QuietHandle app_;
};

TEST_F(ExportGate, ComparesTheLastBuildsInputsWithTheProjectAsItStands) {
  const std::string other = (home_.path() / "Other").string();
  select({docs(), other});
  EXPECT_EQ(outcome(), "stale"); // never built
  build();
  EXPECT_EQ(outcome(), "ready");

  // The same selection stored in another order is still current.
  select({other, docs()});
  EXPECT_EQ(outcome(), "ready");

  struct Change {
    std::string what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"touched file",
       [&] {
         // The contents stay the same; a later time alone has to be enough.
         fs::last_write_time(docs("a.txt"),
                             fs::last_write_time(docs("a.txt")) + std::chrono::seconds(5));
       }},
      {"added file", [&] { home_.write("Docs/new.txt", "New."); }},
      {"exclusion",
       [&] {
         select({other, docs()}, {docs("b.txt")});
       }},
      {"marker",
       [&] { ASSERT_TRUE(utils::write_file(combined() / "vellumark_context_schema.txt", "v2")); }},
      {"snapshot version",
       [&] {
         auto text = utils::read_file(combined() / "vellumark_kilnar_inputs_snapshot.json");
         std::string s = *text;
         // Only a space is put inside the quotes, which shows that the version is compared
         // exactly, whereas the marker below may carry a line end.
         s.replace(s.find("\"v3\""), 4, "\" v3\"");
         ASSERT_TRUE(utils::write_file(combined() / "vellumark_kilnar_inputs_snapshot.json", s));
       }},
      {"pack removed", [&] { fs::remove_all(combined().parent_path()); }},
  };
  for (const auto& change : changes) {
    // Selecting and building again undoes the change of the round before, so each change is tried
    // alone on a ready pack.
    select({other, docs()});
    build();
    ASSERT_EQ(outcome(), "ready") << change.what;
    change.apply();
    EXPECT_EQ(outcome(), "stale") << change.what;
  }

  // A marker with a line end is accepted.
  select({other, docs()});
  build();
  ASSERT_TRUE(utils::write_file(combined() / "vellumark_context_schema.txt", "v3\n"));
  EXPECT_EQ(outcome(), "ready");
}

// A snapshot that is not the text the inputs give now (written otherwise, say) is still read
// for its records.
TEST_F(ExportGate, ASnapshotWrittenOtherwiseIsComparedByItsRecords) {
  select({docs()});
  build();
  ASSERT_EQ(outcome(), "ready");
  const fs::path file = combined() / "vellumark_kilnar_inputs_snapshot.json";
  auto parsed = pack::parse_kilnar_inputs_snapshot(*utils::read_file(file));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(utils::write_file(file, pack::to_json(*parsed).dump()));
  EXPECT_EQ(outcome(), "ready");
  // The rewritten snapshot must still reveal a change, which shows that its records are really
  // compared.
  fs::last_write_time(docs("a.txt"), fs::last_write_time(docs("a.txt")) + std::chrono::seconds(5));
  EXPECT_EQ(outcome(), "stale");
}

// A remote item is compared by the time or checksum its file record holds.
TEST_F(ExportGate, ARemoteItemsStoredTimeMakesThePackStale) {
  const std::string item = "cloud://google/account-1/file-1";
  select({docs(), item});
  build();
  ASSERT_EQ(outcome(), "ready");
  store::FileMetadata row;
  row.modified_timestamp = "2030-01-01T00:00:00+00:00";
  const std::vector<store::FileMetadataEntry> rows = {{item, row}};
  ASSERT_TRUE(store::batch_update_file_metadata(id_, rows));
  EXPECT_EQ(outcome(), "stale");
}

// The gate's walk of a pack found ready is the export's only walk: the bundle and the baseline
// are made from it.
TEST_F(ExportGate, AnExportOfAReadyPackWalksItsSelectionOnce) {
  select({docs()});
  build();
  ASSERT_EQ(outcome(), "ready");
  // A running total, so only the difference across the export tells how many walks the export
  // made.
  const std::uint64_t before = sources::selection_scans_begun();
  testing::call_ok("export_llm_context", {{"projectId", id_}});
  EXPECT_EQ(sources::selection_scans_begun() - before, 1u);
  auto m = store::read_project_metadata(id_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->last_export_snapshot_json);
}

TEST_F(ExportGate, MissingProjectIsAnError) {
  auto r = evaluate_export_gate_phase1("no-such-project");
  ASSERT_FALSE(r);
  auto driven = ensure_combined_outputs_ready_for_export(app_, "no-such-project");
  ASSERT_FALSE(driven);
  EXPECT_EQ(driven.error(), r.error());
}

TEST_F(ExportGate, DriverRebuildsStalePacksAtMostThreeTimes) {
  select({docs(), "email-thread://google/account-1/thread-1"});
  int rebuilds = 0;
  int counts = 0;
  // Captured by reference below, so the test changes the counter's reply between calls by
  // assigning to it.
  std::expected<std::uint64_t, std::string> count_answer = 0;
  const pack::MailThreadMessageCounter counter = [&](const sources::MailThreadRow& row) {
    ++counts;
    EXPECT_EQ(row.thread_id, "thread-1");
    EXPECT_EQ(row.provider, convert::MailProvider::Gmail);
    return count_answer;
  };
  // Does a real forced build and counts it; the command's value is dropped, as the gate needs only
  // success or the error text.
  const ExportGateRebuild rebuild = [&](handler::AppHandle&, const std::string& id) {
    ++rebuilds;
    auto built =
        testing::call_command("vellumark_project", {{"projectId", id}, {"forceFull", true}});
    return built ? std::expected<void, std::string>() : std::unexpected(built.error());
  };

  // Never built: one rebuild; the build records the thread with 0 messages, which still holds.
  ASSERT_TRUE(ensure_combined_outputs_ready_for_export(app_, id_, counter, rebuild));
  EXPECT_EQ(rebuilds, 1);
  // The pack that was never built is stale without asking the counter; it is asked once, after the
  // rebuild.
  EXPECT_EQ(counts, 1);

  // A thread that gained a message is stale on every attempt while it keeps gaining.
  rebuilds = 0;
  count_answer = 3;
  // Each rebuild records 0 messages again while the counter says 3, so the pack is still stale
  // after the third and the driver gives up.
  auto r = ensure_combined_outputs_ready_for_export(app_, id_, counter, rebuild);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kExportGateUnstable);
  EXPECT_EQ(rebuilds, 3);

  // One that cannot be counted is a warning and is kept as built: no rebuild.
  rebuilds = 0;
  count_answer = std::unexpected("offline");
  ASSERT_TRUE(ensure_combined_outputs_ready_for_export(app_, id_, counter, rebuild));
  EXPECT_EQ(rebuilds, 0);
  EXPECT_THAT(logs_containing("[export_gate] email count check failed for "
                              "email-thread://google/account-1/thread-1: offline (keeping the "
                              "thread as built)"),
              ::testing::SizeIs(1));

  // A failing rebuild ends the gate with its text.
  const ExportGateRebuild failing = [&](handler::AppHandle&, const std::string&) {
    return std::expected<void, std::string>(std::unexpected("disk full"));
  };
  // A count of 5 against the recorded 0 makes the pack stale once more; without it the failing
  // rebuild would not be reached.
  count_answer = 5;
  r = ensure_combined_outputs_ready_for_export(app_, id_, counter, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
}

TEST_F(ExportGate, AThreadOfNoConnectedAccountExportsWhatWasBuilt) {
  select({docs(), "email-thread://microsoft/account-1/conv-1"});
  build();
  // The local inputs agree, so what is left open is the thread's message count, which the driver
  // goes on to ask for.
  ASSERT_EQ(outcome(), "check");
  ASSERT_TRUE(ensure_combined_outputs_ready_for_export(app_, id_));
  EXPECT_THAT(logs_containing("[export_gate] email count check failed for "
                              "email-thread://microsoft/account-1/conv-1: "),
              ::testing::SizeIs(1));
}

} // namespace
} // namespace vellumark::export_
