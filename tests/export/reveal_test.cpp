/*
 * Sends reveal, open and package commands to the test tool as JSON lines and checks both the
 * replies and what the desktop was asked to do. FakeHandler puts a recording script behind the
 * default application for folders and addresses, and FakeFileManager answers ShowItems on a
 * session bus from its own thread. The handler runs apart from the tool, so its log is polled
 * instead of read once. Tests that leave the bus out give the tool a bus address that leads
 * nowhere, which forces the folder to be opened through the handler; the bus tests are skipped
 * unless their environment variable is set.
 */
#include "export/reveal.hpp"

#include "support/invoke_tool.hpp"
#include "utils/fs.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vellumark::testing::shell_quoted;
using vellumark::testing::TempDir;

// Runs requests through the test tool with `env` in front of it; returns the output lines.
std::vector<std::string> run_invoke(const TempDir& dir, const std::string& env,
                                    const std::string& input) {
  return vellumark::testing::run_invoke(dir / "home", input, env);
}

// Built through the JSON library so that quotes and backslashes in a path are escaped; the newline
// ends the request.
std::string reveal_line(const fs::path& p) {
  return nlohmann::json(
             {{"cmd", "reveal_export_in_finder"}, {"args", {{"primaryOutputPath", p.string()}}}})
             .dump() +
         "\n";
}

// Gives an empty string for a successful reply, and also for one with no `ok` key, so comparing
// with a message fails in both cases.
std::string error_of(const std::string& line) {
  auto j = nlohmann::json::parse(line);
  return j.value("ok", true) ? std::string() : j["error"].get<std::string>();
}

// The desktop's default application for folders and web addresses as GIO finds it: a .desktop
// file made the default by a mimeapps.list, in a data folder that is all XDG_DATA_DIRS names, so
// nothing else installed on the machine answers. It records the arguments it was started with,
// one a line.
struct FakeHandler {
  TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  fs::path log = dir / "opened.log";
  FakeHandler() {
    // The script appends, so the log gathers the lines of all runs that share this handler. printf
    // repeats its format for each argument, so a folder name wrongly split at its spaces would
    // show as several lines.
    const auto script = dir.write("bin/opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " +
                                                    shell_quoted(log.string()) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    const std::string types[] = {"inode/directory", "x-scheme-handler/http",
                                 "x-scheme-handler/https", "x-scheme-handler/mailto"};
    std::string listed;
    std::string defaults = "[Default Applications]\n";
    // Each type goes both into the application's MimeType list and into the defaults, so the entry
    // is known to handle the type and is also the one chosen for it.
    for (const auto& type : types) {
      listed += type + ";";
      defaults += type + "=vellumark-test-opener.desktop\n";
    }
    dir.write("handler/applications/vellumark-test-opener.desktop",
              "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + script.string() +
                  " %u\nMimeType=" + listed + "\n");
    dir.write("handler/applications/mimeapps.list", defaults);
    fs::create_directories(dir / "empty");
  }
  // `installed` false: the same desktop without the handler, so nothing opens folders.
  std::string env(bool installed = true, bool with_bus = false) const {
    // The result is a run of shell assignments placed before the tool's command, hence the quoting
    // of the path.
    std::string e =
        "XDG_DATA_DIRS=" + shell_quoted((dir / (installed ? "handler" : "empty")).string());
    // Keeps a file manager on the session bus of whoever runs the tests from answering in place of
    // the handler.
    if (!with_bus)
      e += " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vellumark-no-bus";
    return e;
  }
  // The handler runs on its own once started: waits until it has written `lines` lines.
  std::string opened(std::size_t lines = 1) const {
    // `lines` counts from the handler's creation, not from the last call, so a second run in the
    // same test waits for 2. At the time limit the text so far is returned, and the caller's
    // comparison then fails showing it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < limit) {
      text = vellumark::utils::read_file(log).value_or("");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }
};

TEST(RevealExport, WithoutAFileManagerOpensTheFolder) {
  FakeHandler opener;
  TempDir dir;
  // Shell syntax in a name reaches the handler as plain text, in one argument.
  const std::string folder = "Notes $(touch pwned); `x` 'q'";
  const auto part = dir.write(folder + "/Notes_context_2025-03-09-v1.md", "x");
  fs::create_symlink(part, dir / "link.md");

  auto lines = run_invoke(dir, opener.env(), reveal_line(part));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"ok":true,"value":null})");
  EXPECT_EQ(opener.opened(), (dir / folder).string() + "\n");

  lines = run_invoke(dir, opener.env(), reveal_line(dir / "link.md"));
  EXPECT_EQ(lines.at(0), R"({"ok":true,"value":null})"); // a link to a file is a file
  // The link's own folder is opened, not the folder of the file it points to. The first line is
  // still there from the run before.
  EXPECT_EQ(opener.opened(2), (dir / folder).string() + "\n" + dir.path().string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir / folder / "pwned"));

  // No file manager and no application for folders: the desktop's reason.
  lines = run_invoke(dir, opener.env(false), reveal_line(part));
  const std::string error = error_of(lines.at(0));
  EXPECT_TRUE(error.starts_with("Failed to reveal in the file manager: ")) << error;
  // Only the presence of a reason after the prefix is checked, not its wording.
  EXPECT_GT(error.size(), std::string_view("Failed to reveal in the file manager: ").size());
}

