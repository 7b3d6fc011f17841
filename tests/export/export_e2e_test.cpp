// Build and export a small project through the test tool, the way the page does, and compare the
// export document with the golden file (clock fixed; the project's random identifier and the
// identifiers derived from it are replaced by placeholders).
#include "support/temp_dir.hpp"
#include "utils/fs.hpp"
#include "utils/regex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Holds the source folder that is copied for each test and the golden folder with the expected
// documents.
const fs::path kFixtures = fs::path(VELLUMARK_FIXTURES_DIR) / "export_e2e";
// Sent as the first line of each run, because each run is a new process that knows nothing of an
// earlier clock. The date ends up in the name of the exported file.
constexpr const char* kClock = R"({"clock": "2025-03-09T10:00:00Z"})";

// Each test gets its own home folder with a project already created and pointed at a copy of the
// fixture source. Commands go to the tool as JSON lines, and since run() starts a new process each
// time, what carries over from one run to the next is what the tool left on disk.
class ExportEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    // The home folder must exist before the copy, which creates the source folder inside it.
    // Copying also lets tests edit source files without touching the fixtures.
    fs::create_directories(home_);
    fs::copy(kFixtures / "source", source_, fs::copy_options::recursive);
    // Copied files would otherwise carry the time of the test run, which differs from run to run.
    for (const auto& e : fs::recursive_directory_iterator(source_))
      fix_mtime(e.path());
    // The clock line produces no output line, so the first line is the reply to create_project.
    auto lines = run({kClock, R"({"cmd": "create_project", "args": {"name": "Field Notes"}})"});
    id_ = lines.at(0)["value"]["project_id"];
    // The inner braces around a single path make a JSON array with one element, which is the shape
    // selected_paths takes.
    json update = {
        {"cmd", "update_project"},
        {"args", {{"projectId", id_}, {"updates", {{"selected_paths", {source_.string()}}}}}}};
    ASSERT_EQ(run({kClock, update.dump()}).at(0)["ok"], true);
  }

  // The offset tells a changed file from the rest: 60 gives 00:01:00 on the same day.
  static void fix_mtime(const fs::path& p, int offset_seconds = 0) {
    // 2025-03-01T00:00:00Z
    const std::chrono::sys_time<std::chrono::nanoseconds> day{
        std::chrono::seconds(1740787200 + offset_seconds)};
    // The file clock may count from another starting point than the system clock, so the time is
    // converted rather than reused as a number.
    const auto at = std::chrono::file_clock::from_sys(day);
    fs::last_write_time(p, at);
  }

  // Runs the tool on the lines; returns every output line parsed.
  std::vector<json> run(const std::vector<std::string>& input) {
    // One command per line. The input and output files are overwritten by each call, so a test has
    // to keep the returned lines if it needs them later.
    std::string text;
    for (const auto& l : input)
      text += l + "\n";
    const auto in = dir_.write("in.jsonl", text);
    const auto out = dir_.path() / "out.jsonl";
    // HOME is set for this command alone, which keeps the tool inside the test's folder, and TZ
    // keeps dates independent of the machine. The paths stand in single quotes, so they must not
    // contain one themselves.
    const std::string cmd = "TZ=UTC HOME='" + home_.string() + "' '" + VELLUMARK_INVOKE_PATH +
                            "' < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The output is still read after a failure.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream file(out);
    std::vector<json> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(json::parse(line));
    return lines;
  }
  // dump() without an indent gives a single line, which the line-by-line input relies on.
  std::string cmd(std::string_view name, json args) {
    return json({{"cmd", name}, {"args", std::move(args)}}).dump();
  }
  // Keeps the answers to commands and drops the events between them. Clock and dialog lines have
  // no answer, so positions count commands alone: clock, update, dialog, export gives two replies.
  static std::vector<json> replies(const std::vector<json>& lines) {
    std::vector<json> out;
    for (const auto& l : lines)
      if (l.contains("ok"))
        out.push_back(l);
    return out;
  }
  // The names of the events in the order they were sent; payloads are dropped.
  static std::vector<std::string> events(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.contains("event"))
        out.push_back(l["event"]);
    return out;
  }
  static long count(const std::vector<std::string>& v, std::string_view what) {
    return std::count(v.begin(), v.end(), what);
  }
  // The document with the run's own identifiers replaced.
  std::string normalised(std::string text) {
    // Continues after the inserted text, so a replacement is not searched again and the loop ends
    // even if the new text were to contain the old.
    auto replace_all = [&](const std::string& from, const std::string& to) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    };
    // Has to come before the general pattern, which would turn a project id of that form into
    // {uuid} and lose the difference between the two placeholders.
    replace_all(id_, "{project_id}");
    // Static, so the pattern is built once. It matches lower-case hexadecimal digits only.
    static const utils::Regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return uuid.replace_all(
        text, [](std::string_view, const utils::RegexMatch&) { return std::string("{uuid}"); });
  }
  void expect_golden(const std::string& name, const std::string& actual) {
    const fs::path golden = kFixtures / "golden" / name;
    // With this variable set, even to an empty value, the golden file is rewritten and nothing is
    // compared. The result then has to be read by a person before it is kept.
    if (std::getenv("VELLUMARK_UPDATE_GOLDEN")) {
      ASSERT_TRUE(utils::write_file(golden, actual));
      return;
    }
    auto expected = utils::read_file(golden);
    ASSERT_TRUE(expected) << golden;
    EXPECT_EQ(actual, *expected) << "golden " << name;
  }

  // The order of these members matters: home_ is initialised from dir_, and source_ from home_.
  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path source_ = home_ / "Field";
  std::string id_;
};

