/*
 * Gives the sign-in tests one RecordingHandle and one command dispatcher for the whole program
 * and, through AccountsTest, a fake remote server, a new token database, known environment values
 * and a captured log for each test. Tests run commands through call or send raw HTTP through
 * raw_exchange, then look at events, log lines or the database. Events and log lines are kept
 * behind mutexes and handed out as copies, so a test can read them while other threads add more.
 */
#pragma once
// What the sign-in tests share: one application handle that records events (the listener keeps
// the handle of its first start, so the whole program uses one), the command table behind it, a
// fresh fake of the remote services and a fresh token store per test, and the log lines.

#include "accounts/callback_listener.hpp"
#include "accounts/endpoints.hpp"
#include "accounts/oauth_flows.hpp"
#include "app/command_table.hpp"
#include "store/secure_storage.hpp"
#include "support/fake_remote.hpp"
#include "support/http_server.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::testing {

struct SeenEvent {
  std::string name;
  nlohmann::json payload;
};

class RecordingHandle : public handler::AppHandle {
public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    cv_.notify_all();
  }
  std::vector<SeenEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenEvent> events_;
};

// The listener of this program listens on a free port and gives up on a silent client quickly.
inline RecordingHandle& recording_app() {
  // Runs once, on the first call, and sets the port before the handle exists. The handle is never
  // deleted, so it stays valid for threads and statics that end late.
  static RecordingHandle* app = [] {
    accounts::set_listener_settings(
        {static_cast<std::uint16_t>(free_port()), std::chrono::milliseconds(1500)});
    return new RecordingHandle;
  }();
  return *app;
}

// Runs a command and waits for its reply. The callback refers to the local promise, so the wait
// must come before the return; it has no time limit, so a handled command must answer. An
// unhandled name records a test failure and returns the not-found error without waiting.
inline app::CommandResult call(std::string_view name,
                               nlohmann::json args = nlohmann::json::object()) {
  static app::Dispatcher dispatcher(app::command_table(), 2);
  std::promise<app::CommandResult> promise;
  auto reply = promise.get_future();
  const bool handled =
      dispatcher.dispatch(name, std::move(args), recording_app(),
                          [&](app::CommandResult r) { promise.set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  if (!handled)
    return std::unexpected(app::command_not_found(name));
  return reply.get();
}

inline int listener_port() {
  // Puts the test settings in place before the port is read.
  recording_app();
  return accounts::listener_settings().port;
}

// Sends the chunks (with a pause between them) to 127.0.0.1:port and reads the reply until the
// server closes the connection.
inline std::string raw_exchange(int port, const std::vector<std::string>& chunks,
                                std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to " << port;
    return {};
  }
  // Three chunks with a gap of 100 ms pause twice. MSG_NOSIGNAL makes sending to a closed
  // connection fail instead of raising a signal that would end the program.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0 && gap.count() > 0)
      std::this_thread::sleep_for(gap);
    ::send(fd, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection; an error or the 5-second limit on each recv
    // also ends the loop, and what came before is still returned.
    if (n <= 0)
      break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// A request as a browser on this machine sends it to the listener.
inline std::string local_request(const std::string& line, const std::string& extra_headers = "",
                                 const std::string& body = "") {
  // Each extra header must end with its own CR LF, since the one added after them closes the
  // header section. No Content-Length is added, so a caller with a body supplies it.
  return line + "\r\nHost: 127.0.0.1:" + std::to_string(listener_port()) + "\r\n" + extra_headers +
         "\r\n" + body;
}

// Runs SQL on accounts.db behind the store's back; the first column of the first row, if any.
inline std::optional<std::string> raw_sql(const std::string& sql) {
  auto path = store::secure_storage::storage_path();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.value_or("").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::optional<std::string> out;
  // A plain UPDATE or DELETE completes in this one step and gives no value, as does a NULL column.
  // The text belongs to the statement, so it is copied before sqlite3_finalize.
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

class AccountsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("VELLUMARK_TEST_SESSION") == nullptr)
      GTEST_SKIP() << "needs the keyring session of tests/support/with_keyring.sh";
    fake_ = std::make_unique<FakeRemote>();
    accounts::RemoteEndpoints e;
    e.google_accounts = e.google_people = e.microsoft_identity = e.microsoft_graph = fake_->base();
    accounts::set_remote_endpoints(e);
    set_env("SUPABASE_URL", fake_->base() + "/");
    set_env("SUPABASE_PUBLISHABLE_KEY", "sb_publishable_test_key");
    set_env("MICROSOFT_APPLICATION_CLIENT_ID", " ms-client-1 ");
    set_env("VELLUMARK_GOOGLE_CLIENT_ID", "google-client-1.apps.example");
    set_env("VELLUMARK_GOOGLE_REDIRECT_URI", "https://app.example/auth/callback/google");
    std::error_code ec;
    // Must come before the schema is created, so that no token of an earlier test remains. The
    // error code keeps a missing file from throwing.
    std::filesystem::remove(store::secure_storage::storage_path().value_or(""), ec);
    ASSERT_TRUE(store::secure_storage::init_storage_schema());
    accounts::clear_provider_flows_for_tests();
    recording_app().clear();
    // The sink holds this, so TearDown must remove it before the fixture is destroyed.
    utils::set_log_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    utils::set_log_sink_for_tests(nullptr);
    accounts::set_remote_endpoints({});
    // Variables that were not set before are removed, not left empty. A skipped SetUp also leads
    // here, with nothing saved.
    for (const auto& [name, old] : saved_env_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void set_env(const std::string& name, const std::string& value) {
    // Only the first change saves the old value, so setting a name twice still restores what stood
    // before the test.
    if (!saved_env_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) {
    // Goes through set_env so that the old value is saved for TearDown.
    set_env(name, "");
    ::unsetenv(name.c_str());
  }

  std::vector<std::string> logs() const {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }
  // Every log line joined, for searching.
  std::string log_text() const {
    std::string all;
    for (const auto& l : logs())
      all += l + "\n";
    return all;
  }

  std::unique_ptr<FakeRemote> fake_;

private:
  mutable std::mutex log_mutex_;
  std::vector<std::string> logs_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

} // namespace vellumark::testing