TEST(RevealExport, OnlyExistingFilesAreRevealed) {
  FakeHandler opener;
  TempDir dir;
  const auto gone = dir.write("Notes/old.md", "x");
  fs::remove(gone);
  ::mkfifo((dir / "pipe").c_str(), 0600);
  // A folder, a deleted file, a named pipe and a name that was never created. The quote in the
  // last one shows that the path is written into the message as a JSON string, with the quote
  // escaped.
  const fs::path cases[] = {dir / "Notes", gone, dir / "pipe", dir / "Notes/a\"b.md"};
  std::string input;
  for (const auto& p : cases)
    input += reveal_line(p);
  const auto lines = run_invoke(dir, opener.env(), input);
  // One reply comes back for each request, in order, so lines[i] belongs to cases[i].
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(error_of(lines[i]), "Not a file: " + nlohmann::json(cases[i].string()).dump())
        << lines[i];
  }
  EXPECT_FALSE(fs::exists(opener.log)); // nothing was started
}

// A pack's folder and the web addresses the page opens go to the same default handlers.
TEST(DesktopOpener, OpensThePacksFolderAndWebAddressesWithTheDefaultApplication) {
  FakeHandler opener;
  TempDir dir;
  const auto created = run_invoke(dir, opener.env(),
                                  R"({"cmd":"create_project"})"
                                  "\n");
  ASSERT_EQ(created.size(), 1u);
  const auto project = nlohmann::json::parse(created[0])["value"];
  const std::string id = project["project_id"];
  // run_invoke uses dir / "home" as the tool's home, so the library folder is looked for beneath
  // it.
  const fs::path output = dir / "home" / "Documents" / "Vellumark Library" /
                          project["internal_folder_name"].get<std::string>();
  const std::string open_folder =
      nlohmann::json({{"cmd", "open_in_finder"}, {"args", {{"projectId", id}}}}).dump() + "\n";
  const auto open_url = [](const std::string& url) {
    return nlohmann::json({{"cmd", "open_url"}, {"args", {{"url", url}}}}).dump() + "\n";
  };

  // Creating the project does not leave its folder on disk, so the first request has to fail; the
  // test then makes the folder itself and repeats the request.
  auto lines = run_invoke(dir, opener.env(), open_folder);
  EXPECT_EQ(error_of(lines.at(0)), "Project directory does not exist");
  fs::create_directories(output);
  lines = run_invoke(dir, opener.env(),
                     open_folder + open_url("https://example.com/a?x=1;$(touch%20pwned)") +
                         open_url("mailto:ann@example.com"));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines)
    EXPECT_EQ(l, R"({"ok":true,"value":null})");
  // Each handler runs on its own, so their lines may come in any order.
  auto opened = opener.opened(3);
  std::vector<std::string> got;
  // Cuts the log at each newline and leaves the newline out; text after the last newline would be
  // dropped, but opened(3) has waited for three whole lines.
  for (std::size_t at = 0, end; (end = opened.find('\n', at)) != std::string::npos; at = end + 1)
    got.push_back(opened.substr(at, end - at));
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = {
      output.string(), "https://example.com/a?x=1;$(touch%20pwned)", "mailto:ann@example.com"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // The home is the same, so the project and its folder still exist and the missing handler is the
  // only thing that can fail.
  lines = run_invoke(dir, opener.env(false), open_folder + open_url("https://example.com/"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(error_of(lines[0]).starts_with("Failed to open in the file manager: ")) << lines[0];
  EXPECT_EQ(error_of(lines[1]),
            "Failed to open URL: No application is registered as handling this address");
}

TEST(ExportPackage, IsNotImplementedAndTouchesNothing) {
  TempDir dir;
  // The first request has all its arguments and reaches the command; the second lacks outputPath
  // and is turned down while its arguments are read, so its error differs.
  const auto lines =
      run_invoke(dir, "",
                 R"({"cmd":"export_package","args":{"projectId":"p1","outputPath":")" +
                     (dir / "out.zip").string() + "\"}}\n" +
                     R"({"cmd":"export_package","args":{"projectId":"p1"}})" + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"ok":false,"error":"Not implemented"})");
  EXPECT_EQ(error_of(lines[1]), "invalid args `outputPath` for command `export_package`: command "
                                "export_package missing required key outputPath");
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
  // The tool's start-up prepares the token store, as the application's does; the command itself
  // writes nothing: no pack library, no project, no export.
  std::vector<std::string> written;
  if (fs::exists(dir / "home")) {
    for (const auto& e : fs::recursive_directory_iterator(dir / "home"))
      if (e.is_regular_file())
        written.push_back(fs::relative(e.path(), dir / "home").string());
  }
  for (const auto& file : written)
    EXPECT_TRUE(file.starts_with(".local/share/Vellumark/")) << file;
  EXPECT_FALSE(fs::exists(dir / "home" / "Documents"));
}

