// Writes of project records through the command table, as the page makes them: a write changes
// only the fields its command owns, whatever else is stored or happens meanwhile.

#include "store/database.hpp"
#include "store/metadata.hpp"
#include "support/home_fixture.hpp"
#include "support/table_call.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace vellumark::utils {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vellumark::testing::call_ok;

class RecordWrites : public testing::HomeTest {};

// An older version's project file: no output folder name yet, and its own shortcut list.
constexpr std::string_view kLegacyWithShortcuts = R"({
  "project_id": "p1",
  "project_name": "Old",
  "created_at": "2024-03-05T09:07:00+00:00",
  "updated_at": "2024-03-05T09:07:00+00:00",
  "selected_paths": [],
  "custom_instructions": "",
  "custom_labels": {},
  "engine_version": "1.0",
  "shortcuts": [{"id": "s1", "path": "/home/me/Docs/", "type": "local", "label": "Docs"}],
  "future_key": {"kept": true}
})";

TEST_F(RecordWrites, LegacyShortcutsSurviveTheFolderNameRepairInEveryOrder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> orders = {
      {"list first", {"list_projects"}},
      {"summary first", {"load_project_summary"}},
      {"listed, migrated and edited first",
       {"list_projects", "migrate_json_to_sqlite", "update_project", "list_projects"}},
  };
  for (const auto& [name, before] : orders) {
    SCOPED_TRACE(name);
    fs::remove_all(support());
    fs::create_directories(projects() / "p1");
    const fs::path legacy = projects() / "p1" / ".vellumark.json";
    ASSERT_TRUE(write_file(legacy, std::string(kLegacyWithShortcuts)));

    for (const auto& command : before) {
      json args = json::object();
      if (command != "list_projects")
        args["projectId"] = "p1";
      if (command == "update_project")
        args["updates"] = {{"project_name", "Renamed"}};
      call_ok(command, args);
    }
    // The repair wrote the folder name and kept every other key.
    auto file = json::parse(*read_file(legacy));
    EXPECT_EQ(file["internal_folder_name"], "2024-03-05_0907");
    EXPECT_EQ(file["shortcuts"][0]["id"], "s1");
    EXPECT_EQ(file["future_key"]["kept"], true);
    if (fs::exists(projects() / "p1" / ".vellumark.json.backup")) {
      auto backup = json::parse(*read_file(projects() / "p1" / ".vellumark.json.backup"));
      EXPECT_EQ(backup["shortcuts"][0]["id"], "s1");
    }

    const auto shortcuts = call_ok("get_global_shortcuts", json::object());
    ASSERT_EQ(shortcuts.size(), 1u) << shortcuts.dump();
    EXPECT_EQ(shortcuts[0]["id"], "s1");
    EXPECT_EQ(shortcuts[0]["path"], "/home/me/Docs");
    EXPECT_EQ(shortcuts[0]["label"], "Docs");
  }
}

} // namespace
} // namespace vellumark::utils