TEST_F(ExportEndToEnd, BuildThenExportMatchesTheGoldenDocument) {
  // Building, asking for the shape and exporting in one process also tests that the later commands
  // see the pack made by the first.
  const auto lines = run({kClock, cmd("vellumark_project", {{"projectId", id_}}),
                          cmd("export_llm_context_shape", {{"projectId", id_}}),
                          cmd("export_llm_context", {{"projectId", id_}})});
  const auto r = replies(lines);
  ASSERT_EQ(r.size(), 3u);
  ASSERT_EQ(r[0]["ok"], true) << r[0].dump();
  EXPECT_EQ(r[1], json({{"ok", true}, {"value", {{"part_count", 1}, {"uses_nav_layout", true}}}}));
  ASSERT_EQ(r[2]["ok"], true) << r[2].dump();
  // The export passed the gate without a second build.
  EXPECT_EQ(count(events(lines), "vellumark-complete"), 1);
  std::vector<json> progress;
  // Replies have no event key, so the default "" makes them fall through. The comparison covers
  // the order as well as the values.
  for (const auto& l : lines)
    if (l.value("event", "") == "sv://export-progress")
      progress.push_back(l["payload"]["percent"]);
  EXPECT_EQ(progress, (std::vector<json>{0, 50, 100}));

  const fs::path primary = r[2]["value"]["primary_output_path"].get<std::string>();
  // Made of the project name, the date of the fixed clock and a version number, so both the clock
  // line and the project name from SetUp show here.
  EXPECT_EQ(primary.filename(), "Field Notes_context_2025-03-09-v1.md");
  auto doc = utils::read_file(primary);
  ASSERT_TRUE(doc);
  // Checked on the raw text, before identifiers are replaced: the user's home folder must not
  // appear in the exported document.
  EXPECT_THAT(*doc, ::testing::Not(HasSubstr(home_.string())));
  expect_golden("export.md", normalised(*doc));
}

// The navigation file of the pack under the test's home folder.
json navigation_file(const fs::path& home) {
  // Returns the first match. Without one the result is JSON null, which the caller has to test for
  // before reading keys; a file that cannot be read throws.
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.path().filename() == "vellumark_pack_navigation.json")
      return json::parse(utils::read_file(e.path()).value());
  return nullptr;
}

