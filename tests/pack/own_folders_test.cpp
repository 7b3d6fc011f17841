// A person ticks a folder that holds the application's own folders (their home, or the pack
// library itself): the pack never reads what the application writes, and keeps exporting.

#include "sources/scan_local_path.hpp"
#include "support/book_fixtures.hpp"
#include "support/build_commands.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OwnFolders : public BuildCommands {
protected:
  TempDir exports_;
};

TEST_F(OwnFolders, TheLibraryAndStateFoldersAreNeverOfferedScannedOrPacked) {
  write_bytes(home_.path() / "notes" / "tide.txt", "Tide table of the outer harbour.");
  // A project built once, so that the library holds a pack and the state folder a store.
  const std::string first = new_project({(home_.path() / "notes").string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", first}}));

  // The whole home, the library and the state folder each ticked, as a person might.
  const std::string id =
      new_project({home_.path().string(), library().string(), support().string()});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto built = call("vellumark_project", {{"projectId", id}});
    ASSERT_TRUE(built) << built.error();
    const fs::path to = exports_.path() / std::to_string(round);
    auto exported = call("export_llm_context", {{"projectId", id}, {"savePath", to.string()}});
    ASSERT_TRUE(exported) << exported.error();
  }
  const std::string files =
      utils::read_file(pack_folder(id) / "combined" / "files.md").value_or("");
  EXPECT_THAT(files, HasSubstr("Tide table of the outer harbour."));
  EXPECT_THAT(files, Not(HasSubstr("Vellumark Library")));
  EXPECT_THAT(files, Not(HasSubstr("vellumark_pack_navigation")));
  EXPECT_THAT(files, Not(HasSubstr("settings.json")));

  // The scan says why they were left out.
  auto scanned = call("vellumark_summary_scan", {{"projectId", id}});
  ASSERT_TRUE(scanned) << scanned.error();
  std::vector<std::string> skipped;
  for (const auto& u : (*scanned)["unsupported_sample"])
    if (u["reason"] == sources::kOwnFolderReason)
      skipped.push_back(u["file_path"]);
  EXPECT_THAT(skipped, ::testing::UnorderedElementsAre(library().string(), support().string()));

  // The browser does not offer them.
  for (const fs::path& parent : {home_.path() / "Documents", support().parent_path()}) {
    auto listed = call("list_directory_contents", {{"dirPath", parent.string()}});
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& e : *listed)
      EXPECT_NE(e["name"],
                parent == home_.path() / "Documents" ? "Vellumark Library" : "Vellumark");
  }
  auto tree = call("read_directory_tree", {{"rootPath", home_.path().string()}});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_THAT(tree->dump(), Not(HasSubstr("Vellumark Library")));
}

} // namespace
} // namespace vellumark::testing
