/*
 * Checks the shared shortcut list, which lives in one JSON file, and the one-time merge that fills
 * it from older per-project lists. The fixture prepares three sources: the shared file, a shortcut
 * column in a project's database, and a legacy JSON file in a project folder. The first
 * get_global_shortcuts call gathers them, writes the shared file and sets a flag in the settings;
 * later calls see the flag and leave the projects alone. A merge that fails must leave both the
 * file and the flag unset so that it can run again.
 */
#include "store/global_shortcuts.hpp"

#include "store/database.hpp"
#include "store/settings.hpp"
#include "support/home_fixture.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark::store {
namespace {

// Builds its paths from the home fixture's support and projects folders.
class SharedShortcuts : public testing::HomeTest {
protected:
  std::filesystem::path file() const { return support() / "global_shortcuts.json"; }
  void put_file(const std::string& text) {
    std::filesystem::create_directories(support());
    ASSERT_TRUE(utils::write_file(file(), text));
  }
  // A project store whose row still holds an older per-project shortcut list.
  void store_with_shortcuts(const std::string& id, const std::string& shortcuts_json) {
    // The metadata has to be written first, because the UPDATE below changes existing rows and
    // would create none. The list is bound as plain text, which lets a test store something that
    // is not JSON.
    ASSERT_TRUE(write_project_metadata(id, ProjectMetadata::make_new(id, id)));
    auto db = open_database(id);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute("UPDATE projects SET shortcuts_json = ?1", shortcuts_json));
  }
};

TEST_F(SharedShortcuts, FileReadingIsLenient) {
  auto none = read_global_shortcuts_file();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The unknown keys "n" and "other" are ignored, and the missing label reads as an absent value.
  put_file(R"({"shortcuts":[{"id":"1","path":"/a","type":"local","n":5}],"other":1})");
  auto one = read_global_shortcuts_file();
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at(0), (ProjectShortcut{"1", "/a", "local", {}}));

  // The cases are an entry without a path, a missing list, text that is not JSON, and valid JSON
  // followed by extra text. Each one gives an empty list and no error.
  for (const char* bad : {R"({"shortcuts":[{"id":"1","type":"local"}]})", R"({"x":[]})", "nope",
                          R"({"shortcuts":[]} trailing)"}) {
    put_file(bad);
    auto r = read_global_shortcuts_file();
    ASSERT_TRUE(r) << bad;
    EXPECT_TRUE(r->empty()) << bad;
  }
}

TEST_F(SharedShortcuts, FileLayout) {
  ASSERT_TRUE(write_global_shortcuts_file({}));
  EXPECT_EQ(*utils::read_file(file()), "{\n  \"shortcuts\": []\n}");
  ASSERT_TRUE(write_global_shortcuts_file({{"1", "/a", "local", {}}, {"2", "x", "drive", "L"}}));
  // Pins the exact bytes: two-space indents, no final newline, and no "label" key for the entry
  // that has none.
  EXPECT_EQ(*utils::read_file(file()),
            "{\n  \"shortcuts\": [\n    {\n      \"id\": \"1\",\n      "
            "\"path\": \"/a\",\n      \"type\": \"local\"\n    },\n    {\n"
            "      \"id\": \"2\",\n      \"path\": \"x\",\n      \"type\": "
            "\"drive\",\n      \"label\": \"L\"\n    }\n  ]\n}");
}

TEST_F(SharedShortcuts, FirstReadWithNothingCreatesBothFiles) {
  auto list = get_global_shortcuts();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(*utils::read_file(file()), "{\n  \"shortcuts\": []\n}");
  // The flag is set even though there was nothing to merge, so project lists added later are not
  // picked up.
  EXPECT_TRUE(read_settings()->shortcuts_migrated_from_projects);
}

TEST_F(SharedShortcuts, OlderPerProjectListsAreMergedOnce) {
  put_file(R"({"shortcuts":[{"id":"f","path":"/in/file/","type":"local"}]})");
  store_with_shortcuts("p1", R"([{"id":"s1","path":"C:\\Docs\\","type":"local"},)"
                             R"({"id":"s2","path":"/in/file","type":"local"}])");
  store_with_shortcuts("p2", R"([{"id":"s3","path":"C:/Docs","type":"drive"}])");
  // An unreadable list in a project's database is skipped, unlike a broken legacy file, which
  // stops the merge.
  store_with_shortcuts("p3", "not json");
  std::filesystem::create_directories(projects() / "p4");
  ASSERT_TRUE(utils::write_file(projects() / "p4" / ".vellumark.json",
                                R"({"shortcuts":[{"id":"l1","path":"/legacy/","type":"local"},)"
                                R"({"id":"l2","path":"/no-type"}]})"));

  // Another settings change must survive the flag being set.
  GlobalSettings before;
  before.theme = "dark";
  ASSERT_TRUE(write_settings(before));

  // Three entries remain: f from the file, one of s1 and s3, and l1. Entry l2 has no type and is
  // left out.
  auto list = get_global_shortcuts();
  ASSERT_TRUE(list) << list.error();
  // p1 and p2 may be listed in either order; whichever comes first owns C:/Docs.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->at(0).id, "f");
  // Entries already in the shared file keep their spelling, while merged ones such as "/legacy/"
  // lose the trailing slash.
  EXPECT_EQ(list->at(0).path, "/in/file/");
  bool docs = false, legacy = false;
  for (const auto& s : *list) {
    if (s.path == "C:/Docs")
      docs = (s.id == "s1" || s.id == "s3");
    if (s.id == "l1")
      legacy = s.path == "/legacy";
  }
  EXPECT_TRUE(docs);
  EXPECT_TRUE(legacy);
  const auto settings = read_settings();
  EXPECT_TRUE(settings->shortcuts_migrated_from_projects);
  EXPECT_EQ(settings->theme, "dark");

  // Once merged, project lists are never consulted again.
  store_with_shortcuts("p5", R"([{"id":"late","path":"/late","type":"local"}])");
  auto again = get_global_shortcuts();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *list);
}

TEST_F(SharedShortcuts, BrokenLegacyFileStopsTheMergeUntilRepaired) {
  std::filesystem::create_directories(projects() / "p1");
  ASSERT_TRUE(utils::write_file(projects() / "p1" / ".vellumark.json", "{broken"));
  auto r = get_global_shortcuts();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to parse metadata JSON: ")) << r.error();
  // Had either the file or the flag been written here, the repaired list below could be passed
  // over.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(read_settings()->shortcuts_migrated_from_projects);

  ASSERT_TRUE(utils::write_file(projects() / "p1" / ".vellumark.json",
                                R"({"shortcuts":[{"id":"a","path":"/a","type":"local"}]})"));
  auto fixed = get_global_shortcuts();
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->size(), 1u);
}

} // namespace
} // namespace vellumark::store