TEST_F(ExportEndToEnd, FileTreeNamesOnlyTheSelectionAndTheFoldersOnItsWay) {
  // Two files at different depths are selected. The unselected ones have "secret" in their name,
  // or lie in the folders sub and deeper, which contain nothing selected.
  const fs::path p = home_ / "Private";
  for (const char* f : {"a.txt", "b-secret.txt", "sub/c-secret.txt", "x/other-secret.txt",
                        "x/y/z.txt", "x/y/w-secret.txt", "x/y/deeper/d-secret.txt"}) {
    fs::create_directories((p / f).parent_path());
    // The text repeats the file's name, so the content of an unselected file would give itself
    // away just as its name would.
    ASSERT_TRUE(utils::write_file(p / f, std::string("Words in ") + f + "."));
  }
  json update = {
      {"projectId", id_},
      {"updates",
       {{"selected_paths", {(p / "x" / "y" / "z.txt").string(), (p / "a.txt").string()}}}}};
  const auto lines =
      run({kClock, cmd("update_project", update), cmd("vellumark_project", {{"projectId", id_}}),
           cmd("export_llm_context", {{"projectId", id_}})});
  const auto r = replies(lines);
  ASSERT_EQ(r.size(), 3u);
  ASSERT_EQ(r[1]["ok"], true) << r[1].dump();
  ASSERT_EQ(r[2]["ok"], true) << r[2].dump();

  // Folders on the way to a selected file are listed and marked too, and they come before files.
  // The closing fence is part of the expected text, which proves that nothing follows a.txt in the
  // tree.
  const std::string tree = "├── x/ [SELECTED]\n"
                           "│   └── y/ [SELECTED]\n"
                           "│       └── z.txt [SELECTED]\n"
                           "└── a.txt [SELECTED]\n"
                           "\n```";
  const json nav = navigation_file(home_);
  ASSERT_TRUE(nav.is_object());
  const std::string nav_tree = nav.at("file_tree_markdown");
  EXPECT_THAT(nav_tree, HasSubstr(tree));
  auto doc = utils::read_file(r[2]["value"]["primary_output_path"].get<std::string>());
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, HasSubstr(tree));
  // The tree is stored in the navigation file and again in the document, so both copies are
  // searched.
  for (const std::string& text : {nav_tree, *doc}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("sub/")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("deeper/")));
  }
}

TEST_F(ExportEndToEnd, ChangedFileAfterTheBuildIsRebuiltBeforeExporting) {
  // Builds in a process of its own, so the export below has to discover the change from what is
  // stored on disk.
  ASSERT_EQ(replies(run({kClock, cmd("vellumark_project", {{"projectId", id_}})})).at(0)["ok"],
            true);
  ASSERT_TRUE(utils::write_file(source_ / "data.csv", "name,qty\nplum,9\n"));
  // One minute later than the other files, so the change shows in the modification time as well as
  // in the content, with no dependence on the real time.
  fix_mtime(source_ / "data.csv", 60);

  const auto lines = run({kClock, cmd("export_llm_context", {{"projectId", id_}})});
  const auto r = replies(lines);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0]["ok"], true) << r[0].dump();
  EXPECT_EQ(count(events(lines), "vellumark-complete"), 1); // the gate's rebuild
  auto doc = utils::read_file(r[0]["value"]["primary_output_path"].get<std::string>());
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, HasSubstr("plum"));
  EXPECT_THAT(*doc, ::testing::Not(HasSubstr("apple")));

  // Exporting again into the same folder asks first; Replace writes the bundle anew.
  const auto again = run({kClock, R"({"dialogs": [{"button": "Replace"}]})",
                          cmd("export_llm_context", {{"projectId", id_}})});
  EXPECT_EQ(count(events(again), "vellumark-complete"), 0);
  ASSERT_EQ(replies(again).at(0)["ok"], true) << replies(again).at(0).dump();
}

TEST_F(ExportEndToEnd, ADeclarationLineInAFileIsShownEscapedAndNotCounted) {
  // The middle line has exactly the form of a declaration, blank lines included. Left as it is, it
  // would read as a second ctx_002 in the document.
  ASSERT_TRUE(utils::write_file(source_ / "minutes.txt",
                                "Minutes of the call.\n\n[id: ctx_002]\n\nEnd of minutes.\n"));
  fix_mtime(source_ / "minutes.txt");
  // No build command is given; the export makes the missing pack first.
  const auto r = replies(run({kClock, cmd("export_llm_context", {{"projectId", id_}})}));
  ASSERT_EQ(r.at(0)["ok"], true) << r.at(0).dump();
  auto doc = utils::read_file(r[0]["value"]["primary_output_path"].get<std::string>());
  ASSERT_TRUE(doc);
  EXPECT_THAT(*doc, HasSubstr("Minutes of the call.\n\n\\[id: ctx_002]\n\nEnd of minutes."));
  // Four documents, each declared once by the build.
  EXPECT_THAT(*doc, HasSubstr("\n- id: ctx_002\n  name: minutes.txt\n"));
  for (const char* id : {"ctx_001", "ctx_002", "ctx_003", "ctx_004"}) {
    const std::string declaration = "\n\n[id: " + std::string(id) + "]\n\n";
    // The second search starts one character after the first hit and must find nothing. If the
    // declaration is missing, at + 1 wraps to 0 and that search passes, leaving the first check to
    // report it.
    const auto at = doc->find(declaration);
    EXPECT_NE(at, std::string::npos) << id;
    EXPECT_EQ(doc->find(declaration, at + 1), std::string::npos) << id;
  }
}

