/*
 * Runs two named calls, check_for_new_files_in_directories and diagnose_context_selection, against
 * projects whose stored selection each test sets up itself. A test writes real files under the
 * fixture's home, creates a project, overwrites its stored record, and then compares the call's
 * result or error text with fixed expectations. The files and the record have to be in place
 * before the call, since both calls are given nothing but the project id. The first call answers
 * true or false; the second returns a report of counts, duplicates and a note.
 */
#include "store/file_metadata.hpp"
#include "store/metadata.hpp"
#include "support/home_fixture.hpp"
#include "support/table_call.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vellumark::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::call_error;
using testing::call_ok;

class SelectionChecks : public testing::HomeTest {
protected:
  // A project saved with the record `edit` makes of a fresh one.
  std::string project(const std::function<void(store::ProjectMetadata&)>& edit) {
    // The project is created through the public call, so its id and initial record are real; edit
    // then changes just the fields a test cares about before the record is written back.
    const std::string id = call_ok("create_project", json::object())["project_id"];
    auto m = store::read_project_metadata(id);
    EXPECT_TRUE(m) << m.error();
    edit(*m);
    auto w = store::write_project_metadata(id, *m);
    EXPECT_TRUE(w) << w.error();
    // The converted files' checksums live in the per-file records.
    std::vector<store::FileMetadataEntry> files;
    // Copies each entry of checksums into a per-file record, so a test sets the map once and both
    // stores agree. If edit clears the map, no per-file record is written either.
    for (const auto& [path, sum] : m->checksums) {
      store::FileMetadata f;
      f.checksum = sum;
      files.emplace_back(path, f);
    }
    auto f = store::batch_update_file_metadata(id, files);
    EXPECT_TRUE(f) << f.error();
    return id;
  }
  // Canonicalizes the home and then appends the folder name, so this works before material exists.
  // Temporary folders can sit behind a symlink, and an unresolved prefix would not match canonical
  // checksum keys.
  fs::path material() const { return fs::canonical(home_.path()) / "material"; }
  // Creates missing parent folders, replaces any existing content, and returns the full path in
  // the spelling used for selected paths and checksum keys.
  std::string write(const std::string& rel, std::string_view content = "x") const {
    fs::create_directories((material() / rel).parent_path());
    std::ofstream(material() / rel) << content;
    return (material() / rel).string();
  }
};

