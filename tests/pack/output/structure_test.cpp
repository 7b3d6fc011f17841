/*
 * Checks the Markdown section that draws selected folders as trees, against real files in a
 * temporary folder. generate_file_tree turns a whole selection into base folders, each with its
 * heading and tree, while generate_directory_tree appends the lines below one folder to a vector.
 * Expected texts are compared whole, so order, marks, connectors and blank lines all count.
 */
#include "pack/output/structure.hpp"

#include "support/temp_dir.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Ends with the opening code fence, so each expected text has to close the fence itself.
const std::string kHead = "# File Structure\n\nThe following tree shows the full directory "
                          "structure of base folders containing selected files:\n\n```\n";

TEST(FileTree, EmptyAndUriOnlySelections) {
  EXPECT_EQ(generate_file_tree({}, {}), kHead + "(No paths selected)\n```\n");
  // A selection that holds only URIs and missing paths gets a different message from an empty one.
  EXPECT_EQ(generate_file_tree({"email-thread://google/a/t", "web://w", "/no/such/path"}, {}),
            kHead + "(No valid paths found)\n```\n");
}

TEST(FileTree, SelectedFolderDrawsWhatTheScanTakesIn) {
  TempDir dir;
  // Resolved first, so that a temporary directory reached through a link does not give the same
  // folder two spellings.
  const fs::path root = fs::canonical(dir.path());
  dir.write("docs/a.txt", "x");
  dir.write("docs/b.txt", "x");
  dir.write("docs/B.txt", "x");
  dir.write("docs/img/p.png", "x");
  dir.write("docs/.env", "x");
  dir.write("docs/.git/config", "x");
  dir.write("docs/node_modules/m.js", "x");
  // A folder and a file named alike: the folder first.
  dir.write("docs/same/inner.txt", "x");
  dir.write("docs/same.txt", "x");
  const auto tree = generate_file_tree({(root / "docs").string()}, {root});
  // Folders come before files, and names sort by byte value, which puts "B.txt" ahead of "a.txt".
  // The dot entries and node_modules are absent. Nothing is marked, because the only selected path
  // is the base itself.
  EXPECT_EQ(tree, kHead + "docs\n"
                          "├── img/\n"
                          "│   └── p.png\n"
                          "├── same/\n"
                          "│   └── inner.txt\n"
                          "├── B.txt\n"
                          "├── a.txt\n"
                          "├── b.txt\n"
                          "└── same.txt\n"
                          "\n```\n");
}

// Files next to a selected file, at any depth, are the user's and were left out: the pack does
// not name them.
TEST(FileTree, UnselectedSiblingsAreNotDrawn) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  dir.write("p/a.txt", "x");
  dir.write("p/b-private.txt", "x");
  dir.write("p/sub/c-private.txt", "x");
  dir.write("p/x/y/z.txt", "x");
  dir.write("p/x/other-private.txt", "x");
  dir.write("p/x/y/w-private.txt", "x");
  dir.write("p/x/y/deeper/d-private.txt", "x");
  const auto tree = generate_file_tree(
      {(root / "p" / "x" / "y" / "z.txt").string(), (root / "p" / "a.txt").string()}, {root});
  // The folder p is the base although only files were selected: it holds a.txt directly, and the
  // folder of z.txt lies inside it. The folders x and y carry the mark because they lead to a
  // selected file.
  EXPECT_EQ(tree, kHead + "p\n"
                          "├── x/ [SELECTED]\n"
                          "│   └── y/ [SELECTED]\n"
                          "│       └── z.txt [SELECTED]\n"
                          "└── a.txt [SELECTED]\n"
                          "\n```\n");
}

TEST(FileTree, FolderAndNestedFileShareOneBase) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  dir.write("p/x/y/z.txt", "x");
  dir.write("p/x/other.txt", "x");
  dir.write("p/w.txt", "x");
  dir.write("q/a/1.txt", "x");
  dir.write("q/b/2.txt", "x");
  const auto tree =
      generate_file_tree({(root / "p" / "x" / "y" / "z.txt").string(), (root / "p").string(),
                          (root / "q" / "b").string(), (root / "q" / "a").string()},
                         {root});
  // Since p is selected as a whole, other.txt and w.txt are drawn too, but without a mark, as they
  // were not picked themselves. The folders q/a and q/b stay two bases because q was not selected,
  // and they come out sorted although q/b was given first.
  EXPECT_EQ(tree, kHead + "p\n"
                          "├── x/ [SELECTED]\n"
                          "│   ├── y/ [SELECTED]\n"
                          "│   │   └── z.txt [SELECTED]\n"
                          "│   └── other.txt\n"
                          "└── w.txt\n"
                          "\n"
                          "q/a\n"
                          "└── 1.txt\n"
                          "\n"
                          "q/b\n"
                          "└── 2.txt\n"
                          "\n```\n");
}