TEST_F(ExportEndToEnd, AFailedReplaceLeavesTheEarlierBundleWhole) {
  const auto first = replies(run({kClock, cmd("export_llm_context", {{"projectId", id_}})}));
  ASSERT_EQ(first.at(0)["ok"], true) << first.at(0).dump();
  const fs::path folder = first[0]["value"]["export_dir"].get<std::string>();
  // A snapshot of relative paths with their contents, where folders have empty text and an
  // unreadable file shows as "?". It is sorted because directory iteration has no fixed order.
  const auto contents = [](const fs::path& at) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(at))
      out.emplace_back(fs::relative(e.path(), at).string(),
                       e.is_regular_file() ? utils::read_file(e.path()).value_or("?") : "");
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto bundle = contents(folder);
  ASSERT_EQ(bundle.size(), 1u);

  // The pack's navigation is gone, so the new export fails after the folder was chosen.
  const fs::path navigation = folder.parent_path() / "combined" / "vellumark_pack_navigation.json";
  ASSERT_TRUE(fs::remove(navigation));
  const auto entries = [](const fs::path& at) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(at))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Taken after the removal and limited to one level, so it lists the names beside the export
  // folder without looking inside them.
  const auto beside = entries(folder.parent_path());
  const auto again = replies(run({kClock, R"({"dialogs": [{"button": "Replace"}]})",
                                  cmd("export_llm_context", {{"projectId", id_}})}));
  ASSERT_EQ(again.at(0)["ok"], false);
  // The error must name the missing file, which also proves that the export failed for the
  // intended reason.
  EXPECT_THAT(again[0]["error"].get<std::string>(), HasSubstr("vellumark_pack_navigation.json"));
  EXPECT_EQ(contents(folder), bundle);
  EXPECT_EQ(entries(folder.parent_path()), beside); // no unfinished folder beside it
}

// The export is written and answered even when its baseline cannot be recorded afterwards (the
// project row refuses the baseline's columns): the record keeps no baseline, the bundle is whole.
TEST_F(ExportEndToEnd, AnExportWhoseBaselineCannotBeSavedStillSucceeds) {
  ASSERT_EQ(replies(run({kClock, cmd("vellumark_project", {{"projectId", id_}})})).at(0)["ok"],
            true);
  fs::path store;
  // A file called metadata.db may belong to something else, so the folder it lies in must also
  // bear the project's id.
  for (const auto& e : fs::recursive_directory_iterator(home_))
    if (e.path().filename() == "metadata.db" && e.path().parent_path().filename() == id_)
      store = e.path();
  ASSERT_FALSE(store.empty());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TRIGGER refuse_baseline BEFORE UPDATE OF last_export_at ON projects "
                   "BEGIN SELECT RAISE(ABORT, 'record is read-only'); END;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  // Loading the project after the export, in the same run, shows what was really recorded.
  const auto r = replies(run({kClock, cmd("export_llm_context", {{"projectId", id_}}),
                              cmd("load_project", {{"projectId", id_}})}));
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0]["ok"], true) << r[0].dump();
  EXPECT_TRUE(fs::exists(r[0]["value"]["primary_output_path"].get<std::string>()));
  EXPECT_FALSE(r[1]["value"].contains("last_export_at")) << r[1].dump();
}

