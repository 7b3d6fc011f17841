#include "pack/build_state.hpp"
#include "pack/stages/local_files.hpp"
#include "store/database.hpp"
#include "store/file_metadata.hpp"
#include "store/metadata.hpp"
#include "support/home_fixture.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cancels the build when the given item's progress event arrives: that item still converts.
class CancellingApp : public handler::AppHandle {
public:
  explicit CancellingApp(int at_item) : at_item_(at_item) {}
  void emit(std::string_view event, const json&) override {
    if (event == "sv://progress-file" && ++seen_ == at_item_)
      kilnar_cancelled().store(true);
  }

private:
  int at_item_;
  int seen_ = 0;
};

class LocalItems : public testing::HomeTest {
protected:
  void TearDown() override {
    kilnar_cancelled().store(false);
    HomeTest::TearDown();
  }

  // A stored project and a state converting `names` from its Docs folder.
  BuildState state_for(handler::AppHandle& app, const std::vector<std::string>& names) {
    store::ProjectMetadata project;
    project.project_name = "Items";
    project.internal_folder_name = "items";
    EXPECT_TRUE(store::write_project_metadata("p", project));
    BuildState state;
    state.app = &app;
    state.project_id = "p";
    state.default_author_id = store::get_or_create_default_author("p").value();
    state.individual_dir = home_.path() / "individual";
    fs::create_directories(state.individual_dir);
    state.project.selected_paths = {(home_.path() / "Docs").string()};
    for (const auto& name : names) {
      home_.write("Docs/" + name, "Text of " + name + ".");
      LocalItem item;
      item.path = home_.path() / "Docs" / name;
      item.key = item.path.string();
      item.slug = item.path.stem().string();
      state.to_convert.push_back(item);
    }
    state.total = state.to_convert.size();
    return state;
  }

  static std::set<std::string> files_with_sections() {
    std::set<std::string> ids;
    const auto rows = store::list_sections_for_project("p");
    EXPECT_TRUE(rows) << rows.error();
    for (const auto& s : rows.value_or(std::vector<store::SectionSummary>{}))
      ids.insert(s.file_id);
    return ids;
  }
};

// Section rows are written in batches; a stage that ends early still leaves the rows of every
// item it converted, and none of the items it did not reach.
TEST_F(LocalItems, SectionsOfItemsConvertedBeforeACancelAreStored) {
  CancellingApp app(2);
  BuildState state = state_for(app, {"a.txt", "b.txt", "c.txt"});
  auto done = process_local_files(state);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kCancelledText);
  EXPECT_EQ(files_with_sections(),
            (std::set<std::string>{store::compute_file_id("p", state.to_convert[0].key),
                                   store::compute_file_id("p", state.to_convert[1].key)}));
}

// Documents written unnamed and then named, and, where the file system holds no unnamed files,
// under a pending name and then renamed.
class LocalItemsWritten : public LocalItems, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    LocalItems::SetUp();
    utils::UnnamedFile::allow(GetParam());
  }
  void TearDown() override {
    utils::UnnamedFile::allow(true);
    LocalItems::TearDown();
  }
};
INSTANTIATE_TEST_SUITE_P(Ways, LocalItemsWritten, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Pending"; });

// A cancel leaves the documents of the items reported and, of the others, only what was there
// before: an earlier document as it was, no new one and nothing pending.
TEST_P(LocalItemsWritten, ACancelLeavesOnlyReportedDocumentsAndEarlierOnes) {
  CancellingApp app(2);
  BuildState state = state_for(app, {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"});
  home_.write("individual/b.md", "Earlier b.");
  home_.write("individual/e.md", "Earlier e.");
  auto done = process_local_files(state);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kCancelledText);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(state.individual_dir))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.md", "b.md", "e.md"}));
  EXPECT_THAT(utils::read_file(state.individual_dir / "a.md").value(),
              ::testing::HasSubstr("Text of a.txt."));
  EXPECT_THAT(utils::read_file(state.individual_dir / "b.md").value(),
              ::testing::HasSubstr("Text of b.txt."));
  EXPECT_EQ(utils::read_file(state.individual_dir / "e.md").value(), "Earlier e.");
}

// Converting the same items again replaces their rows instead of adding to them.
TEST_F(LocalItems, ConvertingAgainReplacesTheRowsOfEachItem) {
  CancellingApp app(0);
  BuildState state = state_for(app, {"a.txt", "b.txt"});
  ASSERT_TRUE(process_local_files(state));
  const auto first = store::list_sections_for_project("p").value();
  ASSERT_EQ(first.size(), 2u);
  state.position = 0;
  ASSERT_TRUE(process_local_files(state));
  EXPECT_EQ(store::list_sections_for_project("p").value().size(), 2u);
  EXPECT_EQ(files_with_sections().size(), 2u);
}

// Resolving through the folder cache gives the key the full resolution gives, links included.
TEST_F(LocalItems, CachedPathTextsMatchTheFullResolution) {
  const fs::path h = home_.path();
  home_.write("real/a.txt", "a");
  home_.write("real/b.txt", "b");
  home_.write("other/c.txt", "c");
  fs::create_directory_symlink(h / "real", h / "linked");
  fs::create_symlink(h / "other" / "c.txt", h / "real" / "to-c.txt");
  fs::create_symlink(h / "nowhere.txt", h / "real" / "dangling.txt");
  const std::vector<fs::path> cases = {
      h / "real" / "a.txt",      h / "linked" / "b.txt",
      h / "linked" / "a.txt",    h / "real" / "to-c.txt",
      h / "linked" / "to-c.txt", h / "real" / "dangling.txt",
      h / "real" / "gone.txt",   h / "other" / ".." / "real" / "a.txt",
      h / "real" / ".",          "relative/x.txt",
  };
  LocalPathTexts cached;
  for (const auto& p : cases)
    EXPECT_EQ(cached(p), local_path_text(p)) << p;
  // Asked again, from the cache.
  EXPECT_EQ(cached(h / "linked" / "a.txt"), fs::canonical(h / "real" / "a.txt").string());
}

} // namespace
} // namespace vellumark::pack