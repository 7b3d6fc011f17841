/*
 * Runs the summary scan of a project's selection, through the command table and directly, and pins
 * the figures it returns. A test writes files under a temporary home, stores a selection with
 * select, scans, and compares counts, reply text and logged warnings. Mail threads need a message
 * counter: direct calls pass a scripted one, while calls through the command run with no account
 * connected and so end in warnings. For the freshness figures a baseline has to be stored between
 * two selections, because the scan compares the present state with it.
 */
#include "export/summary_scan.hpp"

#include "export/baseline.hpp"
#include "store/metadata.hpp"
#include "store/schema.hpp"
#include "support/project_fixture.hpp"
#include "support/table_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using ::testing::StartsWith;

// Message counts by thread identifier; a thread that is not listed fails, "throws" throws.
pack::MailThreadMessageCounter counter_of(std::map<std::string, std::uint64_t> counts) {
  // The map moves into the closure, so the counter stays usable after counter_of returns.
  return [counts = std::move(counts)](
             const sources::MailThreadRow& row) -> std::expected<std::uint64_t, std::string> {
    // Tested before the lookup, so this identifier throws even if the map lists it. The two ways
    // to fail are kept apart because the scan words its warnings differently for an exception and
    // for a returned error.
    if (row.thread_id == "throws")
      throw std::runtime_error("worker lost");
    auto it = counts.find(row.thread_id);
    if (it == counts.end())
      return std::unexpected("no thread " + row.thread_id);
    return it->second;
  };
}

class SummaryScan : public testing::ProjectTest {
protected:
  // The base set-up runs first because the project is made inside the home it prepares.
  void SetUp() override {
    ProjectTest::SetUp();
    make_project("Summary");
  }
  std::string docs() const { return (home_.path() / "Docs").string(); }
  // The warnings of the scan itself, without the tag.
  std::vector<std::string> summary_warnings() {
    std::vector<std::string> out;
    // Cuts a fixed length from the front, which is right only while the tag opens the line. Text
    // in front of the tag would shift the cut and leave part of the tag in the result.
    for (const auto& l : logs_containing("[WARN] [summary] "))
      out.push_back(l.substr(std::string_view("[WARN] [summary] ").size()));
    return out;
  }
};

TEST_F(SummaryScan, CountsEveryKindOfAMixedSelection) {
  home_.write("Docs/a.txt", "Alpha.");
  home_.write("Docs/sub/b.csv", "x,y\n1,2\n");
  home_.write("Docs/notes.md", "# Markdown counts by default");
  home_.write("Docs/blob.xyz", "?");
  home_.write("Docs/private/secret.txt", "Kept out.");
  select({docs(), "gmail://acct/msg1", "email-thread://google/acct/t1", "gmail-thread://acct/t2",
          "email-thread://microsoft/acct/c1", "cloud://google/acct/f1", "gdrive://acct/f2",
          "web://s1", "calibre://fp/12", "epub://fp/3", "epub://fp/3"},
         {docs() + "/private/"});

  ::testing::internal::CaptureStdout();
  // Standard output is captured from just before this call until just after it, so the expected
  // line must come from the command itself.
  const auto reply = testing::call_ok("vellumark_summary_scan", {{"projectId", id_}});
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[vellumark][email] summary scan invoked\n"));

  std::vector<std::string> keys;
  for (const auto& [k, _] : reply.items())
    keys.push_back(k);
  // ElementsAre also checks the order, so moving a key in the reply fails here even when no value
  // changes.
  EXPECT_THAT(keys, ElementsAre("supported_files", "unsupported_files", "unsupported_sample",
                                "total_items_to_convert", "knowledge_count", "cloud_file_items",
                                "max_allowed_files", "email_thread_count", "email_message_count",
                                "export_freshness"));
  EXPECT_EQ(reply["supported_files"], 3);
  // blob.xyz, then the one record of the excluded folder.
  EXPECT_EQ(reply["unsupported_files"], 2);
  ASSERT_EQ(reply["unsupported_sample"].size(), 2u);
  EXPECT_EQ(reply["unsupported_sample"][0]["file_name"], "blob.xyz");
  EXPECT_EQ(reply["unsupported_sample"][1]["file_type"], "excluded");
  EXPECT_EQ(reply["knowledge_count"], 3);
  EXPECT_EQ(reply["cloud_file_items"], 2);
  // Three local files, one single message, three threads and three knowledge items; cloud items
  // count apart, and together every selected item is counted once.
  EXPECT_EQ(reply["total_items_to_convert"], 10);
  EXPECT_EQ(reply["max_allowed_files"], 5000);
  // The figure covers single messages as well as threads: msg1 plus t1, t2 and c1 makes 4.
  EXPECT_EQ(reply["email_thread_count"], 4);
  // No account is connected here: only the single message counts.
  EXPECT_EQ(reply["email_message_count"], 1);
  // Comparing the dumped text pins key order and number format too. With no baseline the block is
  // still marked as computed and its counters are zero.
  EXPECT_EQ(reply["export_freshness"].dump(),
            R"({"computed":true,"has_baseline":false,"modified_files":0,"new_files":0,)"
            R"("new_emails":0})");
  // Both Google threads are reported before the Microsoft one, each with its own line, and the
  // scan still succeeds.
  EXPECT_THAT(summary_warnings(),
              ElementsAre(StartsWith("thread message count skipped: "),
                          StartsWith("thread message count skipped: "),
                          StartsWith("Microsoft thread message count skipped: ")));
}