// The project record carries the provenance switch; an export of a project that has it on writes
// the kit beside the document, and switching it off again stops that.
TEST_F(ExportEndToEnd, ProjectWithProvenanceOnExportsTheKit) {
  // Sends the switch as the only key under updates, leaving the project's selection as SetUp made
  // it.
  const auto set_provenance = [&](bool on) {
    return cmd("update_project",
               {{"projectId", id_}, {"updates", {{"export_with_provenance", on}}}});
  };
  const auto on =
      replies(run({kClock, set_provenance(true), cmd("load_project", {{"projectId", id_}}),
                   cmd("export_llm_context", {{"projectId", id_}})}));
  ASSERT_EQ(on.size(), 3u);
  // The switch is read twice: from the answer to the update and from a separate load of the
  // project.
  EXPECT_EQ(on[0]["value"]["export_with_provenance"], true) << on[0].dump();
  EXPECT_EQ(on[1]["value"]["export_with_provenance"], true);
  ASSERT_EQ(on[2]["ok"], true) << on[2].dump();
  const fs::path kit =
      fs::path(on[2]["value"]["export_dir"].get<std::string>()) / "project_provenance_kit.zip";
  const auto zip = utils::read_file(kit);
  ASSERT_TRUE(zip) << kit;
  // A ZIP archive starts with "PK" and stores entry names uncompressed, so a file inside it can be
  // looked for without unpacking.
  EXPECT_TRUE(zip->starts_with("PK"));
  EXPECT_THAT(*zip, HasSubstr("contribution-manifest.json"));

  // The earlier export already fills the folder, hence the Replace answer. The kit must be gone
  // afterwards, which shows that the old bundle is not merged into the new one.
  const auto off =
      replies(run({kClock, set_provenance(false), R"({"dialogs": [{"button": "Replace"}]})",
                   cmd("export_llm_context", {{"projectId", id_}})}));
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0]["value"]["export_with_provenance"], false);
  ASSERT_EQ(off[1]["ok"], true) << off[1].dump();
  EXPECT_FALSE(fs::exists(fs::path(off[1]["value"]["export_dir"].get<std::string>()) /
                          "project_provenance_kit.zip"));
}

TEST_F(ExportEndToEnd, BadInputIsAClearErrorAndTouchesNothingElse) {
  ASSERT_EQ(replies(run({kClock, cmd("vellumark_project", {{"projectId", id_}})})).at(0)["ok"],
            true);
  const fs::path library = home_ / "Documents" / "Vellumark Library";
  // Lists paths only, so it notices files that were added or removed but not changed contents.
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // A regular file where a folder is needed makes creating "blocker/out" fail. It is written
  // before the snapshot so that it appears in both listings.
  ASSERT_TRUE(utils::write_file(home_ / "blocker", "a file"));
  const auto before = listing();

  // An unknown project, a folder that cannot be created and a path of the wrong type. Sending them
  // in one run shows that a failed command does not stop those after it.
  const auto lines = run({kClock, cmd("export_llm_context", {{"projectId", "no-such-project"}}),
                          cmd("export_llm_context",
                              {{"projectId", id_}, {"savePath", (home_ / "blocker/out").string()}}),
                          cmd("export_llm_context", {{"projectId", id_}, {"savePath", 5}})});
  const auto r = replies(lines);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& reply : r)
    EXPECT_EQ(reply["ok"], false) << reply.dump();
  EXPECT_THAT(r[0]["error"].get<std::string>(), HasSubstr("no-such-project"));
  EXPECT_THAT(r[1]["error"].get<std::string>(),
              ::testing::StartsWith("Failed to create export directory: "));
  EXPECT_THAT(r[2]["error"].get<std::string>(), HasSubstr("savePath"));
  // No events at all means that none of the failing commands got as far as building or reporting
  // progress.
  EXPECT_TRUE(events(lines).empty());
  EXPECT_EQ(listing(), before);

  // A pack folder removed by hand is built again by the export; the shape alone cannot tell
  // anything without the pack.
  fs::remove_all(library);
  const auto rebuilt = run({kClock, cmd("export_llm_context", {{"projectId", id_}})});
  EXPECT_EQ(count(events(rebuilt), "vellumark-complete"), 1);
  ASSERT_EQ(replies(rebuilt).at(0)["ok"], true) << replies(rebuilt).at(0).dump();
}

} // namespace
} // namespace vellumark::export_
