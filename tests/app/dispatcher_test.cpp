/*
 * Checks how a command name and its JSON arguments become one reply, using a small table made for
 * these tests. The fixture builds that table around one shared Calls record, which most handlers
 * fill in as they run, and gives the table to a dispatcher. Its call() sends a command, blocks for
 * the reply and then waits until the workers are idle, so a test can read the record afterwards
 * without racing a worker. Tests about timing or many requests at once use the dispatcher
 * directly. The last test leaves the dispatcher aside and checks which event names an application
 * handle lets through.
 */
#include "app/command_table.hpp"
#include "handler/arg_decode.hpp"
#include "support/sanitizers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vellumark::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Drops every event, for tests that need a handle to pass on but look only at replies.
class NullHandle : public handler::AppHandle {
public:
  void emit(std::string_view, const json&) override {}
};

// Written by handlers, possibly on a pool thread, and read by the test's thread. Handlers take the
// mutex for the plain fields. The tests read those without it, which holds only because they first
// wait for the workers or because the command ran inline.
struct Calls {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::thread::id thread;
  // What the last listing was given, as its handler received it.
  std::string dir_path;
  // Empty when the page left the argument out or sent null, so that case stays distinct from an
  // explicit false.
  std::optional<bool> show_hidden;
};

// Arguments structs of one command per kind of argument, as the application's own declare theirs.
struct DirectoryArgs {
  std::string dir_path;
  // The optional type is what lets the argument be absent or null; a plain string member reports a
  // fault in both cases.
  std::optional<bool> show_hidden;
  // Pairs each JSON key with the member it fills. Keys are in camelCase and must match as written,
  // and the order of the pairs decides which fault is reported when several arguments are bad.
  static constexpr auto args() {
    return std::tuple{handler::arg("dirPath", &DirectoryArgs::dir_path),
                      handler::arg("showHidden", &DirectoryArgs::show_hidden)};
  }
};
struct TokenArgs {
  std::string access_token;
  std::string refresh_token;
  // Takes whole JSON numbers only: the cases below expect both the string "3600" and the number
  // 1.5 to be refused as not being an i64.
  std::int64_t expires_in = 0;
  std::string scope;
  static constexpr auto args() {
    return std::tuple{handler::arg("accessToken", &TokenArgs::access_token),
                      handler::arg("refreshToken", &TokenArgs::refresh_token),
                      handler::arg("expiresIn", &TokenArgs::expires_in),
                      handler::arg("scope", &TokenArgs::scope)};
  }
};
struct PathsArgs {
  // A bad element is reported against the whole argument: ["/a", 7] gives a fault for `paths` that
  // names the integer 7.
  std::vector<std::string> paths;
  static constexpr auto args() { return std::tuple{handler::arg("paths", &PathsArgs::paths)}; }
};
struct PackageArgs {
  std::string project_id;
  std::string output_path;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &PackageArgs::project_id),
                      handler::arg("outputPath", &PackageArgs::output_path)};
  }
};
struct OverrideArgs {
  std::string project_id;
  std::string epub_uri;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &OverrideArgs::project_id),
                      handler::arg("epubUri", &OverrideArgs::epub_uri)};
  }
};

// A small table with one command per kind of argument and mode.
std::vector<CommandEntry> fixture_table(Calls& calls) {
  // Holds the record by reference, so the copies of this closure inside the other handlers all
  // write to the same Calls, which must therefore outlive the table.
  auto record = [&calls] {
    std::lock_guard lock(calls.mutex);
    ++calls.count;
    // Comparing this with the test's own thread tells an inline run from one on the pool.
    calls.thread = std::this_thread::get_id();
  };
  // The generic first parameter lets one closure serve commands whose argument structs differ.
  auto echo = [record](const auto&, handler::AppHandle&) -> CommandResult {
    record();
    return ordered_json("done");
  };
  auto list_directory = [record, &calls](const DirectoryArgs& args,
                                         handler::AppHandle&) -> CommandResult {
    // Must come before the lock below: record() locks the same mutex itself, and a std::mutex may
    // not be locked twice by one thread.
    record();
    std::lock_guard lock(calls.mutex);
    calls.dir_path = args.dir_path;
    calls.show_hidden = args.show_hidden;
    return ordered_json("done");
  };
  // Fails as a command that is not written yet.
  auto failing = [record](const auto&, handler::AppHandle&) -> CommandResult {
    record();
    return std::unexpected(std::string("Not implemented"));
  };
  // Leaves by an exception, since at() on an empty object throws, where the failing handler
  // returns its error as a value.
  auto throwing = [](const handler::NoArgs&, handler::AppHandle&) -> CommandResult {
    return ordered_json(json::object().at("missing").get<std::string>());
  };
  // Asks for more memory than any machine has, inline or on the pool as the page chooses.
  auto exhausting = [record](const handler::NoArgs&, handler::AppHandle&) -> CommandResult {
    // Counted before the allocation, so the test can see that the handler was entered even though
    // it never returns a value.
    record();
    std::string held(4096, 'x');
    // 2^62 bytes is 4 EiB, so operator new throws std::bad_alloc. Calling the function directly
    // matters: a compiler may drop an unused new-expression, but not this call. The string above
    // is live at that moment and is freed as the stack unwinds.
    void* more = ::operator new (std::size_t{1} << 62);
    ::operator delete(more);
    return ordered_json(held.size());
  };
  using M = CommandMode;
  // The mode decides the thread: task entries go to the worker pool, inline_ ones run inside
  // dispatch(). The exhausting handler is listed under both, so each path meets the same failure.
  return {
      command<handler::NoArgs>("list_projects", M::task, echo),
      command<handler::ProjectArgs>("load_project", M::task, echo),
      command<DirectoryArgs>("list_directory_contents", M::task, list_directory),
      command<TokenArgs>("store_google_oauth_tokens", M::task, echo),
      command<PathsArgs>("validate_paths", M::task, echo),
      command<PackageArgs>("export_package", M::task, failing),
      command<handler::NoArgs>("get_global_shortcuts", M::inline_, echo),
      command<OverrideArgs>("set_epub_override", M::inline_, failing),
      command<handler::NoArgs>("broken", M::task, throwing),
      command<handler::NoArgs>("exhaust_memory", M::task, exhausting),
      command<handler::NoArgs>("exhaust_memory_inline", M::inline_, exhausting),
  };
}

