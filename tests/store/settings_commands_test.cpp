/*
 * Runs the application's commands by name with JSON arguments and checks both the returned value
 * and what is left on disk under a test home. `ok` takes the value of a call that should succeed,
 * `fails` the error text of one that should be refused. Within a test, later calls read the files
 * that earlier ones wrote, so the order of the steps matters. Several checks go round the
 * commands, through `read_settings`, `write_settings` or the raw file bytes, to show what a call
 * really stored or left alone.
 */
#include "store/settings_commands.hpp"

#include "store/global_shortcuts_commands.hpp"
#include "store/migrate_commands.hpp"
#include "store/settings.hpp"
#include "support/command_fixture.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using AppCommands = testing::CommandTest;

TEST_F(AppCommands, LastProjectAndSettings) {
  EXPECT_TRUE(ok(run("get_last_project_id", json::object())).is_null());
  EXPECT_TRUE(ok(run("save_last_project_id", {{"projectId", "abc"}})).is_null());
  EXPECT_EQ(ok(run("get_last_project_id", json::object())), "abc");

  // The new record replaces the stored one instead of being merged into it: only `theme` is sent,
  // so the `abc` saved above is gone and the file equals the defaults with a dark theme.
  EXPECT_TRUE(ok(run("update_settings", {{"newSettings", {{"theme", "dark"}}}})).is_null());
  store::GlobalSettings expected;
  expected.theme = "dark";
  EXPECT_EQ(*store::read_settings(), expected);
  EXPECT_EQ(ok(run("get_settings", json::object())).dump(), store::to_json(expected).dump());

  // Arguments are decoded from JSON that is already parsed, so these messages name the argument
  // and the command but carry no line or column.
  EXPECT_EQ(fails(run("update_settings", {{"newSettings", {{"theme", 5}}}})),
            "invalid args `newSettings` for command `update_settings`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(fails(run("update_settings", {{"newSettings", nullptr}})),
            "invalid args `newSettings` for command `update_settings`: invalid type: null, "
            "expected struct GlobalSettings");
  EXPECT_EQ(*store::read_settings(), expected);

  // Saving the project id must fail too when the file cannot be parsed: starting again from
  // defaults would overwrite the text, which has to stay byte for byte.
  fs::create_directories(support());
  ASSERT_TRUE(utils::write_file(support() / "settings.json", "{oops"));
  EXPECT_TRUE(
      fails(run("get_settings", json::object())).starts_with("Failed to parse settings JSON: "));
  EXPECT_TRUE(fails(run("save_last_project_id", {{"projectId", "x"}}))
                  .starts_with("Failed to parse settings JSON: "));
  EXPECT_EQ(*utils::read_file(support() / "settings.json"), "{oops");
}

TEST_F(AppCommands, ApplicationData) {
  EXPECT_EQ(ok(run("get_app_support_dir", json::object())), support().string());
  EXPECT_TRUE(fs::is_directory(support() / "projects"));
  EXPECT_TRUE(fs::is_directory(support() / "logs"));
  EXPECT_EQ(ok(run("get_app_version", json::object())), "1.0.3");
  // An unfamiliar `level` is accepted while a missing one is refused, and the accepted message
  // leaves no file in the logs folder.
  EXPECT_TRUE(ok(run("write_log", {{"message", "m"}, {"level", "anything"}})).is_null());
  EXPECT_TRUE(fs::is_empty(support() / "logs"));
  EXPECT_EQ(fails(run("write_log", {{"message", "m"}})),
            "invalid args `level` for command `write_log`: command write_log missing required key "
            "level");
}

TEST_F(AppCommands, SetGlobalShortcuts) {
  // Paths are normalised on saving: backslashes become slashes and the trailing one goes, so
  // `C:\Docs\` is stored as `C:/Docs`. Entries 2 and 3 end up with the same id and path, yet both
  // are kept in order.
  const json list =
      json::array({{{"id", "1"}, {"path", "C:\\Docs\\"}, {"type", "local"}},
                   {{"id", "2"}, {"path", "/Users/a/b/"}, {"type", "drive"}, {"label", "B"}},
                   {{"id", "2"}, {"path", "/Users/a/b"}, {"type", "local"}}});
  const auto saved = ok(run("set_global_shortcuts", {{"list", list}}));
  // Comparing dumped text also pins the key order and shows that `label` is left out, not written
  // as null, when it was not given.
  EXPECT_EQ(saved.dump(), R"([{"id":"1","path":"C:/Docs","type":"local"},)"
                          R"({"id":"2","path":"/Users/a/b","type":"drive","label":"B"},)"
                          R"({"id":"2","path":"/Users/a/b","type":"local"}])");
  // The migrated flag is stored before the list is read back, and the result must then be exactly
  // what the set command returned.
  ASSERT_TRUE(store::write_settings([] {
    store::GlobalSettings s;
    s.shortcuts_migrated_from_projects = true;
    return s;
  }()));
  EXPECT_EQ(ok(run("get_global_shortcuts", json::object())), saved);

  // One bad entry refuses the whole list: the first shortcut here is valid, but `Local` with a
  // capital fails the case-sensitive type check, and the file keeps its earlier bytes.
  const std::string before = *utils::read_file(support() / "global_shortcuts.json");
  EXPECT_EQ(
      fails(run("set_global_shortcuts", {{"list",
                                          {{{"id", "x"}, {"path", "/ok"}, {"type", "drive"}},
                                           {{"id", "y"}, {"path", "/p"}, {"type", "Local"}}}}})),
      "Invalid shortcut type 'Local': expected 'local' or 'drive'");
  EXPECT_EQ(*utils::read_file(support() / "global_shortcuts.json"), before);
  EXPECT_TRUE(fails(run("set_global_shortcuts", {{"list", {{{"id", "x"}, {"type", "drive"}}}}}))
                  .ends_with("missing field `path`"));

  // An empty list is a valid value that clears the stored shortcuts, not an error or a request to
  // keep them.
  EXPECT_EQ(ok(run("set_global_shortcuts", {{"list", json::array()}})),
            nlohmann::ordered_json::array());
  EXPECT_EQ(ok(run("get_global_shortcuts", json::object())), nlohmann::ordered_json::array());
}