// Ticking a folder in the window selects it with each of its files: one base all the same,
// whichever comes first.
TEST(FileTree, AFolderTickedWithItsFilesIsOneBase) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* name : {"p/x/1.txt", "p/x/2.txt", "p/x/3.txt", "p/w.txt"}) {
    dir.write(name, "x");
  }
  const auto at = [&](const char* name) { return (root / name).string(); };
  // Two files come before their folder here, so p/x must not remain a base of its own once p turns
  // up. The second call puts p first and has to give the same text.
  const auto tree =
      generate_file_tree({at("p/x/1.txt"), at("p/x/2.txt"), at("p"), at("p/x/3.txt")}, {root});
  EXPECT_EQ(tree, kHead + "p\n"
                          "├── x/ [SELECTED]\n"
                          "│   ├── 1.txt [SELECTED]\n"
                          "│   ├── 2.txt [SELECTED]\n"
                          "│   └── 3.txt [SELECTED]\n"
                          "└── w.txt\n"
                          "\n```\n");
  EXPECT_EQ(
      generate_file_tree({at("p"), at("p/x/1.txt"), at("p/x/2.txt"), at("p/x/3.txt")}, {root}),
      tree);
}

TEST(FileTree, LinkBackToAnAncestorIsNotEnteredAgain) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  dir.write("p/sub/a.txt", "x");
  // Following this link would lead from p/sub/loop back to p/sub and so on without end. It is
  // still listed, as a folder, but nothing is drawn below it.
  fs::create_directory_symlink(root / "p", root / "p" / "sub" / "loop");
  std::vector<std::string> lines;
  generate_directory_tree(root / "p", {root / "p"}, lines, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"└── sub/", "    ├── loop/", "    └── a.txt"}));
}

// A file 1,000 folders down is drawn at the bottom of its chain of folders, each level once.
TEST(FileTree, ADeepTreeIsDrawnToItsBottom) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::path deep = root / "top";
  fs::create_directory(deep);
  // Each step lengthens the path and creates that one folder, so the parent exists every time.
  for (int level = 0; level < 1000; ++level)
    fs::create_directory(deep /= "d");
  ASSERT_TRUE(utils::write_file(deep / "deep.txt", "x"));
  std::vector<std::string> lines;
  generate_directory_tree(root / "top", {root / "top"}, lines, "");
  // One line for each of the 1,000 folders and one for the file; "top" itself is not drawn.
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines.front(), "└── d/");
  // Each folder is the last entry of its parent, so it adds four spaces rather than a vertical bar
  // to the indent of what lies below it.
  EXPECT_EQ(lines.back(), std::string(4 * 1000, ' ') + "└── deep.txt");
}

TEST(FileTree, SelectionMarksDoNotDependOnHowTheFolderIsSpelled) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  dir.write("p/x/y.txt", "x");
  // The folder "xy" begins with the same characters as the selected "x". Comparing paths as plain
  // text would draw it as well.
  dir.write("p/xy/y.txt", "x");
  const std::set<fs::path> selected = {root / "p" / "x" / "y.txt"};
  const std::vector<std::string> expected = {"└── x/ [SELECTED]", "    └── y.txt [SELECTED]"};
  // The same folder written plainly, with a doubled slash and with a trailing slash.
  for (const fs::path& folder : {root / "p", fs::path(root.string() + "//p"), root / "p" / ""}) {
    std::vector<std::string> lines;
    generate_directory_tree(folder, selected, lines, "");
    EXPECT_EQ(lines, expected) << folder;
  }
}

TEST(FileTree, NonUtf8NamesShowAsQuestionMarks) {
  TempDir dir;
  dir.write("p/\xFF.txt", "x");
  std::vector<std::string> lines;
  // The last argument is a prefix that goes in front of the connector, here two spaces.
  generate_directory_tree(dir / "p", {dir / "p"}, lines, "  ");
  EXPECT_EQ(lines, std::vector<std::string>{"  └── ?"});
}

} // namespace
} // namespace vellumark::pack