// The desktop's file manager on a private session bus: owns org.freedesktop.FileManager1 and
// records the items it was asked to show, or answers every call with an error.
class FakeFileManager {
public:
  // Returns only when the name is owned or lost, so a request sent after construction cannot
  // arrive before the object is registered.
  explicit FakeFileManager(bool fail) : fail_(fail) {
    // Started in the body because thread_ is declared ahead of mutex_, ready_ and state_, which
    // run() uses; in the initialiser list the thread could touch them before they exist.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != State::starting; });
  }
  ~FakeFileManager() {
    {
      // The loop is read under the lock that its owner sets and clears it under.
      std::lock_guard lock(mutex_);
      // A null loop means run() is already past its loop, or never entered it, and only the join
      // is left. While the lock is held run() cannot clear loop_, and it releases the context only
      // after that, so both pointers stay valid for this call. The quit is handed to the context
      // so that it runs on the loop's thread.
      if (loop_ != nullptr) {
        g_main_context_invoke(
            context_,
            [](gpointer l) {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop_);
      }
    }
    // Joined with the lock released, since run() needs the mutex to clear loop_ before it can end.
    thread_.join();
  }
  bool owns_name() {
    std::lock_guard lock(mutex_);
    return state_ == State::owned;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

private:
  enum class State { starting, owned, lost };

  void run() {
    context_ = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // when they are registered. Without this they would go to the global context, which nothing
    // here runs, and the constructor would wait for ever.
    g_main_context_push_thread_default(context_);
    {
      std::lock_guard lock(mutex_);
      loop_ = g_main_loop_new(context_, FALSE);
    }
    // Errors are not collected; a null bus leads to State::lost below, so the constructor still
    // returns and owns_name() gives false.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The argument types have to match the "(as&s)" format that the handler reads: an array of
    // strings, then one string.
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          auto* me = static_cast<FakeFileManager*>(self);
          if (me->fail_) {
            g_dbus_method_invocation_return_dbus_error(call, "org.example.Failed", "no window");
            return;
          }
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          // The iterator is allocated and must be freed; the strings read with & are borrowed from
          // `params`, so each uri is copied into shown_.
          g_variant_get(params, "(as&s)", &it, &startup);
          const gchar* uri = nullptr;
          {
            std::lock_guard lock(me->mutex_);
            while (g_variant_iter_next(it, "&s", &uri))
              me->shown_.emplace_back(uri);
          }
          g_variant_iter_free(it);
          // Replied to after the uris are stored, so a caller that has its answer can rely on
          // shown() holding them. A null value stands for the empty result that ShowItems
          // declares.
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    guint object = 0;
    guint owner = 0;
    if (bus != nullptr && info != nullptr) {
      // The object is registered before the name is requested, so whoever sees the name can
      // already call it.
      object =
          g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeFileManager*>(self)->set_state(State::owned);
          },
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeFileManager*>(self)->set_state(State::lost);
          },
          this, nullptr);
      // Blocks until the destructor quits the loop; the state callbacks are run from here too, so
      // an owned name means that the loop is running.
      g_main_loop_run(loop_);
      g_bus_unown_name(owner);
      g_dbus_connection_unregister_object(bus, object);
    } else {
      set_state(State::lost);
    }
    if (info != nullptr)
      g_dbus_node_info_unref(info);
    if (bus != nullptr)
      g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
    {
      // Cleared under the lock so that the destructor sees either a live loop or null; the context
      // is released only afterwards.
      std::lock_guard lock(mutex_);
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    g_main_context_unref(context_);
  }
  // The first result ends `starting`. After that only a loss changes the state, so an owned name
  // can become lost but a lost one never becomes owned again.
  void set_state(State s) {
    std::lock_guard lock(mutex_);
    if (state_ == State::starting || s == State::lost)
      state_ = s;
    ready_.notify_all();
  }

