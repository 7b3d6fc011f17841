#include "utils/paths.hpp"

#include "support/scoped_home.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using vellumark::testing::ScopedHome;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Paths, EveryFolderDerivesFromHome) {
  ScopedHome home;
  EXPECT_EQ(home_dir().value(), home.path());
  EXPECT_EQ(get_app_support_dir().value(), home.support_dir());
  EXPECT_EQ(get_vellumark_library_dir().value(), home.library_dir());
  EXPECT_FALSE(fs::exists(home.support_dir())); // the builders create nothing

  EXPECT_EQ(get_project_dir("abc").value(), home.project_dir("abc"));
  EXPECT_TRUE(fs::is_directory(home.support_dir() / "projects"));
  EXPECT_TRUE(fs::is_directory(home.support_dir() / "logs"));
  EXPECT_FALSE(fs::exists(home.project_dir("abc")));
  EXPECT_EQ(get_metadata_path("abc").value(), home.project_dir("abc") / ".vellumark.json");
}

TEST(Paths, MissingOrInvalidHomeFailsEveryOperation) {
  ScopedHome home;
  for (const char* value : {static_cast<const char*>(nullptr), "/tmp/\xff\xfe"}) {
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
    const std::string expected = "HOME environment variable not set";
    EXPECT_EQ(home_dir().error(), expected);
    EXPECT_EQ(get_app_support_dir().error(), expected);
    EXPECT_EQ(ensure_app_support_dir().error(), expected);
    EXPECT_EQ(get_project_dir("p").error(), expected);
    EXPECT_EQ(get_metadata_path("p").error(), expected);
    EXPECT_EQ(get_vellumark_library_dir().error(), expected);
    EXPECT_EQ(ensure_vellumark_directories("out").error(), expected);
    EXPECT_EQ(clear_vellumark_directory("out").error(), expected);
  }
}

TEST(Paths, CreationIsIdempotentAndReportsWhatFailed) {
  ScopedHome home;
  ASSERT_TRUE(ensure_app_support_dir());
  ASSERT_TRUE(write_file(home.support_dir() / "logs" / "keep.txt", "x"));
  EXPECT_EQ(ensure_app_support_dir().value(), home.support_dir());
  EXPECT_TRUE(fs::exists(home.support_dir() / "logs" / "keep.txt"));

  EXPECT_EQ(ensure_vellumark_directories("2024-01-01_0900").value(),
            home.library_dir() / "2024-01-01_0900");
  EXPECT_TRUE(ensure_vellumark_directories("2024-01-01_0900"));
  EXPECT_THAT(entries(home.library_dir() / "2024-01-01_0900"),
              ElementsAre("combined", "individual"));

  // A file standing where a folder belongs.
  ASSERT_TRUE(write_file(home.library_dir() / "other", ""));
  EXPECT_THAT(ensure_vellumark_directories("other").error(),
              StartsWith("Failed to create vellumark project directory: "));
  fs::create_directories(home.library_dir() / "third");
  ASSERT_TRUE(write_file(home.library_dir() / "third" / "individual", ""));
  EXPECT_THAT(ensure_vellumark_directories("third").error(),
              StartsWith("Failed to create individual directory: "));
  fs::remove_all(home.support_dir() / "logs");
  ASSERT_TRUE(write_file(home.support_dir() / "logs", ""));
  EXPECT_THAT(ensure_app_support_dir().error(), StartsWith("Failed to create logs directory: "));
}