TEST_F(SelectionChecks, NewFilesInFullySelectedFolders) {
  fs::create_directories(home_.path() / "material");
  const std::string folder = material().string();
  const std::string known = write("known.txt");
  write("sub/also-known.pdf");
  // Baseline for the cases: a built project with one folder both selected and synced, two known
  // files, one excluded subfolder and Markdown conversion off. From here a case changes one
  // condition, so its result can be pinned on that condition.
  const auto built = [&](store::ProjectMetadata& m) {
    m.selected_paths = {folder};
    m.last_synced_paths = {folder};
    m.last_processed_at = "2024-01-01T00:00:00+00:00";
    m.checksums = {{known, "c1"}, {(material() / "sub" / "also-known.pdf").string(), "c2"}};
    m.excluded_paths = {folder + "/private/"};
    m.convert_markdown_sources = false;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void(store::ProjectMetadata&)> edit;
    bool expected;
  };
  const auto none = [](store::ProjectMetadata&) {};
  // Resizing gives the file its 250 MB length without writing that much data from the test.
  const auto big = [&] {
    const auto p = write("huge.pdf");
    fs::resize_file(p, 250ull * 1024 * 1024);
  };
  // Only two cases expect true: a new text file in a subfolder, and a new Markdown file once
  // conversion is on. The others either add a file that must not count, or add a countable new.txt
  // and break a precondition such as a past build, converted files or a synced folder.
  const std::vector<Case> cases = {
      {"nothing new", [] {}, none, false},
      {"new text file", [&] { write("sub/new.txt"); }, none, true},
      {"new 250 MB pdf", big, none, false},
      {"new markdown, Markdown off", [&] { write("n.md"); }, none, false},
      {"new markdown, Markdown on", [&] { write("n.md"); },
       [](store::ProjectMetadata& m) { m.convert_markdown_sources = true; }, true},
      {"new unsupported file", [&] { write("photo.png"); }, none, false},
      {"in tmp", [&] { write("tmp/new.txt"); }, none, false},
      {"in a hidden folder", [&] { write(".hidden/new.txt"); }, none, false},
      {"under an excluded path", [&] { write("private/new.txt"); }, none, false},
      {"folder selected after the build", [&] { write("new.txt"); },
       [](store::ProjectMetadata& m) { m.last_synced_paths = {"/elsewhere"}; }, false},
      {"folder excluded itself", [&] { write("new.txt"); },
       [&](store::ProjectMetadata& m) { m.excluded_paths = {folder}; }, false},
      {"never built", [&] { write("new.txt"); },
       [](store::ProjectMetadata& m) { m.last_processed_at.reset(); }, false},
      {"nothing converted", [&] { write("new.txt"); },
       [](store::ProjectMetadata& m) { m.checksums.clear(); }, false},
      {"nothing synced", [&] { write("new.txt"); },
       [](store::ProjectMetadata& m) { m.last_synced_paths.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder. Otherwise sub/new.txt from the second case would
    // still be there and turn later false results into true.
    fs::remove_all(material());
    fs::create_directories(material());
    write("known.txt");
    write("sub/also-known.pdf");
    c.change();
    // edit runs after built so that it overrides the baseline; in the reverse order built would
    // restore the fields a case had changed.
    const auto id = project([&](store::ProjectMetadata& m) {
      built(m);
      c.edit(m);
    });
    EXPECT_EQ(call_ok("check_for_new_files_in_directories", {{"projectId", id}}), c.expected);
  }
}

TEST_F(SelectionChecks, NewFilesSeenThroughALinkedFolderUseCanonicalKeys) {
  const std::string known = write("known.txt");
  fs::create_directory_symlink(material(), home_.path() / "link");
  const std::string link = (home_.path() / "link").string();
  // The folder is selected and synced by its link path, while the checksum key is the canonical
  // path of known.txt.
  const auto id = project([&](store::ProjectMetadata& m) {
    m.selected_paths = {link};
    m.last_synced_paths = {link};
    m.last_processed_at = "2024-01-01T00:00:00+00:00";
    m.checksums = {{known, "c1"}};
  });
  // False shows that the file reached through the link was matched to its canonical key; compared
  // by link path, known.txt would look new.
  EXPECT_EQ(call_ok("check_for_new_files_in_directories", {{"projectId", id}}), false);
  // The second half shows that the link is really followed: a scan that found nothing would also
  // have passed the check above.
  write("more.txt");
  EXPECT_EQ(call_ok("check_for_new_files_in_directories", {{"projectId", id}}), true);
}

// A well-formed id with no project fails in both calls, whereas an id containing a path separator
// is refused for its form, with its own message.
TEST_F(SelectionChecks, UnknownProjects) {
  EXPECT_FALSE(call_error("check_for_new_files_in_directories", {{"projectId", "nope"}}).empty());
  EXPECT_TRUE(call_error("diagnose_context_selection", {{"projectId", "nope"}})
                  .starts_with("Failed to load project metadata: "));
  EXPECT_EQ(call_error("check_for_new_files_in_directories", {{"projectId", "../x"}}),
            "Invalid project id \"../x\": expected a single folder name");
}

TEST_F(SelectionChecks, DiagnosticsCountKindsRootsAndTotals) {
  const std::string a = write("a.txt");
  const std::string b = write("b.pdf");
  const std::string c = write("c.csv");
  const auto id = project([&](store::ProjectMetadata& m) {
    m.project_root_path = material().string() + "/";
    // Of the 19 entries 15 fall into a counted kind: 4 local, 1 mail, 3 threads, 4 cloud files and
    // 1 each of web, calibre and epub. The cloud root, the empty string, the relative path and the
    // file URL add to the overall total only.
    m.selected_paths = {a,
                        b,
                        c,
                        "/Users/ann/Workshop/a.txt",
                        "email-thread://google/acc/t1",
                        "gmail-thread://acc/t2",
                        "email-thread://microsoft/",
                        "gmail://acc/m1",
                        "cloud://google/acc/f1",
                        "cloud://google/acc/f2",
                        "cloud://microsoft/acc/onenote/0-abc%21",
                        "gdrive://acc/f3",
                        "cloud://google/acc/root",
                        "web://s1",
                        "calibre://fp/1",
                        "epub://fp/2",
                        "",
                        "relative/x.txt",
                        "file:///no/such/x"};
  });
  const auto d = call_ok("diagnose_context_selection", {{"projectId", id}});
  // The UI total is 9: 3 supported files, 2 threads, 1 mail and 1 each of web, calibre and epub.
  // The engine total adds the 4 cloud files and gives 13. The Workshop path is the one outside the
  // root, which the note reports.
  const ordered_json expected = {
      {"project_id", id},
      {"project_root_path", material().string() + "/"},
      {"selected_paths_total", 19},
      {"count_local_paths", 4},
      {"count_gmail", 1},
      {"count_gmail_thread", 3},
      {"count_cloud_file_paths", 4},
      {"count_web", 1},
      {"count_calibre", 1},
      {"count_epub", 1},
      {"local_under_project_root", 3},
      {"local_outside_project_root", 1},
      // a.txt, b.pdf, c.csv; the bare microsoft prefix makes no thread in the scan.
      {"supported_files", 3},
      {"ui_supported_total", 3 + 2 + 1 + 1 + 1 + 1},
      {"engine_total", 9 + 4},
      {"cloud_file_items", 4},
      {"duplicate_local_after_normalize", 0},
      {"duplicate_local_groups_normalized", 0},
      {"duplicate_local_after_canonical", 0},
      {"duplicate_local_groups_canonical", 0},
      {"sample_duplicate_normalized_keys", json::array()},
      {"sample_duplicate_canonical_keys", json::array()},
      {"note_non_visible_local_paths",
       "1 local selected path(s) are outside project_root_path; they still contribute to totals "
       "if they exist on disk. URIs (email/knowledge/cloud files) contribute without appearing "
       "under the Files column root."}};
  // Comparing the dumped text makes key order count as well as values.
  EXPECT_EQ(d.dump(2), expected.dump(2));
}

TEST_F(SelectionChecks, DiagnosticsGroupDuplicatesAndCompareWithTheRoot) {
  // Holds the full path of x.txt, which has to exist on disk for the last case, where two
  // spellings of it resolve to one file.
  const std::string dir = write("Docs/x.txt");
  const std::string docs = (material() / "Docs").string();
  struct Case {
    std::optional<std::string> root;
    std::vector<std::string> selected;
    // The dup fields count surplus entries and the groups fields count keys that occur more than
    // once, so three spellings of one path would give 2 and 1.
    std::uint64_t under, outside, dup_norm, groups_norm, dup_canon, groups_canon;
    std::vector<std::string> norm_samples;
  };
  // Normalizing ignores letter case and a trailing slash but keeps "/./"; canonical keys resolve
  // that too. In the last case the folder pair matches both ways and the x.txt pair only
  // canonically, giving 1 and 2. The second case shows that Work does not cover Workshop, and the
  // third that a root of "/" covers nothing.
  const std::vector<Case> cases = {
      {std::nullopt,
       {"/Users/ann/A.txt", "/users/ann/a.txt"},
       0,
       2,
       1,
       1,
       0,
       0,
       {"/users/ann/a.txt (2 paths)"}},
      {"/Users/ann/Work",
       {"/Users/ann/Work", "/Users/ann/Work/a.txt", "/Users/ann/Workshop/a.txt"},
       2,
       1,
       0,
       0,
       0,
       0,
       {}},
      {"/", {"/Users/ann/a.txt"}, 0, 1, 0, 0, 0, 0, {}},
      {docs,
       {docs, docs + "/", docs + "/./x.txt", dir},
       4,
       0,
       1,
       1,
       2,
       2,
       {utils::ascii_lower(docs) + " (2 paths)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected.front());
    const auto id = project([&](store::ProjectMetadata& m) {
      m.project_root_path = c.root;
      m.selected_paths = c.selected;
    });
    const auto d = call_ok("diagnose_context_selection", {{"projectId", id}});
    EXPECT_EQ(d["local_under_project_root"], c.under);
    EXPECT_EQ(d["local_outside_project_root"], c.outside);
    EXPECT_EQ(d["duplicate_local_after_normalize"], c.dup_norm);
    EXPECT_EQ(d["duplicate_local_groups_normalized"], c.groups_norm);
    EXPECT_EQ(d["duplicate_local_after_canonical"], c.dup_canon);
    EXPECT_EQ(d["duplicate_local_groups_canonical"], c.groups_canon);
    EXPECT_EQ(d["sample_duplicate_normalized_keys"], c.norm_samples);
    // Canonical samples are checked by number alone, one for each duplicate group.
    EXPECT_EQ(d["sample_duplicate_canonical_keys"].size(), c.groups_canon);
  }
}

} // namespace
} // namespace vellumark::sources
