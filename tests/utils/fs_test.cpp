/*
 * Runs the file and path helpers against real files, links, pipes and devices, and compares both
 * their results and their exact error texts. The tests that need files build a randomly named
 * folder under the temporary path and remove it as their last step, while the path spelling tests
 * are plain tables of strings. Link resolution is measured against the standard library's own
 * answer, and unnamed files are followed by listing their folder before and after each step. Paths
 * such as /proc/self/stat and /dev/full tie the suite to Linux.
 */
#include "utils/fs.hpp"
#include "utils/hash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumark::utils {
namespace {

namespace fs = std::filesystem;

// Resolving folder by folder must give what resolving each path whole gives, links included.
TEST(CanonicalPaths, ResolvesEveryPathAsCanonicalDoes) {
  const fs::path root =
      fs::temp_directory_path() / ("canon_" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "real" / "inner");
  std::ofstream(root / "real" / "a.txt") << "a";
  std::ofstream(root / "real" / "inner" / "b.txt") << "b";
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "real" / "a.txt", root / "real" / "to_a.txt");
  // A link can be made to a target that does not exist; nothing creates "nowhere", so resolving
  // this one has to fail.
  fs::create_symlink(root / "nowhere", root / "real" / "dangling.txt");
  // The link holds just the text "inner", which counts from the folder the link lies in, not from
  // the working directory.
  fs::create_symlink("inner", root / "real" / "rel_inner");

  const std::vector<fs::path> paths = {
      root / "real" / "a.txt",
      root / "linked" / "a.txt", // through a linked folder
      root / "linked" / "inner" / "b.txt",
      root / "real" / "to_a.txt",            // the file is a link
      root / "real" / "rel_inner" / "b.txt", // a relative link on the way
      root / "real" / "inner" / ".." / "a.txt",
      root / "linked" / "inner" / ".." / "a.txt",
      root / "real" / "dangling.txt", // resolves nowhere
      root / "real" / "missing.txt",
      root / "missing" / "a.txt",
      root / "real" / "inner" / "..",
      root / "real" / "inner" / ".",
      root / "real" / "inner" / "",
      root / "real",
      fs::path("/"),
  };
  CanonicalPaths resolver;
  for (int round = 0; round < 2; ++round) { // the second round comes from the folder cache
    for (const auto& p : paths) {
      std::error_code ec;
      // The expected path is computed, not written out, so the test still holds when the temporary
      // folder is itself reached through a link. A path that does not resolve sets ec instead of
      // throwing.
      const auto expected = fs::canonical(p, ec);
      const auto got = resolver.resolve(p);
      if (ec) {
        EXPECT_FALSE(got.has_value()) << p;
      } else {
        ASSERT_TRUE(got.has_value()) << p;
        EXPECT_EQ(*got, expected) << p;
      }
    }
  }
  fs::remove_all(root);
}

TEST(ReadFile, ReadsWholeFilesOrTheirStartAndNamesFailures) {
  const fs::path root =
      fs::temp_directory_path() / ("read_" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  std::string big(200000, 'x');
  // A different last byte shows up a read that loses or repeats part of the end.
  big[199999] = 'z';
  ASSERT_TRUE(write_file(root / "big", big));
  ASSERT_TRUE(write_file(root / "empty", ""));
  EXPECT_EQ(read_file(root / "big").value(), big);
  // The second argument is an upper bound: 10 cuts the file short, while 500000 on a file of
  // 200000 bytes returns just what is there.
  EXPECT_EQ(read_file(root / "big", 10).value(), std::string(10, 'x'));
  EXPECT_EQ(read_file(root / "big", 500000).value(), big);
  EXPECT_EQ(read_file(root / "empty").value(), "");
  EXPECT_EQ(read_file(root / "empty", 0).value(), "");
  // Files whose size the system does not know beforehand are read to their end.
  const auto stat = read_file("/proc/self/stat");
  // Files under /proc report a size of 0, so a reader that went by the size would return an empty
  // string here.
  ASSERT_TRUE(stat.has_value());
  EXPECT_FALSE(stat->empty());
  EXPECT_EQ(read_file(root).error(), "Is a directory");
  EXPECT_EQ(read_file(root / "missing").error(), "No such file or directory");
  fs::remove_all(root);
}

// A FIFO where a file was has no writer: reading or hashing it is refused at once, not waited on.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const fs::path root =
      fs::temp_directory_path() / ("fifo_" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  // An ordinary open of a FIFO for reading waits until a writer comes, so a reader without the
  // check would hang the test, not fail it.
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(read_file(root / "pipe.txt").error(), "Not a regular file");
  EXPECT_EQ(read_file("/dev/null").error(), "Not a regular file");
  const auto hash = compute_file_hash(root / "pipe.txt");
  ASSERT_FALSE(hash);
  EXPECT_NE(hash.error().find("Not a regular file"), std::string::npos) << hash.error();
  fs::remove_all(root);
}

// Selections, exclusions and shortcuts are compared in this one spelling.
TEST(LocalPaths, OneSpellingForComparison) {
  // Backslashes turn into slashes and trailing slashes go, which leaves the root as an empty
  // string. Doubled slashes inside, spaces and the tilde stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", ""},
      {"///", ""},
      {"a\\b\\", "a/b"},
      {"C:\\Docs\\sub\\", "C:/Docs/sub"},
      {"/Users/a/b/", "/Users/a/b"},
      {"/a//b/", "/a//b"},
      {"gdrive://x/", "gdrive://x"},
      {" ~/a ", " ~/a "},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(normalize_local_path(in), out) << in;
  // The byte FF cannot occur in UTF-8; the key holds U+FFFD in its place, encoded as EF BF BD.
  EXPECT_EQ(local_path_key("/a\xFF/"), "/a\xEF\xBF\xBD");
}

TEST(PlainPaths, NoDotComponentsNoRepeatedOrTrailingSeparators) {
  // Only one or two dots are special, so "..." counts as an ordinary name, and "/" is plain
  // although it ends in a separator.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},      {"/a/b", true}, {"a/b", true},  {"a", true},      {"/a.b/.c", true},
      {"", false},      {"/a/", false}, {"//a", false}, {"/a//b", false}, {"/a/./b", false},
      {"/a/..", false}, {".", false},   {"./a", false}, {"a/.", false},   {"...", true}};
  for (const auto& [path, plain] : cases) {
    EXPECT_EQ(is_plain_path(path), plain) << path;
  }
}

