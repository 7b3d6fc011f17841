/*
 * Checks the record of a project's inputs that is written next to an export. Paths become
 * normalised keys, local files are reduced to modification time and size, mail threads to message
 * counts, and other remote URIs to a fingerprint taken from the project's stored metadata. The
 * first tests take these parts one by one, then write_kilnar_export_gate_artifacts puts them
 * together and writes the record with a schema marker. The last tests hold the writer and the
 * parser to the exact text and to what may be read back.
 */
#include "pack/staging/inputs_snapshot.hpp"

#include "support/temp_dir.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets access and modification time alike, following links. A failed assertion leaves only this
// helper, and the calling test goes on.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(InputsSnapshot, SelectionKeysAndFileKeys) {
  EXPECT_EQ(selection_key_for_export("  web://w1 "), "web://w1");
  // Backslashes turn into slashes and a trailing one is dropped, so different spellings of a
  // folder share a key.
  EXPECT_EQ(selection_key_for_export("C:\\Docs\\"), "C:/Docs");
  EXPECT_EQ(selection_key_for_export("/p/docs/"), "/p/docs");

  TempDir dir;
  const auto target = dir.write("real/a.txt", "abc");
  fs::create_symlink(target, dir / "link.txt");
  const auto canon = fs::canonical(target).string();
  EXPECT_EQ(canonical_file_key_for_export(dir / "link.txt"), canon);
  // A path that does not exist cannot be resolved on disk, so its key comes from the text alone; a
  // relative one is placed under the current directory.
  EXPECT_EQ(canonical_file_key_for_export("/no/such\\file"), "/no/such/file");
  EXPECT_EQ(canonical_file_key_for_export("no/such"), fs::current_path().string() + "/no/such");
}

TEST(InputsSnapshot, FileStates) {
  TempDir dir;
  const auto f = dir.write("a.txt", "hello");
  set_mtime(f, 1700000000, 123456789);
  // Nanoseconds are cut to whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123.
  // The 5 is the size of "hello".
  EXPECT_EQ(stat_local_file_export_state(f), (LocalFileStateV1{1700000000123, 5}));
  set_mtime(f, -86400, 0);
  // A day before 1970 would be negative and is held at 0.
  EXPECT_EQ(stat_local_file_export_state(f), (LocalFileStateV1{0, 5}));
  // Only files have a state: a folder gives none, just like a missing path.
  EXPECT_EQ(stat_local_file_export_state(dir.path()), std::nullopt);
  EXPECT_EQ(stat_local_file_export_state(dir / "missing"), std::nullopt);
}

TEST(InputsSnapshot, LocalSnapshotOfASelection) {
  TempDir dir;
  const auto a = dir.write("p/a.txt", "a");
  dir.write("p/skip/b.txt", "b");
  dir.write("p/c\\d.txt", "cd");
  dir.write("q/x.txt", "x");
  fs::create_symlink(a, dir / "q" / "alias.txt");
  const auto excluded = std::vector<std::string>{utils::local_path_key(dir / "p" / "skip")};
  // The selection holds p twice, once with a trailing slash, a folder that is excluded, a link to
  // a file already inside p, a missing path and a URI.
  const auto snap = collect_export_local_snapshot(
      {(dir / "p").string() + "/", (dir / "p").string(), (dir / "p" / "skip").string(),
       (dir / "q" / "alias.txt").string(), (dir / "gone").string(), "web://w"},
      excluded, false);
  // The two spellings of p merge into one key, and the excluded folder gives none even though it
  // was selected by name.
  EXPECT_EQ(snap.folder_keys, std::vector<std::string>{(dir / "p").string()});
  const auto canon = fs::canonical(dir.path()).string();
  std::vector<std::string> keys;
  for (const auto& [k, _] : snap.files) {
    keys.push_back(k);
  }
  // The link and its target share one entry; the backslash is keyed as a slash.
  EXPECT_EQ(keys, (std::vector<std::string>{canon + "/p/a.txt", canon + "/p/c/d.txt"}));
  // The key reads like a file d.txt in a folder c, but the size is that of the real file, whose
  // name contains the backslash.
  EXPECT_EQ(snap.files.at(canon + "/p/c/d.txt").size, 2u);
}

