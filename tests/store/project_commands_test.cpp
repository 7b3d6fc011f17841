/*
 * Calls the project commands by name with JSON arguments, as a front end would, and checks
 * replies, error texts, log lines and the folders left behind. Many tests create projects through
 * `create_project`, then change the stored record directly to reach states that the commands
 * themselves do not produce. Listing, summary and deletion are then judged against both the record
 * and the disk. Much of the detail concerns what must stay untouched: damaged projects, shared
 * output folders, loose files and anything outside the library.
 */
#include "store/project_commands.hpp"

#include "store/metadata.hpp"
#include "store/settings.hpp"
#include "store/settings_commands.hpp"
#include "support/command_fixture.hpp"
#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

namespace vellumark::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ProjectCommands : public testing::CommandTest {
protected:
  std::string create(const json& args = json::object()) {
    return ok(run("create_project", args))["project_id"].get<std::string>();
  }
  // The commands expect the camel-case key `projectId`; the snake-case spelling counts as a
  // missing argument.
  json id_args(const std::string& id) { return {{"projectId", id}}; }
};

// A build killed midway leaves its project "in_progress": the next start of the application
// gives it back the status of its last finished build, and leaves every other project as it is.
TEST_F(ProjectCommands, StatusesOfBuildsKilledMidwayAreRepairedAtStartUp) {
  const std::string never = create();
  const std::string built = create();
  const std::string idle = create();
  auto record = store::read_project_metadata(built);
  ASSERT_TRUE(record);
  record->last_processed_at = "2025-01-02T03:04:05Z";
  record->vellumark_status = "complete";
  // Gives this project a finished build before it is marked as running, so the repair has an
  // earlier result to return to.
  ASSERT_TRUE(store::write_build_outcome(built, *record));
  for (const auto& id : {never, built})
    ASSERT_TRUE(store::write_vellumark_status(id, "in_progress"));

  // Two projects were `in_progress`; the idle one is neither changed nor counted. What decides the
  // restored status is the earlier build: `never` has none and gets `not_started`, `built` gets
  // `complete`.
  EXPECT_EQ(repair_interrupted_builds(), 2u);
  EXPECT_EQ(store::read_project_metadata(never)->vellumark_status, "not_started");
  EXPECT_EQ(store::read_project_metadata(built)->vellumark_status, "complete");
  EXPECT_EQ(store::read_project_metadata(idle)->vellumark_status, "not_started");
  // Nothing is left in progress, so a second run finds no work.
  EXPECT_EQ(repair_interrupted_builds(), 0u);
}

TEST_F(ProjectCommands, CreateUpdateListLoadAndDelete) {
  const auto created = ok(run("create_project", json::object()));
  const std::string id = created["project_id"];
  // A version 4 UUID in text form has 36 characters, and its version digit is at index 14, after
  // two groups of 8 and 4 digits and two hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(created["project_name"], "Untitled");
  EXPECT_EQ(created["project_root_type"], "folder");
  EXPECT_TRUE(created["project_root_path"].is_null());
  EXPECT_EQ(created["project_source_type"], "local");
  EXPECT_EQ(created.size(), 27u);
  EXPECT_EQ(logs_containing("[create_project] Project created successfully: " + id).size(), 1u);

  const fs::path root = home_.path() / "material";
  fs::create_directories(root);
  // Mixes good values with ones that need cleaning. Of the exclusions, `a\b\` becomes `a/b`, the
  // next entry is then a duplicate, and the empty text and `/` are dropped, which leaves one. The
  // unknown status and the capitalised `Google` are not errors; the fields end up as `default` and
  // `local`. A `project_id` among the updates has no effect.
  const json updates = {{"project_root_path", root.string()},
                        {"excluded_paths", {"a\\b\\", "a/b", "", "/"}},
                        {"project_status", "bogus"},
                        {"project_source_type", "Google"},
                        {"custom_labels", {{"k", "v"}}},
                        {"selected_paths", {root.string() + "/x.md", root.string() + "/sub/y.md"}},
                        {"project_id", "ignored"}};
  const auto updated = ok(run("update_project", {{"projectId", id}, {"updates", updates}}));
  EXPECT_EQ(updated["project_id"], id);
  EXPECT_EQ(updated["excluded_paths"], json::array({"a/b"}));
  EXPECT_EQ(updated["project_status"], "default");
  EXPECT_EQ(updated["project_source_type"], "local");
  // Comparing the timestamps as text works because both have the same format, with the largest
  // unit first.
  EXPECT_GE(updated["updated_at"].get<std::string>(), created["updated_at"].get<std::string>());

  // Null changes nothing; an empty text clears the root; an empty map removes every label.
  auto same = ok(run("update_project",
                     {{"projectId", id},
                      {"updates", {{"project_root_path", nullptr}, {"project_status", nullptr}}}}));
  EXPECT_EQ(same["project_root_path"], root.string());
  auto cleared =
      ok(run("update_project",
             {{"projectId", id},
              {"updates", {{"project_root_path", " "}, {"custom_labels", json::object()}}}}));
  EXPECT_TRUE(cleared["project_root_path"].is_null());
  EXPECT_EQ(cleared["custom_labels"], nlohmann::ordered_json::object());

  const auto listed = ok(run("list_projects", json::object()));
  ASSERT_EQ(listed.size(), 1u);
  // Health derives the root from the selection; the list writes nothing back.
  EXPECT_EQ(listed[0]["project_root_path"], root.string());
  EXPECT_TRUE(listed[0]["combined_outputs_info"].is_null());
  EXPECT_EQ(listed[0]["checksums"], nlohmann::ordered_json::object());

  const auto loaded = ok(run("load_project", id_args(id)));
  // Equal to the reply of the last update, so the root derived for the list was not stored.
  EXPECT_EQ(loaded, cleared);

  ASSERT_TRUE(run("save_last_project_id", id_args(id)));
  const fs::path output = library() / loaded["internal_folder_name"].get<std::string>();
  fs::create_directories(output / "combined");
  EXPECT_EQ(ok(run("delete_project", id_args(id))), true);
  EXPECT_FALSE(fs::exists(projects() / id));
  EXPECT_FALSE(fs::exists(output));
  // The remembered project was the one deleted, so the memory is cleared with it. When another id
  // is remembered, as below, a deletion leaves it alone.
  EXPECT_TRUE(ok(run("get_last_project_id", json::object())).is_null());
  EXPECT_EQ(ok(run("list_projects", json::object())), nlohmann::ordered_json::array());

  ASSERT_TRUE(run("save_last_project_id", id_args("other")));
  // Deleting a project that is already gone is reported as false, not as an error.
  EXPECT_EQ(ok(run("delete_project", id_args(id))), false);
  EXPECT_EQ(ok(run("get_last_project_id", json::object())), "other");
}