// What cannot convert is counted as not convertible before the build: a legacy workbook, and a
// Calibre book the book list holds only as MOBI. A book held as EPUB, one the list holds without
// formats and one it does not hold at all are left to the build.
TEST_F(SummaryScan, ItemsThatCannotConvertAreCountedAsUnsupported) {
  home_.write("Docs/a.txt", "Alpha.");
  home_.write("Docs/legacy.xls", "\xD0\xCF\x11\xE0");
  {
    // The inner block ends the life of the database handle before the scan command runs.
    auto db = store::open_database(id_);
    ASSERT_TRUE(db) << db.error();
    // The three tuples must have one type, or the braced list could not be looped over; the plain
    // literals all become const char pointers. Book 3 gets a formats value that does not parse,
    // which the scan has to treat as no known formats rather than as a failure.
    for (const auto& [book, title, formats] :
         {std::tuple{1, "Only Mobi", R"(["MOBI","AZW3"])"},
          std::tuple{2, "Epub Too", R"(["MOBI","EPUB"])"}, std::tuple{3, "Unknown", "not json"}}) {
      ASSERT_TRUE(db->execute("INSERT INTO calibre_books (project_id, library_fingerprint, "
                              "book_id, title, authors, formats_json, updated_at) VALUES "
                              "(?, 'fp', ?, ?, 'A. Writer', ?, '2026-01-01T00:00:00Z')",
                              id_, book, title, formats));
    }
  }
  // Book 9 has no row in the table, which is the case of a book the list does not hold.
  select({docs(), "calibre://fp/1", "calibre://fp/2", "calibre://fp/3", "calibre://fp/9"});

  const auto reply = testing::call_ok("vellumark_summary_scan", {{"projectId", id_}});
  EXPECT_EQ(reply["supported_files"], 1);
  EXPECT_EQ(reply["knowledge_count"], 3);
  // One text file plus books 2, 3 and 9. The workbook and book 1 appear only among the unsupported
  // items, so nothing is counted on both sides.
  EXPECT_EQ(reply["total_items_to_convert"], 4);
  EXPECT_EQ(reply["unsupported_files"], 2);
  ASSERT_EQ(reply["unsupported_sample"].size(), 2u);
  EXPECT_EQ(reply["unsupported_sample"][0]["file_name"], "legacy.xls");
  EXPECT_EQ(reply["unsupported_sample"][1]["file_name"], "Only Mobi");
  // A book has no file on disk to name, so its sample entry carries the title as file name and the
  // selection entry as path.
  EXPECT_EQ(reply["unsupported_sample"][1]["file_path"], "calibre://fp/1");
  EXPECT_THAT(reply["unsupported_sample"][1]["reason"].get<std::string>(),
              HasSubstr("only in MOBI, AZW3"));
}