TEST(WriteFile, WritesPiecesAsOneFileReplacingWhatWasThereAndNamesFailures) {
  const fs::path root =
      fs::temp_directory_path() / ("write_" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  const std::string big(300000, 'b');
  // The old content is longer than the 300010 bytes that follow, so a write that did not truncate
  // would leave a tail of o's.
  ASSERT_TRUE(write_file(root / "f", std::string(500000, 'o')));
  const std::string_view pieces[] = {"head\n", "", big, "\ntail"};
  ASSERT_TRUE(write_file(root / "f", pieces));
  EXPECT_EQ(read_file(root / "f").value(), "head\n" + big + "\ntail");
  EXPECT_EQ(write_file(root / "missing" / "f", "x").error(), "No such file or directory");
  EXPECT_EQ(write_file(root, pieces).error(), "Is a directory");
  // /dev/full opens normally and fails on writing, which tests the error of the write itself, not
  // that of the open.
  EXPECT_EQ(write_file("/dev/full", "x").error(), "No space left on device");
  fs::remove_all(root);
}

// An unnamed file appears only whole, under its name; dropped, or left by a process that died
// while writing it, it leaves nothing in the folder.
TEST(UnnamedFile, AppearsOnlyWholeUnderItsNameAndLeavesNothingOtherwise) {
  const fs::path root =
      fs::temp_directory_path() / ("unnamed_" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root))
      out.insert(e.path().filename().string());
    return out;
  };
  auto a = UnnamedFile::write(root, "All of a.");
  ASSERT_TRUE(a) << a.error();
  // The result has two layers: the outer one carries an error, the inner one is empty where
  // unnamed files are not supported. Both must be checked before name is called.
  if (!*a)
    GTEST_SKIP() << "the temporary folder's file system holds no unnamed files";
  EXPECT_TRUE(names().empty());
  ASSERT_TRUE((*a)->name(root / "a.md", root / "a.md.pending"));
  EXPECT_EQ(read_file(root / "a.md").value(), "All of a.");

  // An earlier file is replaced, and what a stopped process left under the spare name goes.
  ASSERT_TRUE(write_file(root / "b.md", "Earlier b."));
  ASSERT_TRUE(write_file(root / "b.md.pending", "Left by a stopped build."));
  auto b = UnnamedFile::write(root, "New b.");
  ASSERT_TRUE(b && *b);
  ASSERT_TRUE((*b)->name(root / "b.md", root / "b.md.pending"));
  EXPECT_EQ(read_file(root / "b.md").value(), "New b.");
  EXPECT_EQ(names(), (std::set<std::string>{"a.md", "b.md"}));

  { auto dropped = UnnamedFile::write(root, "Never named."); ASSERT_TRUE(dropped && *dropped); }
  // SIGKILL cannot be caught, so no destructor runs in the child and nothing of its own can tidy
  // up after the finished write. The exit behind it would show as a normal end and fail the check
  // on the status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dying = UnnamedFile::write(root, std::string(1 << 20, 'x'));
    ::raise(SIGKILL);
    ::_exit(dying ? 0 : 1);
  }
  int status = 0;
  // Waiting comes before the listing, so that the child is surely gone when the folder is looked
  // at.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names(), (std::set<std::string>{"a.md", "b.md"}));

  auto c = UnnamedFile::write(root, "c");
  ASSERT_TRUE(c && *c);
  // The content was written in a folder that exists; only giving it a name in a missing one fails.
  EXPECT_EQ((*c)->name(root / "missing" / "c.md", root / "missing" / "c.md.pending").error(),
            "No such file or directory");
  EXPECT_EQ(UnnamedFile::write(root / "missing", "x").error(), "No such file or directory");
  fs::remove_all(root);
}

} // namespace
} // namespace vellumark::utils