TEST_F(AppCommands, MigrateWithoutProjects) {
  // The command creates the application folders first, so the projects folder is there, empty.
  EXPECT_EQ(ok(run("migrate_json_to_sqlite", json::object())), nlohmann::ordered_json::array());
  // A project without a metadata file yields a result row with `success` false rather than a
  // failed command, and asking for it must not create its folder. An id that would climb out of
  // the projects folder fails the command itself.
  const auto one = ok(run("migrate_json_to_sqlite", {{"projectId", "p"}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["success"], false);
  EXPECT_EQ(one[0]["error"], "JSON metadata file not found");
  EXPECT_FALSE(fs::exists(projects() / "p"));
  EXPECT_TRUE(fails(run("migrate_json_to_sqlite", {{"projectId", "../x"}}))
                  .starts_with("Invalid project id "));
}

TEST_F(AppCommands, MigrateEveryProjectFolder) {
  const std::string good =
      R"({"project_id":"good","project_name":"G","created_at":"c","updated_at":"u",)"
      R"("selected_paths":[],"custom_instructions":"","custom_labels":{"a":"1","b":"2"},)"
      R"("engine_version":"1","internal_folder_name":"f","checksums":{"/x":"h"}})";
  // Four entries give three results: `plain-file` is not a folder and is skipped, while `empty` is
  // a folder and is reported as lacking metadata. The `[]` of `bad` is valid JSON but not an
  // object, so it fails in decoding.
  home_.write(".local/share/Vellumark/projects/good/.vellumark.json", good);
  home_.write(".local/share/Vellumark/projects/bad/.vellumark.json", "[]");
  home_.write(".local/share/Vellumark/projects/plain-file", "x");
  fs::create_directories(projects() / "empty");

  // A null `projectId` means the same as leaving it out: every project folder is migrated, and one
  // failure does not stop the others.
  const auto results = ok(run("migrate_json_to_sqlite", {{"projectId", nullptr}}));
  ASSERT_EQ(results.size(), 3u);
  // Results are looked up by id so that the test does not depend on the order in which folders are
  // listed.
  std::map<std::string, nlohmann::ordered_json> by_id;
  for (const auto& r : results)
    by_id[r["project_id"]] = r;

  const auto& g = by_id.at("good");
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"project_id", "success", "files_migrated", "labels_migrated",
                                      "outputs_migrated", "error", "duration_ms"}));
  EXPECT_EQ(g["success"], true);
  // `selected_paths` is empty, so the one file counted matches the single `checksums` entry; the
  // two labels are `a` and `b`.
  EXPECT_EQ(g["files_migrated"], 1);
  EXPECT_EQ(g["labels_migrated"], 2);
  EXPECT_EQ(g["outputs_migrated"], 0);
  EXPECT_TRUE(g["error"].is_null());

  const auto& b = by_id.at("bad");
  EXPECT_EQ(b["success"], false);
  EXPECT_EQ(b["files_migrated"], 0);
  EXPECT_TRUE(b["error"].get<std::string>().starts_with("Failed to parse metadata JSON: "));
  EXPECT_EQ(by_id.at("empty")["error"], "JSON metadata file not found");

  // One project at a time: a failure is the command's error.
  EXPECT_TRUE(fails(run("migrate_json_to_sqlite", {{"projectId", "bad"}}))
                  .starts_with("Failed to parse metadata JSON: "));
  // A second run counts as success, with the reason given in `error`, so a caller must not take a
  // non-null `error` alone for a failure.
  const auto again = ok(run("migrate_json_to_sqlite", {{"projectId", "good"}}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["error"], "Database already exists (already migrated)");
  EXPECT_EQ(again[0]["success"], true);
}

} // namespace
} // namespace vellumark::store