class DispatcherTest : public ::testing::Test {
protected:
  // The order of these members matters. The table's handlers refer to calls and the dispatcher is
  // made from the table, so each has to exist before the next; destruction runs the other way, and
  // the dispatcher goes before the record.
  Calls calls;
  std::vector<CommandEntry> table = fixture_table(calls);
  Dispatcher dispatcher{table, 4};
  NullHandle app;

  // Dispatches and waits for the one reply; nothing when the name was not handled.
  std::optional<CommandResult> call(std::string_view name, json args) {
    std::promise<CommandResult> promise;
    auto future = promise.get_future();
    std::atomic<int> replies{0};
    // Only the first reply is passed on, because setting a promise twice throws. Any further one
    // is just counted, so that it shows up in the check below.
    const bool handled = dispatcher.dispatch(name, std::move(args), app, [&](CommandResult r) {
      if (replies++ == 0)
        promise.set_value(std::move(r));
    });
    // A name that was not handled brings no reply, so waiting on the future here would block for
    // good.
    if (!handled)
      return std::nullopt;
    auto result = future.get();
    // The reply can arrive while its task is still finishing. Waiting here lets a second reply be
    // counted and keeps the callback from touching these locals after the function has returned.
    dispatcher.wait_idle();
    EXPECT_EQ(replies.load(), 1);
    return result;
  }
};

// Near misses in case, spacing and punctuation must all be turned down, and the count of zero
// shows that none of them reached a handler.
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
  // The first star opens the optional from call(), the second the expected that holds the
  // handler's value.
  EXPECT_EQ(**found, ordered_json("done"));
}

// Compares whole texts, since the page receives them as they are. Each begins with the argument
// and the command, followed by the cause.
TEST_F(DispatcherTest, ArgumentFaultsAreReportedWithTheirTexts) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // A misspelt key counts as a missing one: project_id gives the same text as an empty object. A
  // key that is there with null is a type fault instead.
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
    // Has to stop the test, because error() on an expected that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), c.error);
  }
  EXPECT_EQ(calls.count.load(), 0) << "no operation runs after a decoding fault";
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeAbsentOrNullAndUnknownKeysAreIgnored) {
  const std::vector<std::pair<json, std::optional<bool>>> cases = {
      {json{{"dirPath", "/tmp"}}, std::nullopt},
      {json{{"dirPath", "/tmp"}, {"showHidden", nullptr}}, std::nullopt},
      {json{{"dirPath", "/tmp"}, {"showHidden", true}, {"extra", 1}}, true},
  };
  for (const auto& [args, show_hidden] : cases) {
    SCOPED_TRACE(args.dump());
    auto reply = call("list_directory_contents", args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->has_value());
    EXPECT_EQ(calls.dir_path, "/tmp");
    // Compares optionals, so the absent and the null case must both leave the member empty and not
    // false.
    EXPECT_EQ(calls.show_hidden, show_hidden);
  }
  EXPECT_EQ(calls.count.load(), 3);
}

// Uses dispatch() directly, because the waiting in call() would hide a late reply. Nothing here
// waits, so a flag that is already set shows that the reply came first.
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

// Both commands are tasks, one that returns an error and one that throws. The thread can be read
// without the lock because call() has waited for the workers.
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
  // One run for each name: both handlers were entered, and neither was tried again after failing.
  EXPECT_EQ(calls.count.load(), 2);
  // A task sent after the failures shows that the pool still takes work.
  auto after = call("list_projects", json::object());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, ordered_json("done"));
}

// Replies may come from several workers at once and in any order, so the callback locks. A
// multiset keeps equal texts apart: 64 times "done" counts as 64, where a set would hold one.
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
  // Until this returns, callbacks may still write to the locals above; after it the set can be
  // read without the lock.
  dispatcher.wait_idle();
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(replies.count("done"), static_cast<std::size_t>(kRequests));
}

// The accepted names hold letters, hyphens, underscores, colons and slashes. The refused ones are
// an empty name and names with a space, dots, a letter outside ASCII and a semicolon.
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
  // Exactly the four accepted names reached emit(), so a refused name is stopped before it and not
  // merely reported.
  EXPECT_EQ(app.sent.size(), 4u);
}

} // namespace
} // namespace vellumark::app
