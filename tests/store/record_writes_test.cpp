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

namespace vellumark::store {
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
    ASSERT_TRUE(utils::write_file(legacy, std::string(kLegacyWithShortcuts)));

    for (const auto& command : before) {
      json args = json::object();
      if (command != "list_projects")
        args["projectId"] = "p1";
      if (command == "update_project")
        args["updates"] = {{"project_name", "Renamed"}};
      call_ok(command, args);
    }
    // The repair wrote the folder name and kept every other key.
    auto file = json::parse(*utils::read_file(legacy));
    EXPECT_EQ(file["internal_folder_name"], "2024-03-05_0907");
    EXPECT_EQ(file["shortcuts"][0]["id"], "s1");
    EXPECT_EQ(file["future_key"]["kept"], true);
    if (fs::exists(projects() / "p1" / ".vellumark.json.backup")) {
      auto backup = json::parse(*utils::read_file(projects() / "p1" / ".vellumark.json.backup"));
      EXPECT_EQ(backup["shortcuts"][0]["id"], "s1");
    }

    const auto shortcuts = call_ok("get_global_shortcuts", json::object());
    ASSERT_EQ(shortcuts.size(), 1u) << shortcuts.dump();
    EXPECT_EQ(shortcuts[0]["id"], "s1");
    EXPECT_EQ(shortcuts[0]["path"], "/home/me/Docs");
    EXPECT_EQ(shortcuts[0]["label"], "Docs");
  }
}

// Sends commands together through one dispatcher and waits for all their replies.
class Concurrent {
public:
  void send(std::string name, json args) {
    auto done = std::make_shared<std::promise<app::CommandResult>>();
    replies_.push_back(done->get_future());
    names_.push_back(name);
    EXPECT_TRUE(dispatcher_.dispatch(name, std::move(args), app_, [done](app::CommandResult r) {
      done->set_value(std::move(r));
    }));
  }
  void wait_ok() {
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      auto r = replies_[i].get();
      EXPECT_TRUE(r) << names_[i] << ": " << (r ? "" : r.error());
    }
    replies_.clear();
    names_.clear();
  }

private:
  testing::QuietHandle app_;
  app::Dispatcher dispatcher_{app::command_table(), 8};
  std::vector<std::future<app::CommandResult>> replies_;
  std::vector<std::string> names_;
};

TEST_F(RecordWrites, ConcurrentSummaryHealKeepsTheSelectionUpdatedMeanwhile) {
  // Every project's root is gone, so each summary heals its status to "missing" and writes it;
  // each update sets the status back, so the next summary writes again.
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    const auto created =
        call_ok("create_project", {{"rootPath", (home_.path() / "gone").string()}});
    ids.push_back(created["project_id"].get<std::string>());
  }
  Concurrent together;
  for (int round = 0; round < 3; ++round) {
    for (const auto& id : ids) {
      together.send("load_project_summary", {{"projectId", id}});
      together.send("update_project",
                    {{"projectId", id},
                     {"updates",
                      {{"selected_paths", {"/sel/" + id + "/" + std::to_string(round)}},
                       {"project_status", "default"}}}});
      together.send("load_project_summary", {{"projectId", id}});
    }
    together.wait_ok();
  }
  int lost = 0;
  for (const auto& id : ids) {
    const auto record = call_ok("load_project", {{"projectId", id}});
    if (record["selected_paths"] != json::array({"/sel/" + id + "/2"}))
      ++lost;
  }
  EXPECT_EQ(lost, 0);
  // The heal still lands once nothing races it.
  const auto healed = call_ok("load_project_summary", {{"projectId", ids[0]}});
  EXPECT_EQ(healed["project_status"], "missing");
  EXPECT_EQ(call_ok("load_project", {{"projectId", ids[0]}})["project_status"], "missing");
}

// Two edits of different fields of one project, made at once (the page saves the name and the
// instructions as they are typed): each writes its own field, so neither undoes the other.
TEST_F(RecordWrites, ConcurrentUpdatesOfDifferentFieldsAreBothKept) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i)
    ids.push_back(call_ok("create_project", json::object())["project_id"].get<std::string>());
  Concurrent together;
  for (int round = 0; round < 3; ++round) {
    const std::string r = std::to_string(round);
    for (const auto& id : ids) {
      together.send("update_project",
                    {{"projectId", id}, {"updates", {{"project_name", "Name " + r}}}});
      together.send("update_project",
                    {{"projectId", id}, {"updates", {{"custom_instructions", "Say " + r}}}});
      together.send("update_project",
                    {{"projectId", id}, {"updates", {{"selected_paths", {"/sel/" + r}}}}});
    }
    together.wait_ok();
  }
  int lost = 0;
  for (const auto& id : ids) {
    const auto record = call_ok("load_project", {{"projectId", id}});
    if (record["project_name"] != "Name 2" || record["custom_instructions"] != "Say 2" ||
        record["selected_paths"] != json::array({"/sel/2"}))
      ++lost;
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(RecordWrites, UnreadableSharedShortcutsAreKeptAsideBeforeTheNextSave) {
  const std::vector<std::string> broken = {
      R"({"shortcuts":[{"id":"1","path":"/precious","type":"local"},])",
      R"({"shortcuts":[{"id":"1","type":"local"}]})",
      "\x01not json",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    fs::remove_all(support());
    fs::create_directories(support());
    const fs::path file = support() / "global_shortcuts.json";
    ASSERT_TRUE(utils::write_file(file, text));

    EXPECT_TRUE(call_ok("get_global_shortcuts", json::object()).empty());
    EXPECT_FALSE(logs_containing("global_shortcuts.json could not be read").empty());
    call_ok("set_global_shortcuts",
            {{"list", {{{"id", "n"}, {"path", "/new"}, {"type", "local"}}}}});
    call_ok("set_global_shortcuts", {{"list", json::array()}});

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(support()))
      if (e.path().filename().string().starts_with("global_shortcuts.json.bak-"))
        aside.push_back(e.path());
    // Kept once, when the unreadable file was first replaced; later saves replace readable ones.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*utils::read_file(aside[0]), text);
    EXPECT_EQ(*utils::read_file(file), "{\n  \"shortcuts\": []\n}");
  }
}

} // namespace
} // namespace vellumark::store