TEST(InputsSnapshot, RemoteFingerprints) {
  store::ProjectMetadata project;
  // Covers a URI listed twice, one with no stored metadata, one with only a checksum, a mail
  // thread and a local path.
  project.selected_paths = {"cloud://google/a/f1", "cloud://google/a/f2", "web://w",
                            "gmail-thread://a/t",  "/local/x.txt",        "cloud://google/a/f1"};
  project.file_modified_timestamps = {{"cloud://google/a/f1", "2024-01-01T00:00:00+00:00"},
                                      {"gmail-thread://a/t", "x"}};
  project.checksums = {{"cloud://google/a/f1", "aaa"}, {"web://w", "bbb"}};
  const auto scan = sources::run_selection_scan({"gmail-thread://a/t"}, {}, false);
  // A stored modification time is preferred and written with "m:", a checksum is used otherwise
  // with "h:", and with neither the fingerprint is empty. So f1 shows its time and not "aaa". The
  // mail thread is left out despite its stored timestamp, and so is the local path.
  EXPECT_EQ(
      build_remote_uri_fingerprints_for_gate(project, scan),
      (std::map<std::string, std::string>{{"cloud://google/a/f1", "m:2024-01-01T00:00:00+00:00"},
                                          {"cloud://google/a/f2", ""},
                                          {"web://w", "h:bbb"}}));
  // Outlook conversations are counted through Microsoft, every other thread through Gmail.
  const auto threads = sources::run_selection_scan(
      {"email-thread://microsoft/a/c", "email-thread://google/a/t", "gmail-thread://a/u"}, {},
      false);
  std::map<std::string, convert::MailProvider> providers;
  for (const auto& row : threads.email_threads)
    providers[row.thread_id] = row.provider;
  EXPECT_EQ(providers,
            (std::map<std::string, convert::MailProvider>{{"c", convert::MailProvider::Outlook},
                                                          {"t", convert::MailProvider::Gmail},
                                                          {"u", convert::MailProvider::Gmail}}));
}

TEST(InputsSnapshot, EmptySelectionStillWritesMarkerAndRecord) {
  TempDir dir;
  store::ProjectMetadata project;
  // No mail thread is selected, so there is nothing to count and a null counter will do.
  ASSERT_TRUE(write_kilnar_export_gate_artifacts(nullptr, project, "p1", dir.path()));
  EXPECT_EQ(*utils::read_file(dir / "vellumark_context_schema.txt"), "v3");
  // Written out in full because the layout matters: empty lists and maps are still present, and no
  // newline follows the last brace.
  EXPECT_EQ(*utils::read_file(dir / "vellumark_kilnar_inputs_snapshot.json"),
            "{\n"
            "  \"v\": 1,\n"
            "  \"schema_version\": \"v3\",\n"
            "  \"selected_paths\": [],\n"
            "  \"excluded_paths\": [],\n"
            "  \"folder_paths\": [],\n"
            "  \"local_files\": {},\n"
            "  \"email_threads\": {},\n"
            "  \"remote_uri_fingerprints\": {}\n"
            "}");
}

TEST(InputsSnapshot, WritesCountsAndDefaultsFailedOnesToZero) {
  TempDir dir;
  const auto f = dir.write("docs/a.txt", "abc");
  set_mtime(f, 1700000000, 0);
  // The target folder has to exist beforehand; the last check of this test shows that it is not
  // created.
  fs::create_directories(dir / "combined");
  store::ProjectMetadata project;
  project.selected_paths = {"web://w", (dir / "docs").string(), "gmail-thread://acc/t1",
                            "email-thread://microsoft/acc/c1", "email-thread://google/acc/t2"};
  // Trimming the trailing slash leaves nothing of "/", so that entry disappears. The other two are
  // trimmed and sorted, giving "/b" and then "/elsewhere".
  project.excluded_paths = {"/", "/elsewhere\\", "/b/"};
  std::vector<std::pair<std::string, bool>> calls;
  const MailThreadMessageCounter counter =
      [&](const sources::MailThreadRow& row) -> std::expected<std::uint64_t, std::string> {
    const bool microsoft = row.provider == convert::MailProvider::Outlook;
    calls.emplace_back(row.account_id + "/" + row.thread_id, microsoft);
    if (row.thread_id == "t2") {
      return std::unexpected("Failed to get thread: offline");
    }
    // The record keeps 32-bit counts, so 2^32 + 3 for t1 is read back below as 3.
    return microsoft ? 7 : (std::uint64_t{1} << 32) + 3;
  };
  std::vector<std::string> log;
  // The sink captures the local vector by reference and must not outlive it.
  utils::set_log_sink_for_tests([&](std::string_view l) { log.emplace_back(l); });
  ASSERT_TRUE(write_kilnar_export_gate_artifacts(counter, project, "p1", dir / "combined"));
  utils::set_log_sink_for_tests(nullptr);

  // The counter is asked once for each thread, in the order of the selection and not in sorted
  // order.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{
                       {"acc/t1", false}, {"acc/c1", true}, {"acc/t2", false}}));
  // A failed count does not stop the export: the thread is recorded with 0 and the reason goes to
  // the log.
  EXPECT_EQ(log, std::vector<std::string>{
                     "[WARN] [kilnar_gate] Google thread email-thread://google/acc/t2 snapshot "
                     "count defaulted to 0: Failed to get thread: offline"});
  const auto text = utils::read_file(dir / "combined" / "vellumark_kilnar_inputs_snapshot.json");
  const auto snap = parse_kilnar_inputs_snapshot(*text);
  ASSERT_TRUE(snap) << snap.error();
  // The record sorts the selected paths, so reordering the same selection does not change its
  // text.
  auto selected = project.selected_paths;
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(snap->selected_paths, selected);
  EXPECT_EQ(snap->excluded_paths, (std::vector<std::string>{"/b", "/elsewhere"}));
  EXPECT_EQ(snap->folder_paths, std::vector<std::string>{(dir / "docs").string()});
  EXPECT_EQ(snap->local_files,
            (std::map<std::string, LocalFileStateV1>{
                {fs::canonical(f).string(), LocalFileStateV1{1700000000000, 3}}}));
  EXPECT_EQ(snap->email_threads,
            (std::map<std::string, std::uint32_t>{{"gmail-thread://acc/t1", 3},
                                                  {"email-thread://microsoft/acc/c1", 7},
                                                  {"email-thread://google/acc/t2", 0}}));
  EXPECT_EQ(snap->remote_uri_fingerprints, (std::map<std::string, std::string>{{"web://w", ""}}));

  EXPECT_FALSE(write_kilnar_export_gate_artifacts(counter, {}, "p1", dir / "missing"));
}