TEST_F(ProjectCommands, CreateArguments) {
  const auto a =
      ok(run("create_project", {{"name", ""}, {"rootType", "FILE"}, {"rootPath", "   "}}));
  // An empty name is kept as given, while null below counts as no name and gives `Untitled`. Root
  // types are matched by exact case, so `FILE` falls back to `folder`, and a blank path becomes
  // null.
  EXPECT_EQ(a["project_name"], "");
  EXPECT_EQ(a["project_root_type"], "folder");
  EXPECT_TRUE(a["project_root_path"].is_null());
  const auto b =
      ok(run("create_project", {{"name", nullptr}, {"rootType", "file"}, {"rootPath", "~/x"}}));
  EXPECT_EQ(b["project_name"], "Untitled");
  EXPECT_EQ(b["project_root_type"], "file");
  // The tilde is stored as typed and not expanded to the home folder.
  EXPECT_EQ(b["project_root_path"], "~/x");
  EXPECT_EQ(fails(run("create_project", {{"name", 3}})),
            "invalid args `name` for command `create_project`: invalid type: integer `3`, expected "
            "a string");
}

TEST_F(ProjectCommands, ProjectsCreatedInOneMinuteGetTheirOwnOutputFolders) {
  utils::ScopedFixedClock clock(*utils::parse_rfc3339("2024-03-05T09:07:59+00:00"));
  const auto a = ok(run("create_project", json::object()));
  const auto b = ok(run("create_project", json::object()));
  // No project record uses this name, just a folder on disk. That is enough to make it taken, so
  // the third project moves on from -3 to -4.
  fs::create_directories(library() / "2024-03-05_0907-3");
  const auto c = ok(run("create_project", json::object()));
  EXPECT_EQ(a["internal_folder_name"], "2024-03-05_0907");
  EXPECT_EQ(b["internal_folder_name"], "2024-03-05_0907-2");
  EXPECT_EQ(c["internal_folder_name"], "2024-03-05_0907-4");
}

