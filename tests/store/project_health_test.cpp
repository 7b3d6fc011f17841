/*
 * Covers how a stored project record is brought in line with the disk. The first tests fix the
 * string rules: normalising stored values, telling local selections from other URIs, and resolving
 * a stored path. The later ones pass whole summaries through apply_project_health, which derives a
 * root when there is none, checks local roots on disk, sets the status and logs a failed check.
 * The last test covers the older projects folder and the count of projects in it.
 */
#include "store/project_health.hpp"

#include "support/home_fixture.hpp"

#include <gtest/gtest.h>

namespace vellumark::store {
namespace {

namespace fs = std::filesystem;

TEST(ProjectHealth, ValueNormalisers) {
  struct Case {
    std::string in, status, root_type, source_type;
  };
  // Each input goes through all three normalisers, so a value known to one also shows the fallback
  // of the others. Matching is exact and case-sensitive: "Error" falls back to "default", "FILE"
  // to "folder" and "Google" to "local".
  const std::vector<Case> cases = {
      {"error", "error", "folder", "local"},
      {"Error", "default", "folder", "local"},
      {"", "default", "folder", "local"},
      {"ok", "default", "folder", "local"},
      {"disconnected", "disconnected", "folder", "local"},
      {"missing", "missing", "folder", "local"},
      {"file", "default", "file", "local"},
      {"FILE", "default", "folder", "local"},
      {"google", "default", "folder", "google"},
      {"microsoft", "default", "folder", "microsoft"},
      {"Google", "default", "folder", "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_project_status(c.in), c.status) << c.in;
    EXPECT_EQ(normalize_project_root_type(c.in), c.root_type) << c.in;
    EXPECT_EQ(normalize_project_source_type(c.in), c.source_type) << c.in;
  }
}

TEST(ProjectHealth, LocalSelectionItems) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"   ", false},
      {"/Users/a/doc.txt", true},
      {"C:\\Docs", true},
      {"file:///Users/a", true},
      {"gdrive://acc/file", false},
      {"web://id", false},
      {"/tmp/a://b", false},
      {"://", false},
      {" file:///x ", true},
  };
  for (const auto& [item, local] : cases)
    EXPECT_EQ(is_local_filesystem_selection_path(item), local) << item;
}

class HealthOnDisk : public testing::HomeTest {
protected:
  // Passing {} leaves the root unset, which makes apply_project_health derive one from
  // selected_paths. The source type is left untouched, and the tests rely on that meaning a local
  // project.
  ProjectSummary local_project(std::optional<std::string> root, std::string root_type = "folder") {
    ProjectSummary s;
    s.project_id = "pid";
    s.project_root_path = std::move(root);
    s.project_root_type = std::move(root_type);
    return s;
  }
};

TEST_F(HealthOnDisk, StoredPathsResolveForTheCheck) {
  const std::string home = home_.path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" file:///Users/a/x ", "/Users/a/x"}, {"~", home},        {"~/Docs", home + "/Docs"},
      {"~\\Docs", home + "/Docs"},           {"~Docs", "~Docs"}, {"file://", ""},
      {"file://host/x", "host/x"},           {"  ", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(resolve_stored_path_for_fs_check(in).string(), out) << in;
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  // With HOME unset, the tilde falls back to USERPROFILE.
  EXPECT_EQ(resolve_stored_path_for_fs_check("~/x").string(), "/profile/x");
}

TEST_F(HealthOnDisk, RootIsDerivedFromLocalSelections) {
  const auto file = home_.write("p/x.md", "x");
  home_.write("p/sub/y.md", "y");
  const std::string p = (home_.path() / "p").string();

  ProjectSummary two = local_project({});
  // The URI is left out of the derivation. The two remaining files, p/x.md and p/sub/y.md, share
  // the folder p, which exists, so the status is "default".
  two.selected_paths = {p + "/x.md", "gdrive://acc/f", p + "/sub/y.md"};
  two = apply_project_health(two);
  EXPECT_EQ(two.project_root_path, p);
  EXPECT_EQ(two.project_root_type, "folder");
  EXPECT_EQ(two.project_status, "default");

  ProjectSummary one = local_project({});
  // A single selected file is its own root, and the root type changes from "folder" to "file" with
  // it. The scheme is stripped before the path is stored as the root.
  one.selected_paths = {"file://" + file.string()};
  one = apply_project_health(one);
  EXPECT_EQ(one.project_root_path, file.string());
  EXPECT_EQ(one.project_root_type, "file");
  EXPECT_EQ(one.project_status, "default");

  ProjectSummary spread = local_project({});
  // These two paths have only "/" in common. The status comes from checking that derived root, not
  // the selections themselves, so it is "default".
  spread.selected_paths = {"/Users/a/x", "/Volumes/b/y"};
  spread = apply_project_health(spread);
  EXPECT_EQ(spread.project_root_path, "/");
  EXPECT_EQ(spread.project_status, "default");

  ProjectSummary uris = local_project({});
  uris.project_status = "disconnected";
  // No selection is local, so no root can be derived and the stored status is kept instead of
  // being replaced.
  uris.selected_paths = {"web://s1", "email-thread://google/a/t"};
  uris = apply_project_health(uris);
  EXPECT_FALSE(uris.project_root_path);
  EXPECT_EQ(uris.project_status, "disconnected");

  // A relative selection counts: beside an absolute one nothing is shared, so there is no root.
  ProjectSummary mixed = local_project({});
  mixed.project_status = "error";
  mixed.selected_paths = {p + "/x.md", "relative/z"};
  mixed = apply_project_health(mixed);
  EXPECT_FALSE(mixed.project_root_path);
  EXPECT_EQ(mixed.project_status, "error");
  EXPECT_TRUE(logs().empty());

  ProjectSummary relative = local_project({});
  // Relative paths with a shared start do give a root, and it stays relative.
  relative.selected_paths = {"notes/a.md", "notes/b/c.md"};
  relative = apply_project_health(relative);
  EXPECT_EQ(relative.project_root_path, "notes");
}