// The stored snapshot is compared byte for byte with the one the inputs give now: its text must
// stay what the JSON library writes for the record.
TEST(InputsSnapshot, TextIsTheLibrarysTwoSpaceDump) {
  KilnarInputsSnapshotV1 empty;
  KilnarInputsSnapshotV1 full;
  // Quotes, a backslash, a tab and multi-byte characters test the escaping: the first three need
  // an escape, while valid UTF-8 has to come out just as the library writes it.
  full.selected_paths = {"/home/a", "web://x?q=\"1\"", "C:\\dir\ttab", "caf\xc3\xa9 \xe2\x82\xac"};
  full.excluded_paths = {"/home/a/skip"};
  // Control characters without a short escape of their own; the length of 5 counts "ctl" and the
  // two bytes after it.
  full.folder_paths = {"/home/a", std::string("ctl\x01\x1f", 5)};
  // A time below zero and the largest 64-bit size make sure that the first is written as signed
  // and the second as unsigned.
  full.local_files = {{"/home/a/x.txt", {1700000000123, 42}},
                      {"/home/a/\xe6\x97\xa5.md", {-5, 0}},
                      {"/home/a/big", {0, 18446744073709551615ull}}};
  full.email_threads = {{"gmail-thread://acc/t1", 3}, {"email-thread://google/a/b", 0}};
  full.remote_uri_fingerprints = {{"gdrive://f", "m:2024-01-01T00:00:00Z"}, {"web://w", ""}};
  // A single filled map among empty fields checks the commas and line breaks where the two kinds
  // meet.
  KilnarInputsSnapshotV1 files_only;
  files_only.local_files = {{"/only", {7, 8}}};
  for (const auto* s : {&empty, &full, &files_only}) {
    const auto text = serialize_kilnar_inputs_snapshot(*s);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, to_json(*s).dump(2));
    const auto back = parse_kilnar_inputs_snapshot(*text);
    ASSERT_TRUE(back) << back.error();
    // Reading the text back must give an equal record, so nothing is lost or changed on the way.
    EXPECT_EQ(*back, *s);
  }

  // Text that is not UTF-8 is refused, as the library refuses it.
  KilnarInputsSnapshotV1 broken;
  broken.local_files = {{"/bad\xff", {1, 1}}};
  EXPECT_FALSE(serialize_kilnar_inputs_snapshot(broken));
  // Emptied first, so that the next refusal can come only from the fingerprint, whose last byte
  // starts a two-byte character that never ends.
  broken.local_files.clear();
  broken.remote_uri_fingerprints = {{"web://w", "h:\xc3"}};
  EXPECT_FALSE(serialize_kilnar_inputs_snapshot(broken));
}

TEST(InputsSnapshot, ReadRules) {
  // Holds the required fields without the outer braces, so that each case can append its own
  // fields before closing the object.
  const std::string base = R"("v": 1, "schema_version": "v3", "selected_paths": [],
                              "excluded_paths": [], "folder_paths": [])";
  // An unknown field is ignored, and the maps may be absent, in which case they read as empty.
  const auto minimal = parse_kilnar_inputs_snapshot("{" + base + ", \"extra\": true}");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->local_files.empty());
  EXPECT_TRUE(minimal->email_threads.empty());

  struct Case {
    std::string text, error_part;
  };
  // The cases cover a missing required field, a number given as a string, a gap inside a nested
  // entry, a repeated field, text after the object and a top level that is not an object.
  const std::vector<Case> cases = {
      {R"({"v": 1, "schema_version": "v3", "selected_paths": [], "excluded_paths": []})",
       "missing field `folder_paths`"},
      {R"({"v": "1", "schema_version": "v3", "selected_paths": [], "excluded_paths": [],
           "folder_paths": []})",
       "invalid type: string \"1\", expected u32"},
      {"{" + base + R"(, "local_files": {"/a": {"size": 1}}})", "missing field `mtime_ms`"},
      {"{" + base + R"(, "v": 1})", "duplicate field `v`"},
      {"{" + base + "} x", ""},
      {"[]", "struct KilnarInputsSnapshotV1"},
  };
  for (const auto& c : cases) {
    const auto r = parse_kilnar_inputs_snapshot(c.text);
    ASSERT_FALSE(r) << c.text;
    // An empty error_part is found in any message, so the case with trailing text checks only that
    // it is refused.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

} // namespace
} // namespace vellumark::pack