TEST_F(ProjectCommands, DeleteNeverRemovesAnOutputFolderAnotherProjectUses) {
  const std::string a = create();
  const std::string b = create();
  for (const auto& id : {a, b}) {
    auto m = store::read_project_metadata(id);
    ASSERT_TRUE(m);
    m->internal_folder_name = "shared";
    ASSERT_TRUE(store::write_project_metadata(id, *m));
  }
  fs::create_directories(library() / "shared");
  // Project b still names the same folder, so deleting a must leave it. Once b goes too, nothing
  // refers to the folder and it is removed.
  EXPECT_EQ(ok(run("delete_project", id_args(a))), true);
  EXPECT_TRUE(fs::exists(library() / "shared"));
  EXPECT_EQ(ok(run("delete_project", id_args(b))), true);
  EXPECT_FALSE(fs::exists(library() / "shared"));

  // A stored name that is not one plain folder removes no output folder at all.
  const std::string c = create();
  auto m = store::read_project_metadata(c);
  // Joined to the library path, `..` would mean the folder above it, and deleting that would take
  // the whole library along. The file written to Documents shows whether anything outside was
  // removed.
  m->internal_folder_name = "..";
  ASSERT_TRUE(store::write_project_metadata(c, *m));
  home_.write("Documents/keep.txt", "x");
  EXPECT_EQ(ok(run("delete_project", id_args(c))), true);
  EXPECT_TRUE(fs::exists(home_.path() / "Documents" / "keep.txt"));
  EXPECT_TRUE(fs::exists(library()));
}

TEST_F(ProjectCommands, BadProjectIdsAreRefusedBeforeAnyFileIsTouched) {
  // Covers an empty id, the two dot names, both kinds of slash and an absolute path: each would
  // lead somewhere other than a single folder below `projects`.
  for (const std::string bad : {"", ".", "..", "a/b", "..\\x", "/abs"}) {
    for (const std::string name :
         {"load_project", "load_project_summary", "delete_project", "open_in_finder"}) {
      const std::string e = fails(run(name, id_args(bad)));
      EXPECT_TRUE(e.starts_with("Invalid project id ")) << name << " " << bad << ": " << e;
    }
    const std::string e =
        fails(run("update_project", {{"projectId", bad}, {"updates", json::object()}}));
    EXPECT_TRUE(e.starts_with("Invalid project id ")) << bad << ": " << e;
  }
  // Not even the application's data folder has been created, so the id was checked before the
  // store was opened.
  EXPECT_FALSE(fs::exists(support()));
}

TEST_F(ProjectCommands, ArgumentErrors) {
  EXPECT_EQ(fails(run("load_project", {{"project_id", "x"}})),
            "invalid args `projectId` for command `load_project`: command load_project missing "
            "required key projectId");
  EXPECT_EQ(fails(run("load_project", {{"projectId", nullptr}})),
            "invalid args `projectId` for command `load_project`: invalid type: null, expected a "
            "string");
  const std::string id = create();
  const auto before = ok(run("load_project", id_args(id)));
  // A value of the wrong type refuses the whole update, unlike an unknown status text, which is
  // replaced by a default. The comparison with `before` shows that nothing was saved, the
  // timestamp included.
  EXPECT_EQ(fails(run("update_project", {{"projectId", id}, {"updates", {{"project_name", 5}}}})),
            "invalid args `updates` for command `update_project`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(
      fails(run("update_project", {{"projectId", id}, {"updates", {{"excluded_paths", "x"}}}})),
      "invalid args `updates` for command `update_project`: invalid type: string \"x\", "
      "expected a sequence");
  EXPECT_EQ(ok(run("load_project", id_args(id))), before);
  // This id has a valid form, so it passes the check on ids and fails later, when no record is
  // found.
  EXPECT_EQ(fails(run("load_project", id_args("no-such-project"))),
            "Project metadata not found: no-such-project");
}

