#include "app/command_table.hpp"
#include "handler/arg_decode.hpp"
#include "support/sanitizers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace vellumark::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class NullHandle : public handler::AppHandle {
public:
  void emit(std::string_view, const json&) override {}
};

struct Calls {
  std::atomic<int> count{0};
  std::mutex mutex;
  json last_args;
  std::thread::id thread;
};

// The first fault of a handler's decoding, in the order it reads its arguments; the
// dispatcher hands the arguments over untouched, so the handlers below decode them as the
// application's own do.
template <class... Decoded>
std::optional<std::string> first_fault(const std::expected<Decoded, std::string>&... decoded) {
  std::optional<std::string> fault;
  const auto note = [&fault](const auto& d) {
    if (!fault && !d)
      fault = d.error();
  };
  (note(decoded), ...);
  return fault;
}

// A small table with one command per kind of argument and mode.
std::vector<CommandEntry> fixture_table(Calls& calls) {
  auto record = [&calls](const json& args) {
    std::lock_guard lock(calls.mutex);
    ++calls.count;
    calls.last_args = args;
    calls.thread = std::this_thread::get_id();
  };
  auto echo = [record](const json& args, handler::AppHandle&) -> CommandResult {
    record(args);
    return ordered_json("done");
  };
  auto load_project = [echo](const json& args, handler::AppHandle& app) -> CommandResult {
    auto id = handler::required_arg<std::string>(args, "projectId", "load_project");
    if (!id)
      return std::unexpected(id.error());
    return echo(args, app);
  };
  auto list_directory = [echo](const json& args, handler::AppHandle& app) -> CommandResult {
    constexpr std::string_view kName = "list_directory_contents";
    if (auto fault = first_fault(handler::required_arg<std::string>(args, "dirPath", kName),
                                 handler::optional_arg<bool>(args, "showHidden", kName)))
      return std::unexpected(*fault);
    return echo(args, app);
  };
  auto store_tokens = [echo](const json& args, handler::AppHandle& app) -> CommandResult {
    constexpr std::string_view kName = "store_google_oauth_tokens";
    if (auto fault = first_fault(handler::required_arg<std::string>(args, "accessToken", kName),
                                 handler::required_arg<std::string>(args, "refreshToken", kName),
                                 handler::required_arg<std::int64_t>(args, "expiresIn", kName),
                                 handler::required_arg<std::string>(args, "scope", kName)))
      return std::unexpected(*fault);
    return echo(args, app);
  };
  auto validate_paths = [echo](const json& args, handler::AppHandle& app) -> CommandResult {
    auto paths = handler::required_arg<std::vector<std::string>>(args, "paths", "validate_paths");
    if (!paths)
      return std::unexpected(paths.error());
    return echo(args, app);
  };
  // Decodes its two text arguments, then fails as a command that is not written yet.
  auto failing = [record](std::string name, std::string first, std::string second) {
    return [=](const json& args, handler::AppHandle&) -> CommandResult {
      if (auto fault = first_fault(handler::required_arg<std::string>(args, first, name),
                                   handler::required_arg<std::string>(args, second, name)))
        return std::unexpected(*fault);
      record(args);
      return std::unexpected(std::string("Not implemented"));
    };
  };
  auto throwing = [](const json& args, handler::AppHandle&) -> CommandResult {
    return ordered_json(args.at("missing").get<std::string>());
  };
  // Asks for more memory than any machine has, inline or on the pool as the page chooses.
  auto exhausting = [record](const json& args, handler::AppHandle&) -> CommandResult {
    record(args);
    std::string held(4096, 'x');
    void* more = ::operator new (std::size_t{1} << 62);
    ::operator delete(more);
    return ordered_json(held.size());
  };
  using M = CommandMode;
  return {
      {"list_projects", M::task, {}, echo},
      {"load_project", M::task, {required<std::string>("projectId")}, load_project},
      {"list_directory_contents",
       M::task,
       {required<std::string>("dirPath"), optional<bool>("showHidden")},
       list_directory},
      {"store_google_oauth_tokens",
       M::task,
       {required<std::string>("accessToken"), required<std::string>("refreshToken"),
        required<std::int64_t>("expiresIn"), required<std::string>("scope")},
       store_tokens},
      {"validate_paths", M::task, {required<std::vector<std::string>>("paths")}, validate_paths},
      {"export_package",
       M::task,
       {required<std::string>("projectId"), required<std::string>("outputPath")},
       failing("export_package", "projectId", "outputPath")},
      {"get_global_shortcuts", M::inline_, {}, echo},
      {"set_epub_override",
       M::inline_,
       {required<std::string>("projectId"), required<std::string>("epubUri")},
       failing("set_epub_override", "projectId", "epubUri")},
      {"broken", M::task, {}, throwing},
      {"exhaust_memory", M::task, {}, exhausting},
      {"exhaust_memory_inline", M::inline_, {}, exhausting},
  };
}

