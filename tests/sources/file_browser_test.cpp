/*
 * Runs the folder browser's commands through the command table on real temporary folders: flat
 * listings, recursive trees, path checks and the lookups of parent and home folders. Listings and
 * trees follow different rules for hidden names, sorting and links, so the same prepared folder is
 * put through both. Expected paths are mostly built from the canonical temporary path, because the
 * commands report resolved paths. Tests that change the working folder or the descriptor limit
 * restore it right after the call, before they check the result.
 */
#include "support/table_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::call_error;
using testing::call_ok;

// Keeps the order of the list, so one comparison with an expected vector checks both the selection
// and the sorting.
std::vector<std::string> names_of(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    out.push_back(e["name"].get<std::string>());
  }
  return out;
}

// The result points into the list that was passed in, so callers keep the command's answer in a
// variable for as long as they use it. A name that is not found gives nullptr.
const ordered_json* find_named(const ordered_json& list, const std::string& name) {
  for (const auto& e : list) {
    if (e["name"] == name) {
      return &e;
    }
  }
  return nullptr;
}

// Null children and a missing name both give nullptr. The node must have a children key, because
// operator[] on a const JSON object cannot add one.
const ordered_json* child_named(const ordered_json& node, const std::string& name) {
  return node["children"].is_null() ? nullptr : find_named(node["children"], name);
}

// Root may read a folder whatever its permission bits say, so a test that locks a folder proves
// nothing under that user.
bool running_as_root() {
  return ::geteuid() == 0;
}

// One folder holding every kind of path the browser meets: system names, hidden names, links to
// a folder and a file, a link whose target is missing, a link that loops on itself, and a pipe.
class BrowserFolder : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / ".git");
    fs::create_directories(dir / "node_modules" / "x");
    fs::create_directories(dir / "docs");
    tmp.write("docs/inner.txt", "i");
    tmp.write(".env", "SECRET=1");
    tmp.write("Thumbs.db", "t");
    tmp.write("notes.md", "hello");
    fs::create_directory_symlink(dir / "docs", dir / "docs-link");
    fs::create_symlink(dir / "notes.md", dir / "notes-link.md");
    // Creating a link does not check its target, so gone.txt need not exist. The next link names
    // itself as its target and can never be resolved.
    fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");
    fs::create_symlink(dir / "loop", dir / "loop");
    // A fatal failure in SetUp keeps the test body from running, so no test works on a folder
    // without its pipe.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  }

  testing::TempDir tmp;
  // Must stay below tmp: members are initialised in the order of their declaration, and this one
  // reads tmp. The canonical form matters where the temporary folder is itself reached through a
  // link.
  fs::path dir = fs::canonical(tmp.path());
};

TEST_F(BrowserFolder, ListingLeavesOutSystemNamesHiddenNamesAndLinksThatCannotBeExamined) {
  struct Case {
    // With nullopt the argument is left out of the call, which shows that hidden names are left
    // out by default.
    std::optional<bool> show_hidden;
    std::vector<std::string> names;
  };
  // Showing hidden names adds .env and nothing more. The names .git, node_modules and Thumbs.db
  // stay out in each case, and so do the dangling link and the loop.
  const std::vector<Case> cases = {
      {std::nullopt, {"docs", "docs-link", "notes-link.md", "notes.md", "pipe"}},
      {false, {"docs", "docs-link", "notes-link.md", "notes.md", "pipe"}},
      {true, {"docs", "docs-link", ".env", "notes-link.md", "notes.md", "pipe"}},
  };
  for (const auto& c : cases) {
    json args = {{"dirPath", dir.string()}};
    if (c.show_hidden) {
      args["showHidden"] = *c.show_hidden;
    }
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(names_of(call_ok("list_directory_contents", args)), c.names);
  }
}

