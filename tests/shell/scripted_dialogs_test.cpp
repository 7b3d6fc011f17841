/*
 * Checks how prepared answers take the place of dialog results: an answer is looked up in a JSON
 * file by the dialog's name, then converted into file paths or a button choice. A JSON null means
 * a cancel, which both conversions report as success with nothing chosen, while an answer of the
 * wrong shape is a failure. Reading and converting are tested apart, so the conversion tests pass
 * JSON values directly.
 */
#include "shell/scripted_dialogs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vellumark::shell {
namespace {

using nlohmann::json;

TEST(ScriptedDialogsTest, ReadsTheAnswerOfOneDialogAndFailsWhenThereIsNone) {
  testing::TempDir dir;
  const std::string file =
      dir.write("answers.json", R"({"open": "/tmp/out", "message_box": null})").string();
  EXPECT_EQ(read_scripted_answer(file, "open").value(), json("/tmp/out"));
  // A null stored under the name counts as an answer and comes back as a value; a name that is
  // absent is an error.
  EXPECT_EQ(read_scripted_answer(file, "message_box").value(), json(nullptr));

  auto missing = read_scripted_answer(file, "pick_folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No scripted answer for the pick_folder dialog");

  for (const char* text : {"", "[\"open\"]", "{\"open\": "}) {
    const std::string bad = dir.write("bad.json", text).string();
    EXPECT_FALSE(read_scripted_answer(bad, "open")) << text;
  }
  EXPECT_FALSE(read_scripted_answer((dir / "absent.json").string(), "open"));
}

TEST(ScriptedDialogsTest, FileAnswersArePathsOrACancel) {
  struct Case {
    json answer;
    bool multiple;
    std::optional<std::vector<std::string>> paths; // nullopt: refused
  };
  // A cancel yields an empty list of paths, so an empty array is refused instead of being taken
  // for a cancel. Two paths pass when multiple is true and fail when it is false.
  const std::vector<Case> cases = {
      {nullptr, false, std::vector<std::string>{}},
      {"/tmp/a", false, std::vector<std::string>{"/tmp/a"}},
      {"/tmp/a", true, std::vector<std::string>{"/tmp/a"}},
      {json::array({"/tmp/a", "/tmp/b"}), true, std::vector<std::string>{"/tmp/a", "/tmp/b"}},
      {json::array({"/tmp/a", "/tmp/b"}), false, std::nullopt},
      {json::array(), true, std::nullopt},
      {json::array({"/tmp/a", 3}), true, std::nullopt},
      {"", false, std::nullopt},
      {true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto paths = scripted_paths(c.answer, c.multiple);
    if (c.paths) {
      ASSERT_TRUE(paths) << c.answer.dump();
      EXPECT_EQ(*paths, *c.paths);
    } else {
      EXPECT_FALSE(paths) << c.answer.dump();
    }
  }
}

TEST(ScriptedDialogsTest, AButtonAnswerMustBeOneOfTheDialogsButtons) {
  const std::vector<std::string> buttons = {"Continue", "Cancel"};
  EXPECT_EQ(scripted_button("Continue", buttons).value(), std::optional<std::string>("Continue"));
  EXPECT_EQ(scripted_button(nullptr, buttons).value(), std::nullopt);
  auto unknown = scripted_button("OK", buttons);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The scripted button \"OK\" is not one of the dialog's");
  EXPECT_FALSE(scripted_button(1, buttons));
}

} // namespace
} // namespace vellumark::shell