TEST_F(SummaryScan, MailThreadsAreCountedThroughTheServices) {
  // The selection mixes two single messages with five threads, of which one is unknown to the
  // counter and one makes it throw.
  select({"gmail://acct/m1", "gmail://acct/m2", "email-thread://google/acct/g1",
          "gmail-thread://acct/g2", "email-thread://microsoft/acct/fails",
          "email-thread://microsoft/acct/big", "email-thread://google/acct/throws"});
  auto result = run_summary_scan(id_, counter_of({{"g1", 3}, {"g2", 4}, {"big", 80}}));
  ASSERT_TRUE(result) << result.error();
  // Threads whose count failed still count as threads: 2 messages + 5 threads = 7. Only their
  // messages are missing from the next figure.
  EXPECT_EQ(result->email_thread_count, 7u);
  // Two single messages, 3 + 4 from Gmail, one page of 50 from the large conversation.
  EXPECT_EQ(result->email_message_count, 59u);
  EXPECT_EQ(result->total_items_to_convert, 7u);
  // The throwing thread is selected last but warned about first, because the Google threads are
  // reported ahead of the Microsoft ones whatever the selection order.
  EXPECT_THAT(summary_warnings(),
              ElementsAre("thread message count task failed: worker lost",
                          "Microsoft thread message count skipped: no thread fails"));

  // Without mail threads both figures are the single messages.
  select({"gmail://acct/m1"});
  // The empty map makes a request for any thread an error, so the figure of 1 can only come from
  // the single message.
  result = run_summary_scan(id_, counter_of({}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->email_thread_count, 1u);
  EXPECT_EQ(result->email_message_count, 1u);
}

TEST(SummaryThreadJobs, OutlookConversationsApartFromEveryOtherThread) {
  const std::vector<std::string> selected = {"email-thread://google/a/t1",
                                             "email-thread://microsoft/a/c1", "gmail-thread://a/t2",
                                             "email-thread://microsoft/b/c2"};
  // The rows come from the real selection scan, so the split is tested on records as the scan
  // makes them, in selection order.
  const auto rows = sources::run_selection_scan(selected, {}, false).email_threads;
  ASSERT_EQ(rows.size(), 4u);
  const auto jobs = split_summary_thread_jobs(rows);
  // Both spellings of a Google thread land in one list, and each list keeps the relative order of
  // the rows.
  EXPECT_THAT(jobs.gmail, ElementsAre(rows[0], rows[2]));
  EXPECT_THAT(jobs.outlook, ElementsAre(rows[1], rows[3]));
}

TEST_F(SummaryScan, ReportsChangesSinceTheLastExport) {
  home_.write("Docs/kept.txt", "Same.");
  home_.write("Docs/edited.txt", "Before.");
  home_.write("Docs/gone.txt", "Soon removed.");
  home_.write("Elsewhere/loose.txt", "Selected on its own.");
  // The loose file exists already but is not selected here, so the baseline knows neither it nor
  // its folder.
  select({docs(), "email-thread://google/acct/grew", "email-thread://google/acct/shrank",
          "email-thread://microsoft/acct/conv", "email-thread://google/acct/later"});
  // The baseline must be stored before the edits below, since it records the state they are
  // measured against. The counter has no figure for "later", so that thread enters without a count
  // to compare with.
  ASSERT_TRUE(persist_export_baseline_after_export_success(
      id_, counter_of({{"grew", 2}, {"shrank", 5}, {"conv", 10}}),
      pack::walk_export_selection(*store::read_project_metadata(id_))));

  // The text grows from 7 to 18 bytes, so the edit shows in the length and not only in the time of
  // writing.
  home_.write("Docs/edited.txt", "After, and longer.");
  fs::remove(home_.path() / "Docs/gone.txt");
  home_.write("Docs/new/added.txt", "New inside a baseline folder.");
  select({docs(), (home_.path() / "Elsewhere/loose.txt").string(),
          "email-thread://google/acct/grew", "email-thread://google/acct/shrank",
          "email-thread://microsoft/acct/conv", "email-thread://google/acct/later"});

  auto result =
      run_summary_scan(id_, counter_of({{"grew", 6}, {"shrank", 1}, {"conv", 75}, {"later", 9}}));
  // New mail is the growth of each thread: 6 - 2 = 4, then 0 for the one that fell from 5 to 1,
  // then 75 - 10 = 65. The 9 messages of "later" add nothing, having no earlier count. The removed
  // file raises neither file figure.
  ASSERT_TRUE(result) << result.error();
  // The loose file is new but lies outside every folder of the baseline. The conversation counts
  // every page, as the baseline did: 65 new messages, not the 40 of one page of 50.
  EXPECT_EQ(result->export_freshness, (ExportFreshnessScan{true, true, 1, 1, 4 + 0 + 65}));
  // kept, edited, added and loose: the freshness figures leave the loose file out, but it still
  // converts.
  EXPECT_EQ(result->supported_files, 4u);

  // Through the command, with no account connected: the threads add nothing, with a warning each.
  const auto reply = testing::call_ok("vellumark_summary_scan", {{"projectId", id_}});
  EXPECT_EQ(reply["export_freshness"].dump(),
            R"({"computed":true,"has_baseline":true,"modified_files":1,"new_files":1,)"
            R"("new_emails":0})");
  // Four threads are selected and three warnings come, since "later" has no count in the baseline
  // that would need refreshing.
  EXPECT_EQ(logs_containing("export_freshness email refresh skipped: ").size(), 3u);
}

TEST_F(SummaryScan, ReplyDoesNotDependOnAnEarlierBuild) {
  home_.write("Docs/a.txt", "Alpha.");
  home_.write("Docs/b.html", "<p>Beta.</p>");
  select({docs()});
  const auto before = testing::call_ok("vellumark_summary_scan", {{"projectId", id_}});
  // A build between the two scans is not an export, so the whole reply, freshness included, has to
  // stay equal.
  ASSERT_TRUE(testing::call_command("vellumark_project", {{"projectId", id_}}));
  const auto after = testing::call_ok("vellumark_summary_scan", {{"projectId", id_}});
  EXPECT_EQ(before, after);
  EXPECT_EQ(after["supported_files"], 2);
}

TEST_F(SummaryScan, BadProjectsAreClearErrors) {
  struct Case {
    json args;
    std::string error;
  };
  // The first three identifiers reach the project lookup and fail there with one wording. The last
  // call has no key at all and is refused earlier, with an error that names the missing key.
  const std::vector<Case> cases = {
      {{{"projectId", "no-such-project"}}, "Failed to load project metadata: "},
      {{{"projectId", "../escape"}}, "Failed to load project metadata: "},
      {{{"projectId", ""}}, "Failed to load project metadata: "},
      {json::object(), "command vellumark_summary_scan missing required key projectId"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(testing::call_error("vellumark_summary_scan", c.args), HasSubstr(c.error))
        << c.args.dump();
  // An identifier with a parent step must not create a folder outside the one for projects while
  // it is being looked up.
  EXPECT_FALSE(fs::exists(support() / "escape"));
}

} // namespace
} // namespace vellumark::export_