class DispatcherTest : public ::testing::Test {
protected:
  Calls calls;
  std::vector<CommandEntry> table = fixture_table(calls);
  Dispatcher dispatcher{table, 4};
  NullHandle app;

  // Dispatches and waits for the one reply; nothing when the name was not handled.
  std::optional<CommandResult> call(std::string_view name, json args) {
    std::promise<CommandResult> promise;
    auto future = promise.get_future();
    std::atomic<int> replies{0};
    const bool handled = dispatcher.dispatch(name, std::move(args), app, [&](CommandResult r) {
      if (replies++ == 0)
        promise.set_value(std::move(r));
    });
    if (!handled)
      return std::nullopt;
    auto result = future.get();
    dispatcher.wait_idle();
    EXPECT_EQ(replies.load(), 1);
    return result;
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"List_projects", "LIST_PROJECTS", "list_projects ", " list_projects",
                           "list_project", "list-projects", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::object()).has_value());
  }
  EXPECT_EQ(command_not_found("list_project"), "Command list_project not found");
  EXPECT_EQ(calls.count.load(), 0);

  auto found = call("list_projects", json::object());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(**found, ordered_json("done"));
}

TEST_F(DispatcherTest, ArgumentFaultsAreReportedWithTheirTexts) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"load_project", json::object(),
       "invalid args `projectId` for command `load_project`: command load_project missing "
       "required key projectId"},
      {"load_project",
       {{"project_id", "p1"}},
       "invalid args `projectId` for command `load_project`: command load_project missing "
       "required key projectId"},
      {"load_project",
       {{"projectId", nullptr}},
       "invalid args `projectId` for command `load_project`: invalid type: null, expected a "
       "string"},
      {"load_project",
       {{"projectId", 5}},
       "invalid args `projectId` for command `load_project`: invalid type: integer `5`, "
       "expected a string"},
      {"list_directory_contents",
       {{"dirPath", "/tmp"}, {"showHidden", "yes"}},
       "invalid args `showHidden` for command `list_directory_contents`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"store_google_oauth_tokens",
       {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", "3600"}, {"scope", "s"}},
       "invalid args `expiresIn` for command `store_google_oauth_tokens`: invalid type: string "
       "\"3600\", expected i64"},
      {"store_google_oauth_tokens",
       {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", 1.5}, {"scope", "s"}},
       "invalid args `expiresIn` for command `store_google_oauth_tokens`: invalid type: "
       "floating point `1.5`, expected i64"},
      {"validate_paths",
       {{"paths", {"/a", 7}}},
       "invalid args `paths` for command `validate_paths`: invalid type: integer `7`, expected a "
       "string"},
      {"validate_paths",
       {{"paths", "/a"}},
       "invalid args `paths` for command `validate_paths`: invalid type: string \"/a\", expected "
       "a sequence"},
      // The first failing argument, in table order, is the one reported.
      {"store_google_oauth_tokens",
       {{"scope", 1}, {"accessToken", 2}},
       "invalid args `accessToken` for command `store_google_oauth_tokens`: invalid type: "
       "integer `2`, expected a string"},
      {"set_epub_override",
       {{"projectId", "p"}},
       "invalid args `epubUri` for command `set_epub_override`: command set_epub_override "
       "missing required key epubUri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = call(c.name, c.args);
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), c.error);
  }
  EXPECT_EQ(calls.count.load(), 0) << "no operation runs after a decoding fault";
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeAbsentOrNullAndUnknownKeysAreIgnored) {
  for (const json& args :
       {json{{"dirPath", "/tmp"}}, json{{"dirPath", "/tmp"}, {"showHidden", nullptr}},
        json{{"dirPath", "/tmp"}, {"showHidden", true}, {"extra", 1}}}) {
    SCOPED_TRACE(args.dump());
    auto reply = call("list_directory_contents", args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->has_value());
    EXPECT_EQ(calls.last_args, args);
  }
  EXPECT_EQ(calls.count.load(), 3);
}