TEST_F(BrowserFolder, EntriesTakeTheirKindFromWhatTheyLeadTo) {
  const auto list = call_ok("list_directory_contents", {{"dirPath", dir.string()}});
  const auto* link = find_named(list, "docs-link");
  ASSERT_NE(link, nullptr);
  // The entry keeps the link's own path, while its kind is that of the folder behind it.
  EXPECT_EQ((*link)["path"], (dir / "docs-link").string());
  EXPECT_EQ((*link)["is_dir"], true);
  EXPECT_EQ((*link)["is_file"], false);
  EXPECT_TRUE((*link)["size"].is_null());
  EXPECT_TRUE((*link)["extension"].is_null());

  const auto* file_link = find_named(list, "notes-link.md");
  ASSERT_NE(file_link, nullptr);
  EXPECT_EQ((*file_link)["is_file"], true);
  // This is the length of hello in notes.md, so the size is that of the target and not of the
  // link.
  EXPECT_EQ((*file_link)["size"], 5);
  EXPECT_EQ((*file_link)["extension"], "md");

  // A pipe is listed although it is neither a file nor a folder, and it has no size.
  const auto* pipe = find_named(list, "pipe");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ((*pipe)["is_file"], false);
  EXPECT_EQ((*pipe)["is_dir"], false);
  EXPECT_TRUE((*pipe)["size"].is_null());

  // A folder reached through a link lists under the link's target.
  const auto inner =
      call_ok("list_directory_contents", {{"dirPath", (dir / "docs-link").string()}});
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0]["path"], (dir / "docs" / "inner.txt").string());
}

TEST(FileBrowser, ListingFieldsAndOrder) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  for (const char* f : {"zeta", "_b", "__a", "~c", "Alpha", "B.txt", "a.txt", "report.PDF",
                        "notes.", "__init__.py"}) {
    tmp.write(f, "12345");
  }
  tmp.write(".bashrc", "x");
  for (const char* d : {"Zeta", "_build", "photos.2024"}) {
    fs::create_directory(dir / d);
  }
  const auto list =
      call_ok("list_directory_contents", {{"dirPath", dir.string()}, {"showHidden", true}});
  // Folders come before files. Within each group names starting with an underscore lead, then a
  // tilde, then a dot, then the rest. Inside a rank bytes decide, so B.txt precedes a.txt. Plain
  // byte order would have put .bashrc ahead of the underscore names and ~c at the end.
  const std::vector<std::string> expected = {
      "_build",  "Zeta",  "photos.2024", "__a",   "__init__.py", "_b",         "~c",
      ".bashrc", "Alpha", "B.txt",       "a.txt", "notes.",      "report.PDF", "zeta"};
  EXPECT_EQ(names_of(list), expected);

  struct Ext {
    std::string name;
    ordered_json extension;
  };
  // The extension keeps its case. A folder has none even with a dot in its name, and the leading
  // dot of .bashrc does not start one.
  for (const auto& c : std::vector<Ext>{{"report.PDF", "PDF"},
                                        {"photos.2024", nullptr},
                                        {".bashrc", nullptr},
                                        {"notes.", ""},
                                        {"zeta", nullptr},
                                        {"__init__.py", "py"}}) {
    SCOPED_TRACE(c.name);
    const auto* e = find_named(list, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((*e)["extension"], c.extension);
  }
  const auto* report = find_named(list, "report.PDF");
  ASSERT_NE(report, nullptr);
  // The JSON type keeps the order of insertion, so the start of the dumped text shows that path is
  // the first key.
  EXPECT_EQ(report->dump().substr(0, 9), "{\"path\":\"") << "keys in record order";
  EXPECT_EQ((*report)["size"], 5);
  const std::string modified = (*report)["modified"].get<std::string>();
  // The shape is that of 2025-01-31 08:15:00: the date fills positions 0 to 9, a space stands at
  // 10, and the time brings the length to 19. The value depends on the run, so only the shape is
  // checked.
  EXPECT_EQ(modified.size(), 19u) << modified;
  EXPECT_EQ(modified[10], ' ') << modified;
  EXPECT_TRUE((*find_named(list, "Zeta"))["size"].is_null());
}