  bool fail_;
  std::thread thread_;
  // Set by run() before it publishes loop_ under the mutex, so whoever finds loop_ set under that
  // lock may use the context.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards loop_, state_ and shown_, which the test's thread and the bus thread share.
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::starting;
  std::vector<std::string> shown_;
};

// These need a session bus of their own (run by the suite's private-bus entry).
bool on_private_bus() {
  // Only the variable's presence counts; an empty value turns the tests on as well.
  return std::getenv("VELLUMARK_PRIVATE_SESSION_BUS") != nullptr;
}

TEST(RevealOverSessionBus, TheFileManagerShowsTheFile) {
  if (!on_private_bus())
    GTEST_SKIP() << "needs a private session bus";
  FakeFileManager manager(false);
  ASSERT_TRUE(manager.owns_name());
  FakeHandler opener;
  TempDir dir;
  const auto part = dir.write("My Notes/Notes_context_2025-03-09-v1.md", "x");
  // The handler is installed here too, so the missing log below shows that the folder was not
  // opened in addition to the file being shown.
  const auto lines = run_invoke(dir, opener.env(true, true), reveal_line(part));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"ok":true,"value":null})");
  // The space in "My Notes" becomes %20 in the uri, the form the file manager is expected to
  // receive. The string is allocated by GLib, hence g_free.
  gchar* uri = g_filename_to_uri(part.c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_FALSE(fs::exists(opener.log));
}

TEST(RevealOverSessionBus, AFailingFileManagerFallsBackToTheFolder) {
  if (!on_private_bus())
    GTEST_SKIP() << "needs a private session bus";
  // Declared outside the inner block so that its log covers both runs, while the file manager
  // leaves the bus between them.
  FakeHandler opener;
  TempDir dir;
  const auto part = dir.write("Notes/a.md", "x");
  {
    FakeFileManager manager(true);
    ASSERT_TRUE(manager.owns_name());
    const auto lines = run_invoke(dir, opener.env(true, true), reveal_line(part));
    EXPECT_EQ(lines.at(0), R"({"ok":true,"value":null})");
    // The error reply from the bus does not reach the user: the command succeeds because the
    // folder is opened instead.
    EXPECT_EQ(opener.opened(), (dir / "Notes").string() + "\n");
  }
  // No file manager on the bus at all.
  const auto lines = run_invoke(dir, opener.env(true, true), reveal_line(part));
  EXPECT_EQ(lines.at(0), R"({"ok":true,"value":null})");
  EXPECT_EQ(opener.opened(2), (dir / "Notes").string() + "\n" + (dir / "Notes").string() + "\n");
}

} // namespace