TEST(Paths, NamesThatAreNotOneFolderAreRefusedBeforeAnyEffect) {
  ScopedHome home;
  fs::create_directories(home.library_dir() / "keep" / "combined");
  ASSERT_TRUE(write_file(home.library_dir() / "keep" / "combined" / "a.md", "x"));
  ASSERT_TRUE(write_file(home.library_dir() / "old.zip", "x"));
  for (const std::string name : {"", ".", "..", "a/b", "../keep", "a\\b"}) {
    EXPECT_THAT(get_project_dir(name).error(), StartsWith("Invalid project id")) << name;
    EXPECT_THAT(ensure_vellumark_directories(name).error(),
                StartsWith("Invalid output folder name"))
        << name;
    EXPECT_THAT(clear_vellumark_directory(name).error(), StartsWith("Invalid output folder name"))
        << name;
  }
  EXPECT_FALSE(fs::exists(home.support_dir()));
  EXPECT_TRUE(fs::exists(home.library_dir() / "keep" / "combined" / "a.md"));
  EXPECT_TRUE(fs::exists(home.library_dir() / "old.zip"));
}

TEST(ClearOutputFolder, MissingFolderIsSuccessAndCreatesNothing) {
  ScopedHome home;
  EXPECT_TRUE(clear_vellumark_directory("never-built"));
  EXPECT_FALSE(fs::exists(home.library_dir()));
}

TEST(ClearOutputFolder, EmptiesSubfoldersAndRemovesOnlyLowerCaseZipFiles) {
  ScopedHome home;
  testing::TempDir outside;
  outside.write("precious/data.txt", "keep me");
  const fs::path out = *ensure_vellumark_directories("proj");
  ASSERT_TRUE(write_file(out / "combined" / "files.md", "x"));
  fs::create_directories(out / "individual" / "nested" / "deeper");
  ASSERT_TRUE(write_file(out / "individual" / "nested" / "deeper" / "a.md", "x"));
  ASSERT_TRUE(write_file(out / "individual" / "b.md", "x"));
  // Links inside the output folders are removed themselves, never followed.
  fs::create_directory_symlink(outside.path() / "precious", out / "individual" / "link");
  fs::create_symlink(outside.path() / "precious" / "data.txt", out / "combined" / "file-link");
  for (const char* name : {"a.zip", "b.tar.zip", "A.ZIP", ".zip", "zip", "notes.md"}) {
    ASSERT_TRUE(write_file(out / name, "x"));
  }
  fs::create_directories(out / "folder.zip");

  std::vector<std::string> lines;
  set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(clear_vellumark_directory("proj"));
  set_log_sink_for_tests(nullptr);

  EXPECT_THAT(entries(out / "combined"), ElementsAre());
  EXPECT_THAT(entries(out / "individual"), ElementsAre());
  EXPECT_THAT(entries(out), ElementsAre(".zip", "A.ZIP", "combined", "folder.zip", "individual",
                                        "notes.md", "zip"));
  EXPECT_EQ(read_file(outside.path() / "precious" / "data.txt").value_or(""), "keep me");
  EXPECT_THAT(lines, ElementsAre());
}

TEST(ClearOutputFolder, UnlistableSubfolderFailsAndLeavesTheRest) {
  ScopedHome home;
  const fs::path out = *ensure_vellumark_directories("proj");
  fs::remove(out / "combined");
  ASSERT_TRUE(write_file(out / "combined", "not a folder")); // exists but cannot be listed
  ASSERT_TRUE(write_file(out / "individual" / "a.md", "x"));
  ASSERT_TRUE(write_file(out / "a.zip", "x"));
  auto r = clear_vellumark_directory("proj");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to read combined directory: "));
  EXPECT_TRUE(fs::exists(out / "individual" / "a.md"));
  EXPECT_TRUE(fs::exists(out / "a.zip"));
}

TEST(ClearOutputFolder, FileThatCannotBeRemovedIsAWarning) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind the superuser";
  ScopedHome home;
  const fs::path out = *ensure_vellumark_directories("proj");
  ASSERT_TRUE(write_file(out / "individual" / "a.md", "x"));
  fs::permissions(out / "individual", fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::string> lines;
  set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(clear_vellumark_directory("proj"));
  set_log_sink_for_tests(nullptr);
  fs::permissions(out / "individual", fs::perms::owner_all);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("Warning: Failed to remove file \"" +
                                   (out / "individual" / "a.md").string() + "\": "));
}

} // namespace
} // namespace vellumark::utils