TEST(FileBrowser, ListingAndTreeFailures) {
  testing::TempDir tmp;
  const auto file = tmp.write("a.txt", "a");
  // System names are left out of a tree even when one is the root itself. Nothing remains to build
  // then, which gives the last error in the table.
  const auto ds = tmp.write("sub/.DS_Store", "x");
  const std::string missing = (tmp.path() / "missing").string();
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"list_directory_contents", {{"dirPath", missing}}, "Path does not exist: " + missing},
      {"list_directory_contents",
       {{"dirPath", file.string()}},
       "Path is not a directory: " + file.string()},
      {"list_directory_contents", {{"dirPath", ""}}, "Path does not exist: "},
      {"read_directory_tree", {{"rootPath", missing}}, "Path does not exist: " + missing},
      {"read_directory_tree", {{"rootPath", ds.string()}}, "Failed to build directory tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call_error(c.command, c.args), c.error);
  }
}

TEST(FileBrowser, UnreadableFolderFailsItsListingAndHasNoChildrenInATree) {
  if (running_as_root()) {
    GTEST_SKIP() << "permissions do not hold for root";
  }
  testing::TempDir tmp;
  tmp.write("locked/a.txt", "a");
  // The folder itself still exists and can be examined; it is the reading of its entries that
  // fails.
  fs::permissions(tmp / "locked", fs::perms::none);
  EXPECT_TRUE(call_error("list_directory_contents", {{"dirPath", (tmp / "locked").string()}})
                  .starts_with("Failed to read directory: "));
  // One locked folder does not fail the whole tree. It stays in place as a node with null
  // children.
  const auto tree = call_ok("read_directory_tree", {{"rootPath", tmp.path().string()}});
  const auto* locked = child_named(tree, "locked");
  ASSERT_NE(locked, nullptr);
  EXPECT_TRUE((*locked)["children"].is_null());
  // Access is given back because the folder is not empty and could not be cleared away while
  // locked.
  fs::permissions(tmp / "locked", fs::perms::owner_all);
}

// A folder that is there but cannot be opened fails its listing with the system's words, also
// for root, whom permissions do not stop: here the process has no descriptor left to open it.
TEST(FileBrowser, AFolderThatCannotBeOpenedFailsItsListing) {
  testing::TempDir tmp;
  tmp.write("notes/a.txt", "a");
  const nlohmann::json args = {{"dirPath", (tmp / "notes").string()}};
  ASSERT_EQ(call_ok("list_directory_contents", args).size(), 1u); // the workers are ready

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The system hands out the lowest free descriptor number. If that is 7, then 0 to 6 are in use,
  // and a limit of 7 allows no number above 6, so the next open must fail.
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Only the soft limit is lowered. Keeping the hard limit lets the process raise the soft one
  // again without special rights.
  const rlimit none_left{static_cast<rlim_t>(lowest_free), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  // The error is kept and checked after the limit is restored, so a failing check cannot leave the
  // process without descriptors.
  const std::string error = call_error("list_directory_contents", args);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(error, "Failed to read directory: Too many open files");
}

TEST(FileBrowser, RelativePathsResolveAgainstTheWorkingFolder) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  tmp.write("sub/x.txt", "x");
  // The working folder belongs to the whole process. It is put back before the checks, since a
  // fatal one would leave the test early.
  const auto old = fs::current_path();
  fs::current_path(dir);
  const auto list = call_ok("list_directory_contents", {{"dirPath", "sub"}});
  // The leading dot and the trailing slash vanish on resolving, so the node is still named sub.
  const auto tree = call_ok("read_directory_tree", {{"rootPath", "./sub/"}});
  fs::current_path(old);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], (dir / "sub" / "x.txt").string());
  EXPECT_EQ(tree["path"], (dir / "sub").string());
  EXPECT_EQ(tree["name"], "sub");
}

