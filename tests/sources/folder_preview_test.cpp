/*
 * Runs the folder preview and the scan of selected files on real temporary folders and checks the
 * counts, flags and error texts they give back. Most tests go through the command table with the
 * wrappers `preview` and `scan`; the budget test calls the preview function directly, because cap
 * and budget are arguments there. Every test builds its own tree in a TempDir.
 */
#include "sources/folder_preview.hpp"
#include "support/table_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellumark::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::call_error;
using testing::call_ok;

// Numbers are padded to five digits so that byte order is number order: f00099 is the hundredth
// name, which the test of the cut list relies on. With n at 0 nothing is written.
void write_many(const testing::TempDir& tmp, const std::string& folder, int n,
                const std::string& ext) {
  for (int i = 0; i < n; ++i) {
    tmp.write(fmt::format("{}/f{:05}.{}", folder, i, ext), "x");
  }
}

// A file of `size` bytes that takes no room on disk.
fs::path sparse_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path).put('x'); }
  // The temporary stream above is closed at its semicolon, so the file exists with its one byte
  // before it grows; resize_file fails on a path that does not exist.
  fs::resize_file(path, size);
  return path;
}

ordered_json preview(const fs::path& root, bool markdown) {
  return call_ok("count_directory_selection_preview",
                 {{"rootPath", root.string()}, {"convertMarkdownSources", markdown}});
}

// Counting stops one past the threshold of 500, since the 501st supported file already proves
// there are too many. With 700 files count and visits both end at 501; exactly 500 is not
// truncated.
TEST(FolderPreview, CountsStopAtTheSupportedCap) {
  struct Case {
    int supported;
    std::uint64_t count;
    bool truncated;
    std::uint64_t visited;
  };
  for (const auto& c : std::vector<Case>{{0, 0, false, 0},
                                         {500, 500, false, 500},
                                         {501, 501, true, 501},
                                         {700, 501, true, 501}}) {
    SCOPED_TRACE(c.supported);
    testing::TempDir tmp;
    fs::create_directories(tmp.path());
    write_many(tmp, "docs", c.supported, "txt");
    const auto reply = preview(tmp.path(), false);
    EXPECT_EQ(reply.dump(), ordered_json({{"supported_count", c.count},
                                          {"supported_truncated", c.truncated},
                                          {"entries_visited", c.visited},
                                          {"visit_budget_truncated", false},
                                          {"warn_threshold", 500}})
                                .dump());
  }
}

TEST(FolderPreview, VisitBudgetAndItsOrderAgainstTheCap) {
  testing::TempDir tmp;
  write_many(tmp, "bin", 30, "png");
  struct Case {
    std::uint64_t cap, budget;
    DirectorySelectionPreview expected;
  };
  // The thirty images are unsupported, so only the budget can stop the walk early. A budget of 10
  // stops at the tenth file, and 0 still shows one visit, because an entry is counted before the
  // budget is tested. With 31 the files run out at 30; the folder `bin` is not counted.
  const std::vector<Case> cases = {
      {500, 10, {0, false, 10, true, 500}},
      {500, 0, {0, false, 1, true, 500}},
      {500, 31, {0, false, 30, false, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    auto r = run_directory_selection_preview(tmp.path(), false, c.cap, c.budget);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
  // A file that both passes the cap and uses up the budget sets only the cap's flag.
  testing::TempDir three;
  write_many(three, "t", 3, "txt");
  // The third file brings the count to 3, one past the cap of 2, and the visits to 3, the whole
  // budget. The last expected field repeats the cap passed in.
  auto r = run_directory_selection_preview(three.path(), false, 2, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DirectorySelectionPreview{3, true, 3, false, 2}));
}

TEST(FolderPreview, IgnoreRuleLooksOnlyBelowTheRoot) {
  testing::TempDir tmp;
  // The root itself lies below a dot folder and a folder named tmp; testing its own path against
  // the ignore rule could hide everything in it.
  const fs::path root = tmp / ".config" / "tmp" / "notes";
  tmp.write(".config/tmp/notes/a.txt", "a");
  tmp.write(".config/tmp/notes/b.md", "b");
  tmp.write(".config/tmp/notes/node_modules/c.txt", "c");
  tmp.write(".config/tmp/notes/sub/Cache/d.txt", "d");
  tmp.write(".config/tmp/notes/sub/.hidden.txt", "e");
  tmp.write(".config/tmp/notes/sub/e.json", "e");
  tmp.write(".config/tmp/notes/photo.PNG", "p");
  tmp.write("elsewhere/far.txt", "f");
  // Both links lead to a supported file outside the root. Following either one would raise the
  // supported count above 2 and the visits above 4.
  fs::create_directory_symlink(tmp / "elsewhere", root / "link");
  fs::create_symlink(tmp / "elsewhere" / "far.txt", root / "far.txt");

  const auto plain = preview(root, false);
  // These are a.txt and e.json; b.md waits for the Markdown switch, and photo.PNG is visited but
  // not supported.
  EXPECT_EQ(plain["supported_count"], 2) << plain.dump();
  EXPECT_EQ(plain["entries_visited"], 4) << "a.txt, b.md, e.json, photo.PNG";
  EXPECT_EQ(preview(root, true)["supported_count"], 3);
  // Through a link the root is entered all the same.
  fs::create_directory_symlink(root, tmp / "root-link");
  EXPECT_EQ(preview(tmp / "root-link", false), plain);
}

TEST(FolderPreview, BadRoots) {
  testing::TempDir tmp;
  const auto file = tmp.write("a.txt", "a");
  // The link exists but its target does not. The expected error is that of a missing path, so the
  // existence test has to follow links.
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    fs::path root;
    std::string error;
  };
  for (const auto& c :
       std::vector<Case>{{tmp / "missing", "Path does not exist: " + (tmp / "missing").string()},
                         {tmp / "dangling", "Path does not exist: " + (tmp / "dangling").string()},
                         {file, "Path is not a directory: " + file.string()}}) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(call_error("count_directory_selection_preview",
                         {{"rootPath", c.root.string()}, {"convertMarkdownSources", false}}),
              c.error);
  }
  EXPECT_EQ(call_error("count_directory_selection_preview", {{"rootPath", tmp.path().string()}}),
            "invalid args `convertMarkdownSources` for command "
            "`count_directory_selection_preview`: command count_directory_selection_preview "
            "missing required key convertMarkdownSources");
}