TEST_F(DispatcherTest, InlineCommandsReplyBeforeDispatchReturnsOnTheCallingThread) {
  bool replied = false;
  std::thread::id reply_thread;
  ASSERT_TRUE(
      dispatcher.dispatch("get_global_shortcuts", json::object(), app, [&](CommandResult r) {
        replied = r.has_value();
        reply_thread = std::this_thread::get_id();
      }));
  EXPECT_TRUE(replied);
  EXPECT_EQ(reply_thread, std::this_thread::get_id());
  EXPECT_EQ(calls.thread, std::this_thread::get_id());

  // A failing inline command answers its error the same way, without a task.
  std::optional<CommandResult> failure;
  ASSERT_TRUE(dispatcher.dispatch("set_epub_override", json{{"projectId", "p"}, {"epubUri", "e"}},
                                  app, [&](CommandResult r) { failure = std::move(r); }));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error(), "Not implemented");
  EXPECT_EQ(calls.thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TaskCommandsRunOnTheWorkerPool) {
  auto reply = call("export_package", json{{"projectId", "p"}, {"outputPath", "/o"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->error(), "Not implemented");
  EXPECT_NE(calls.thread, std::this_thread::get_id());

  auto thrown = call("broken", json::object());
  ASSERT_TRUE(thrown.has_value());
  EXPECT_FALSE(thrown->has_value()) << "an exception still gives one error reply";
}

// Memory that cannot be had fails the command that asked for it, with an error the page shows;
// the program and its other commands go on.
TEST_F(DispatcherTest, RunningOutOfMemoryIsTheCommandsError) {
  // The sanitizer's operator new reports memory it cannot give and ends the program; it never
  // throws, so there is no failed allocation for the command to report.
  if (testing::kUnderSanitizerAllocator)
    GTEST_SKIP() << "operator new does not throw under a sanitizer";
  for (const std::string name : {"exhaust_memory", "exhaust_memory_inline"}) {
    auto failed = call(name, json::object());
    ASSERT_TRUE(failed.has_value()) << name;
    ASSERT_FALSE(failed->has_value()) << name;
    EXPECT_EQ(failed->error(), "Out of memory while running " + name);
  }
  EXPECT_EQ(calls.count.load(), 2);
  auto after = call("list_projects", json::object());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, ordered_json("done"));
}

TEST_F(DispatcherTest, ConcurrentTasksEachGetOneReply) {
  constexpr int kRequests = 64;
  std::mutex mutex;
  std::multiset<std::string> replies;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(dispatcher.dispatch("load_project", json{{"projectId", std::to_string(i)}}, app,
                                    [&](CommandResult r) {
                                      std::lock_guard lock(mutex);
                                      replies.insert(r ? r->get<std::string>() : r.error());
                                    }));
  }
  dispatcher.wait_idle();
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(replies.count("done"), static_cast<std::size_t>(kRequests));
}

TEST(AppHandleTest, EventNamesAreLimitedToTheirCharacterSet) {
  struct Recording : handler::AppHandle {
    std::vector<std::string> sent;
    void emit(std::string_view event, const json&) override { sent.emplace_back(event); }
  } app;
  for (const char* ok : {"sv://progress-stage", "deep-link://new-url", "about-vellumark",
                         "oauth_callback_received"}) {
    EXPECT_TRUE(app.emit_checked(ok, nullptr).has_value()) << ok;
  }
  for (const char* bad : {"", "has space", "dots.not.allowed", "ünicode", "semi;colon"}) {
    EXPECT_FALSE(app.emit_checked(bad, nullptr).has_value()) << bad;
  }
  EXPECT_EQ(app.sent.size(), 4u);
}

} // namespace
} // namespace vellumark::app