TEST_F(ProjectCommands, ListOrderAndWarnings) {
  const std::string older = create();
  const std::string newer = create();
  // Sets the update times a day apart, because two projects created in quick succession would not
  // give a dependable order.
  for (const auto& [id, t] : {std::pair{older, "2024-01-01T00:00:00+00:00"},
                              std::pair{newer, "2024-01-02T00:00:00+00:00"}}) {
    auto m = store::read_project_metadata(id);
    m->updated_at = t;
    ASSERT_TRUE(store::write_project_metadata(id, *m));
  }
  // Prepares the other cases: a folder without a record and a loose file, which are not listed at
  // all, and two projects with unreadable records, which are. The three folders under the older
  // path serve the storage warning at the end.
  home_.write(".local/share/Vellumark/projects/unrelated/notes.txt", "x");
  home_.write(".local/share/Vellumark/projects/stray-file", "x");
  home_.write(".local/share/Vellumark/projects/broken/.vellumark.json", "{");
  home_.write(".local/share/Vellumark/projects/corrupt/metadata.db", std::string(4096, 'x'));
  home_.write("Library/Application Support/Scrivmoor/projects/l1/metadata.db", "");
  home_.write("Library/Application Support/Scrivmoor/projects/l2/metadata.db", "");
  home_.write("Library/Application Support/Scrivmoor/projects/l3/.vellumark.json", "");

  const auto listed = ok(run("list_projects", json::object()));
  // Two readable projects, newest first, and then two damaged ones.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["project_id"], newer);
  EXPECT_EQ(listed[1]["project_id"], older);
  EXPECT_FALSE(listed[0].contains("damaged_reason"));
  // Projects whose records cannot be read come last, each as damaged with the reason.
  std::map<std::string, std::string> damaged;
  for (std::size_t i = 2; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i]["project_name"], listed[i]["project_id"]);
    EXPECT_EQ(listed[i]["project_status"], "error");
    // Collected by id because the test does not rely on the order of the damaged projects among
    // themselves.
    damaged[listed[i]["project_id"].get<std::string>()] =
        listed[i]["damaged_reason"].get<std::string>();
  }
  ASSERT_EQ(damaged.size(), 2u);
  EXPECT_TRUE(damaged["broken"].starts_with("Failed to parse metadata JSON: "))
      << damaged["broken"];
  EXPECT_EQ(damaged["corrupt"], "Failed to enable WAL mode: file is not a database");
  // Trying to open the file must not change it: all 4096 bytes are still there for a later repair.
  EXPECT_EQ(utils::read_file(projects() / "corrupt" / "metadata.db").value_or(""),
            std::string(4096, 'x'));
  const auto skipped = logs_containing("Skipped 'broken'");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("[WARN] [projects] Skipped 'broken' (unreadable metadata): "
                                     "Failed to parse metadata JSON: "))
      << skipped[0];
  EXPECT_TRUE(skipped[0].ends_with(". Directory left intact; repair or restore from backup."));
  EXPECT_TRUE(fs::exists(projects() / "broken" / ".vellumark.json"));
  // The warning compares the 3 older folders with the 2 projects that loaded; the damaged ones do
  // not count as loaded, though the list shows them.
  const auto storage = logs_containing("[WARN] [storage] Found 3 project folder(s) under legacy "
                                       "path \"");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_NE(storage[0].find("\" but only 2 loaded from \"" + projects().string() + "\"."),
            std::string::npos);
}

TEST_F(ProjectCommands, SummaryReportsAndStoresAMovedRoot) {
  const fs::path root = home_.path() / "src";
  fs::create_directories(root);
  const std::string id = ok(run("create_project", {{"rootPath", root.string()}}))["project_id"];
  const auto before = ok(run("load_project", id_args(id)));
  const auto healthy = ok(run("load_project_summary", id_args(id)));
  EXPECT_EQ(healthy["project_status"], "default");
  EXPECT_EQ(healthy.size(), 18u);

  fs::rename(root, home_.path() / "moved");
  const auto summary = ok(run("load_project_summary", id_args(id)));
  // The summary looks for the root on disk each time. The folder existed at the first call, and
  // after the rename it is gone from the recorded path.
  EXPECT_EQ(summary["project_status"], "missing");
  const auto stored = ok(run("load_project", id_args(id)));
  EXPECT_EQ(stored["project_status"], "missing");
  // The new status is saved without touching the update time. Otherwise a mere look at a project
  // would move it to the top of the list, which is sorted by that time.
  EXPECT_EQ(stored["updated_at"], before["updated_at"]);
  EXPECT_EQ(logs_containing("local project location failed fs check project_id=" + id).size(), 1u);
}

TEST_F(ProjectCommands, DeleteAllRemovesFoldersOnly) {
  create();
  create();
  home_.write(".local/share/Vellumark/projects/loose.txt", "x");
  fs::create_directories(projects() / "empty");
  // The two projects and the folder named `empty`: a folder needs no record to be removed and
  // counted, whereas the loose file is neither.
  EXPECT_EQ(ok(run("delete_all_projects", json::object())), 3);
  EXPECT_TRUE(fs::exists(projects() / "loose.txt"));
  EXPECT_EQ(ok(run("delete_all_projects", json::object())), 0);
}

// Opening the folder itself is covered with a stand-in default application in the test tool's
// suite; here only what is refused before anything is opened.
class OpenInFinder : public ProjectCommands {
protected:
  // Stores a chosen folder name directly, with no check on its form, and does not create the
  // folder in the library.
  std::string project_with_output(const std::string& folder) {
    const std::string id = create();
    auto m = store::read_project_metadata(id);
    m->internal_folder_name = folder;
    EXPECT_TRUE(store::write_project_metadata(id, *m));
    return id;
  }
};

TEST_F(OpenInFinder, RefusesMissingFoldersAndNamesThatAreNotOneFolder) {
  const std::string id = project_with_output("out");
  // The name `out` is acceptable, so the refusal comes from the folder not being there.
  EXPECT_EQ(fails(run("open_in_finder", id_args(id))), "Project directory does not exist");
  // This path climbs out of the library. The error speaks of the name and not of a missing folder,
  // so its form is judged before the disk is consulted.
  const std::string escaping = project_with_output("../..");
  EXPECT_TRUE(
      fails(run("open_in_finder", id_args(escaping))).starts_with("Invalid output folder name"));
}

} // namespace
} // namespace vellumark::store