ordered_json scan(const std::vector<std::string>& paths) {
  return call_ok("scan_selected_files", {{"selectedPaths", paths}});
}

TEST(SelectedFileScan, CountsFilesFoldersAndUnsupportedRecords) {
  testing::TempDir tmp;
  // Expected paths are compared as text, and records of files found in folders carry canonical
  // paths, so the base must be canonical too.
  const fs::path dir = fs::canonical(tmp.path());
  const auto direct_pdf = sparse_file(dir / "big" / "direct.pdf", 300ull * 1024 * 1024);
  sparse_file(dir / "folder" / "huge.pdf", 300ull * 1024 * 1024);
  // 209715200 is 200 * 1024 * 1024, exactly the limit, and is still accepted; the two files of 300
  // * 1024 * 1024 bytes lie above it.
  sparse_file(dir / "folder" / "edge.pdf", 209715200);
  tmp.write("folder/a.txt", "a");
  tmp.write("folder/notes.md", "m");
  tmp.write("folder/Makefile", "m");
  tmp.write("folder/build/skip.png", "s");
  tmp.write("photo.PNG", "p");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");

  const auto reply = scan({direct_pdf.string(), (dir / "folder-link").string(),
                           (dir / "photo.PNG").string(), "email-thread://google/a/t",
                           (dir / "missing.txt").string(), "cloud://google/acc/item"});
  // These are direct.pdf and photo.PNG: a selected file counts here whether or not it is
  // supported. The missing path and the two remote addresses count neither as files nor as
  // folders.
  EXPECT_EQ(reply["file_count"], 2);
  EXPECT_EQ(reply["folder_count"], 1);
  // direct.pdf (directly selected, no size limit), edge.pdf (exactly the limit), a.txt and
  // notes.md, which a build converts.
  EXPECT_EQ(reply["supported_count"], 4);
  EXPECT_EQ(reply["total_unsupported_count"], 3);
  // Files found in a folder are recorded under their canonical path, in byte order.
  const ordered_json expected =
      ordered_json::array({{{"file_name", "Makefile"},
                            {"file_path", (dir / "folder" / "Makefile").string()},
                            {"file_type", "unknown"},
                            {"reason", "Unsupported file type"}},
                           {{"file_name", "huge.pdf"},
                            {"file_path", (dir / "folder" / "huge.pdf").string()},
                            {"file_type", "pdf"},
                            {"reason", "File exceeds 200MB limit"}},
                           {{"file_name", "photo.PNG"},
                            {"file_path", (dir / "photo.PNG").string()},
                            {"file_type", "PNG"},
                            {"reason", "Unsupported file type"}}});
  EXPECT_EQ(reply["unsupported_files"].dump(), expected.dump());
}

TEST(SelectedFileScan, PathsCompareComponentByComponent) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  tmp.write("a/b.txt", "b");
  const std::string p = (dir / "a" / "b.txt").string();
  const std::string dotdot = (dir / "a" / ".." / "a" / "b.txt").string();
  const std::string twice = dir.string() + "/a//b.txt";
  const std::string dot = dir.string() + "/a/./b.txt";
  // Doubled separators and `.` vanish when a path is split into components, but `..` stays a
  // component. So p and dotdot are two files to the scan, while p, twice and dot are one.
  EXPECT_EQ(scan({p, dotdot})["supported_count"], 2);
  EXPECT_EQ(scan({p, twice, dot})["supported_count"], 1);
  // A file selected directly and found again in a selected folder counts once.
  const auto both = scan({p, (dir / "a").string()});
  EXPECT_EQ(both["supported_count"], 1);
  EXPECT_EQ(both["file_count"], 1);
  EXPECT_EQ(both["folder_count"], 1);
}

TEST(SelectedFileScan, UnsupportedListIsCutAtOneHundred) {
  testing::TempDir tmp;
  write_many(tmp, "imgs", 150, "png");
  const auto reply = scan({(tmp / "imgs").string()});
  EXPECT_EQ(reply["total_unsupported_count"], 150);
  // The size is asserted, not just expected, because the lines below index up to 99. The total
  // above still counts all 150.
  ASSERT_EQ(reply["unsupported_files"].size(), 100u);
  EXPECT_EQ(reply["unsupported_files"][0]["file_name"], "f00000.png");
  EXPECT_EQ(reply["unsupported_files"][99]["file_name"], "f00099.png");
  EXPECT_EQ(scan({})["supported_count"], 0);
}

} // namespace
} // namespace vellumark::sources