TEST_F(BrowserFolder, TreeKeepsDotNamesButNotSystemNamesOrLinksThatCannotBeExamined) {
  // The name .github begins with .git but is kept: system names are compared as a whole. Unlike a
  // listing, a tree shows dot names without being asked.
  fs::create_directories(dir / ".github");
  fs::create_directories(dir / "__pycache__");
  fs::create_directories(dir / "empty");
  // Shows that system names are filtered below the root as well, since docs must end up with just
  // inner.txt.
  tmp.write("docs/.DS_Store", "x");
  const auto tree = call_ok("read_directory_tree", {{"rootPath", dir.string()}});
  EXPECT_EQ(tree["path"], dir.string());
  EXPECT_EQ(tree["is_dir"], true);
  EXPECT_TRUE(tree["size"].is_null());
  // Folders first, then names byte by byte with no rank rule; the pipe is taken as a folder.
  EXPECT_EQ(names_of(tree["children"]),
            (std::vector<std::string>{".github", "docs", "docs-link", "empty", "pipe", ".env",
                                      "notes-link.md", "notes.md"}));
  // A folder without entries has null children, not an empty array, so null alone does not tell an
  // empty folder from one that was not entered.
  EXPECT_TRUE((*child_named(tree, "empty"))["children"].is_null());
  EXPECT_TRUE((*child_named(tree, "pipe"))["children"].is_null());
  const auto* docs = child_named(tree, "docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(names_of((*docs)["children"]), std::vector<std::string>{"inner.txt"});
  const auto* inner = child_named(*docs, "inner.txt");
  EXPECT_EQ((*inner)["is_file"], true);
  EXPECT_EQ((*inner)["size"], 1);
  EXPECT_TRUE((*inner)["children"].is_null());
  // A link to a folder that is not above it is followed.
  const auto* link = child_named(tree, "docs-link");
  EXPECT_EQ(names_of((*link)["children"]), std::vector<std::string>{"inner.txt"});
  // Within a tree the path goes on through the link's name. Listing the same link directly gives
  // paths under docs instead.
  EXPECT_EQ((*child_named(*link, "inner.txt"))["path"], (dir / "docs-link" / "inner.txt").string());

  // The root of a tree may be a plain file, which gives a single node.
  const auto file = call_ok("read_directory_tree", {{"rootPath", (dir / "notes.md").string()}});
  EXPECT_EQ(file["is_file"], true);
  EXPECT_EQ(file["is_dir"], false);
  EXPECT_EQ(file["name"], "notes.md");
}

TEST(FileBrowser, TreeDoesNotEnterAFolderAgainThroughALinkBackToIt) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  tmp.write("a/b/file.txt", "f");
  // These links lead back to folders above them, and self leads to the very folder that holds it.
  // Following any of them would repeat the same folders level after level.
  fs::create_directory_symlink(dir, dir / "a" / "b" / "to-root");
  fs::create_directory_symlink(dir / "a", dir / "a" / "b" / "to-a");
  fs::create_directory_symlink(".", dir / "a" / "self");
  const auto tree = call_ok("read_directory_tree", {{"rootPath", dir.string()}});
  const auto* a = child_named(tree, "a");
  ASSERT_NE(a, nullptr);
  const auto* b = child_named(*a, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(names_of((*b)["children"]), (std::vector<std::string>{"to-a", "to-root", "file.txt"}));
  for (const char* name : {"to-a", "to-root"}) {
    SCOPED_TRACE(name);
    // A link back stays visible as a folder but has null children, which is where the descent
    // ends.
    const auto* back = child_named(*b, name);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ((*back)["is_dir"], true);
    EXPECT_TRUE((*back)["children"].is_null());
  }
  const auto* self = child_named(*a, "self");
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE((*self)["children"].is_null());
  // The whole tree is small: every folder appears once, plus the three links back.
  EXPECT_LT(tree.dump().size(), 4000u);
}

TEST(FileBrowser, TreeStopsAtItsDepthBudget) {
  testing::TempDir tmp;
  fs::path deep = fs::canonical(tmp.path());
  // The chain is 101 folders deep, more than the tree reports, so the count below ends at the
  // budget and not at the last folder.
  for (int i = 0; i < 101; ++i) {
    deep /= "d";
  }
  fs::create_directories(deep);
  const auto tree = call_ok("read_directory_tree", {{"rootPath", tmp.path().string()}});
  const ordered_json* node = &tree;
  int levels = 0;
  // Each folder holds a single child, so the first entry leads straight down. Null children end
  // the walk; with the root, the tree has 100 levels.
  while (!(*node)["children"].is_null()) {
    node = &(*node)["children"][0];
    ++levels;
  }
  EXPECT_EQ(levels, 99) << "the root and 99 levels below it";
}

TEST(FileBrowser, PathTypesAndValidation) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const auto file = tmp.write("a.txt", "a");
  // Existence is decided by following the link, so this one counts as missing although the link
  // itself is there.
  fs::create_symlink(dir / "gone", dir / "dangling");
  const std::string missing = (dir / "missing").string();
  const json paths = {missing, file.string(), dir.string(), (dir / "dangling").string()};

  // Paths that do not exist are dropped from this answer, so four paths give two records.
  // Comparing the dumped text checks the order of the keys too.
  const auto types = call_ok("check_path_types", {{"paths", paths}});
  EXPECT_EQ(types.dump(),
            ordered_json::array({{{"path", file.string()}, {"is_file", true}, {"is_dir", false}},
                                 {{"path", dir.string()}, {"is_file", false}, {"is_dir", true}}})
                .dump());

  // Here each path gets a record in the order of the input, and a missing one carries an error
  // text instead of being dropped.
  const auto valid = call_ok("validate_paths", {{"paths", paths}});
  ASSERT_EQ(valid.size(), 4u);
  const std::vector<bool> exists = {false, true, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(valid[i]["path"], paths[i]);
    EXPECT_EQ(valid[i]["exists"], exists[i]);
    EXPECT_EQ(valid[i]["error"],
              exists[i] ? ordered_json(nullptr) : ordered_json("Path does not exist"));
  }
  EXPECT_EQ(call_ok("validate_paths", {{"paths", json::array()}}), ordered_json::array());
}

