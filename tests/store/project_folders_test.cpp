/*
 * Runs the sub-folder listing and the project probe against real temporary directories. The first
 * test builds one tree holding every kind of entry and compares name and flag pairs in no fixed
 * order; the second lists a path that was not created and reads the error back.
 */
#include "store/project_folders.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::store {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

TEST(ProjectFolders, ListsSubFoldersWithTheirNamesAndMarksTheOnesHoldingAProject) {
  vellumark::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "record");
  std::ofstream(root / "record" / ".vellumark.json") << "{}";
  fs::create_directories(root / "store");
  std::ofstream(root / "store" / "metadata.db");
  fs::create_directories(root / "empty");
  // The byte 0xff is not valid UTF-8. The folder must still be listed, but with no name, which is
  // the nullopt pair in the expectation.
  fs::create_directories(root / "bad\xff");
  std::ofstream(root / "file.txt") << "not a folder";
  // Listed under its own name; the probe follows the link to record's project file, so the flag is
  // true.
  fs::create_directory_symlink(root / "record", root / "linked");

  auto listed = list_project_folders(root);
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::optional<std::string>, bool>> seen;
  for (const auto& f : *listed)
    seen.emplace_back(f.name, holds_project(f.path));
  EXPECT_THAT(seen, UnorderedElementsAre(std::pair{std::optional<std::string>("record"), true},
                                         std::pair{std::optional<std::string>("store"), true},
                                         std::pair{std::optional<std::string>("empty"), false},
                                         std::pair{std::optional<std::string>("linked"), true},
                                         std::pair{std::optional<std::string>(), false}));
}

TEST(ProjectFolders, MissingFolderIsAnOpenError) {
  vellumark::testing::TempDir dir;
  auto listed = list_project_folders(dir.path() / "absent");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().stage, ProjectFolderError::Stage::open);
  EXPECT_EQ(project_folder_error_text(listed.error(), "open: ", "entry: "),
            "open: " + listed.error().message);
  // The open failed before an entry could be read, so the partial list is empty.
  EXPECT_TRUE(listed.error().listed.empty());
}

} // namespace
} // namespace vellumark::store
