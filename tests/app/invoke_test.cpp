/*
 * Feeds lines of JSON requests to the invoke tool and compares the reply lines it gives back. Each
 * run starts with a new home folder, so the expected replies, such as empty lists, do not depend
 * on what another test stored.
 */
#include "support/invoke_tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tool uses the real HOME; here that is a fresh folder.
std::vector<std::string> run_invoke(const std::string& input) {
  // Lives until the run has handed back its lines, so the tool has its home for as long as it
  // needs it.
  vellumark::testing::TempDir dir;
  return vellumark::testing::run_invoke(dir.path() / "home", input);
}

TEST(InvokeToolTest, AnswersEveryRequestLineInOrder) {
  const auto lines = run_invoke("{\"cmd\": \"no_such_command\", \"args\": {}}\n"
                                "\n"
                                "not json\n"
                                "{\"cmd\": \"List_projects\"}\n"
                                "{\"args\": {}}\n");
  // Five lines go in and four replies come out, since the blank one gets none. The line that is
  // not JSON and the one without a cmd still get a failed reply, so the others keep their places.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"ok":false,"error":"Command no_such_command not found"})");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["ok"], false);
  EXPECT_EQ(lines[2], R"({"ok":false,"error":"Command List_projects not found"})");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["ok"], false);
}

TEST(InvokeToolTest, RunsTheApplicationsCommandTable) {
  // Also covers requests without args, or with null for them: commands that need no argument run
  // as if given an empty object.
  const auto lines = run_invoke("{\"cmd\": \"get_app_version\"}\n"
                                "{\"cmd\": \"list_project\", \"args\": {}}\n"
                                "{\"cmd\": \"load_project\", \"args\": {\"project_id\": \"p1\"}}\n"
                                "{\"cmd\": \"load_project\", \"args\": {\"projectId\": null}}\n"
                                "{\"cmd\": \"set_global_shortcuts\", \"args\": {\"list\": 5}}\n"
                                "{\"cmd\": \"get_global_shortcuts\", \"args\": null}\n"
                                "{\"cmd\": \"list_projects\"}\n");
  // Replies are compared as raw text, so the order of their keys counts too.
  const std::vector<std::string> expected = {
      R"({"ok":true,"value":"1.0.3"})",
      R"({"ok":false,"error":"Command list_project not found"})",
      R"({"ok":false,"error":"invalid args `projectId` for command `load_project`: command load_project missing required key projectId"})",
      R"({"ok":false,"error":"invalid args `projectId` for command `load_project`: invalid type: null, expected a string"})",
      R"({"ok":false,"error":"invalid args `list` for command `set_global_shortcuts`: invalid type: integer `5`, expected a sequence"})",
      R"({"ok":true,"value":[]})",
      R"({"ok":true,"value":[]})",
  };
  EXPECT_EQ(lines, expected);
}

// A fresh home has no token store yet: the tool creates it at start, as the application does, so
// account commands find their tables.
TEST(InvokeToolTest, StartsLikeTheApplicationWithTheTokenStoreReady) {
  const auto lines = run_invoke("{\"cmd\": \"get_connected_accounts\", \"args\": {}}\n");
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"ok":true,"value":[]})"}));
}

} // namespace