TEST(FileBrowser, ParentDirectoryFromTheTextAlone) {
  struct Case {
    std::string path;
    ordered_json parent;
  };
  // A trailing slash or a final dot does not count as a part of its own: /Users/ann/ gives /Users
  // and /x/y/. gives /x. Doubled slashes count as one, and the root has no parent. The last path
  // need not exist, since the disk is not consulted.
  const std::vector<Case> cases = {
      {"/Users/ann/doc.txt", "/Users/ann"},
      {"/Users/ann/", "/Users"},
      {"/", nullptr},
      {"", nullptr},
      {"doc.txt", ""},
      {"/a", "/"},
      {"//", nullptr},
      {"a//b", "a"},
      {"/x/y/.", "/x"},
      {"./a", "."},
      {"/no/such/thing", "/no/such"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call_ok("get_parent_directory", {{"pathStr", c.path}}), c.parent);
  }
}

TEST(FileBrowser, HomeDirectoryFromTheEnvironment) {
  const char* old_home = std::getenv("HOME");
  // The value is copied into a string at once, because the pointer from getenv may no longer be
  // valid after the setenv calls below.
  const std::optional<std::string> saved =
      old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("USERPROFILE", "C:\\Users\\ann", 1);
  // Both variables are set, so this shows that HOME is preferred. USERPROFILE is used once HOME is
  // gone, and with neither set the command fails.
  EXPECT_EQ(call_ok("get_home_directory", json::object()), "/home/ann");
  ::unsetenv("HOME");
  EXPECT_EQ(call_ok("get_home_directory", json::object()), "C:\\Users\\ann");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(call_error("get_home_directory", json::object()), "Could not determine home directory");
  // If HOME was not set at the start nothing needs to be done, as it has already been removed
  // above.
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  }
}

} // namespace
} // namespace vellumark::sources