TEST_F(HealthOnDisk, MissingRootIsReportedOnce) {
  ProjectSummary s = local_project((home_.path() / "gone").string());
  // The failed disk check must override this stored status with "missing".
  s.project_status = "error";
  s = apply_project_health(s);
  EXPECT_EQ(s.project_status, "missing");
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WARN] [projects] local project location failed fs check project_id=pid "
                      "root_type=folder stored=\"" +
                          (home_.path() / "gone").string() + "\" resolved=\"" +
                          (home_.path() / "gone").string() +
                          "\" exists=false is_dir=false is_file=false");

  // A healthy local root replaces any stored status.
  ProjectSummary ok = local_project(home_.path().string());
  ok.project_status = "error";
  EXPECT_EQ(apply_project_health(ok).project_status, "default");
}

TEST_F(HealthOnDisk, FileRootThatBecameAFolderIsMissing) {
  fs::create_directories(home_.path() / "was_file");
  // The path exists but is a directory while the record says file, so existence alone is not
  // enough. The log keeps the stored text with its tilde unexpanded.
  ProjectSummary s = local_project("~/was_file", "file");
  s = apply_project_health(s);
  EXPECT_EQ(s.project_status, "missing");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_NE(logs()[0].find("root_type=file stored=\"~/was_file\""), std::string::npos);
  EXPECT_NE(logs()[0].find("exists=true is_dir=true is_file=false"), std::string::npos);
}

TEST_F(HealthOnDisk, CloudProjectsAreNotTestedOnDisk) {
  // This root would fail a disk check. With a cloud source the check is skipped, so the unknown
  // status is merely normalised to "default" and nothing is logged.
  ProjectSummary s = local_project("/does/not/exist");
  s.project_source_type = "google";
  s.project_status = "weird";
  s = apply_project_health(s);
  EXPECT_EQ(s.project_status, "default");
  EXPECT_EQ(s.project_source_type, "google");
  EXPECT_TRUE(logs().empty());

  ProjectSummary odd = local_project("/does/not/exist");
  // An unknown source type normalises to "local", so the disk check does run and finds the root
  // missing.
  odd.project_source_type = "dropbox";
  EXPECT_EQ(apply_project_health(odd).project_status, "missing");
}

TEST_F(HealthOnDisk, FormerProductFolderAndItsProjects) {
  // Must come before the writes below: the lookup gives nothing until the folder exists.
  EXPECT_FALSE(legacy_scrivmoor_projects_dir());
  const fs::path legacy = home_.path() / "Library/Application Support/Scrivmoor/projects";
  home_.write("Library/Application Support/Scrivmoor/projects/a/.vellumark.json", "{}");
  home_.write("Library/Application Support/Scrivmoor/projects/b/metadata.db", "");
  home_.write("Library/Application Support/Scrivmoor/projects/b/.vellumark.json", "{}");
  home_.write("Library/Application Support/Scrivmoor/projects/c/other.txt", "");
  home_.write("Library/Application Support/Scrivmoor/projects/0c1d2e3f-file", "");
  ASSERT_EQ(legacy_scrivmoor_projects_dir(), legacy);
  // Folder a counts through its JSON file and b counts once although it holds both kinds of
  // project file. Folder c has neither, and the last entry is a plain file, which gives 2.
  EXPECT_EQ(count_project_like_dirs(legacy), 2u);
  EXPECT_EQ(count_project_like_dirs(home_.path() / "nowhere"), 0u);
}

} // namespace
} // namespace vellumark::store
