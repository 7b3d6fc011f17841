// Operations on one project's pack, started together as a person starts them from the window:
// the export's size check rebuilds a stale pack while Continue starts the export.

#include "support/book_fixtures.hpp"
#include "support/build_commands.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace vellumark::testing {
namespace {

using ::testing::HasSubstr;

class PackOperations : public BuildCommands {};

// The window shows a failed export in a person's words; the log keeps the text as it came.
TEST_F(PackOperations, AFailedExportIsLoggedWithItsOwnText) {
  write_bytes(home_.path() / "notes" / "a.txt", "A note.");
  const std::string id = new_project({(home_.path() / "notes").string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  write_bytes(home_.path() / "blocker", "a file, not a folder");

  auto exported =
      call("export_llm_context",
           {{"projectId", id}, {"savePath", (home_.path() / "blocker" / "out").string()}});
  ASSERT_FALSE(exported);
  const auto logged = logs_containing("[export] Export failed: ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr(exported.error()));
}

TEST_F(PackOperations, AnExportStartedDuringTheSizeChecksRebuildWaitsAndFindsThePackFresh) {
  const fs::path notes = home_.path() / "notes";
  for (int i = 0; i < 200; ++i)
    write_bytes(notes / ("note-" + std::to_string(i) + ".txt"),
                "Note number " + std::to_string(i) + " of the harbour log.");
  const std::string id = new_project({notes.string()});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  write_bytes(notes / "note-7.txt", "The seventh note, rewritten after the build.");
  set_mtime(notes / "note-7.txt", -5);
  app_.take();

  // When the size check's rebuild reaches its combining stage, Continue starts the export; a
  // second build of the same pack would announce itself with a second scanning stage.
  std::mutex m;
  std::condition_variable cv;
  int scanning = 0;
  std::atomic<bool> started{false};
  std::promise<app::CommandResult> exported;
  app_.on_stage = [&](const json& stage) {
    if (stage["stage"] == "scanning") {
      std::lock_guard lock(m);
      ++scanning;
      cv.notify_all();
      return;
    }
    if (stage["stage"] != "combining" || started.exchange(true))
      return;
    EXPECT_TRUE(dispatcher_.dispatch(
        "export_llm_context",
        {{"projectId", id}, {"savePath", (home_.path() / "exports").string()}}, app_,
        [&](app::CommandResult r) { exported.set_value(std::move(r)); }));
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return scanning > 1; });
  };
  auto shape = call("export_llm_context_shape", {{"projectId", id}});
  ASSERT_TRUE(shape) << shape.error();
  ASSERT_TRUE(started.load());
  auto result = exported.get_future().get();
  ASSERT_TRUE(result) << result.error();
  app_.on_stage = nullptr;

  EXPECT_EQ(scanning, 1) << "the export rebuilt the pack the size check was rebuilding";
  for (const auto& name : individual_names(id))
    EXPECT_FALSE(name.ends_with(".pending")) << name;
  const std::string text = markdown_under(home_.path() / "exports");
  EXPECT_THAT(text, HasSubstr("The seventh note, rewritten after the build."));
  EXPECT_THAT(text, HasSubstr("Note number 199 of the harbour log."));
}

} // namespace
} // namespace vellumark::testing
