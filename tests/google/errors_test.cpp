// A refused status from Gmail or Drive ends each command with its own text, the status with its
// reason phrase and the service's body; a Retry-After is not acted on (nothing is retried).

#include "google_fixture.hpp"

#include <gtest/gtest.h>

namespace vellumark::testing {
namespace {

using nlohmann::json;

// Arms the fake server with a refusal for one route, runs one command and compares the whole error
// text it gives back. The first test crosses seven commands with five statuses. The second covers
// failures that carry no HTTP status: an account without tokens, and a port where no server
// answers. Both read the fake's per-route request log to show how many requests a command sent.
class GoogleErrorsTest : public GoogleApiTest {};

TEST_F(GoogleErrorsTest, EveryRefusedStatusGivesTheCommandsText) {
  struct Command {
    const char* name;
    json args;
    const char* route;
    const char* prefix;
  };
  const std::vector<Command> commands = {
      {"list_gmail_labels", json::object(), FakeGoogle::kLabels, "Labels request failed"},
      {"list_gmail_messages", {{"label", "INBOX"}}, FakeGoogle::kMessages, "List messages failed"},
      {"get_gmail_message", {{"messageId", "m1"}}, FakeGoogle::kMessage, "Get message failed"},
      {"get_gmail_thread", {{"threadId", "t1"}}, FakeGoogle::kThread, "Get thread failed"},
      {"list_drive_files", {{"folderId", "f"}}, FakeGoogle::kFiles, "List Drive files failed"},
      {"list_shared_drive_files", json::object(), FakeGoogle::kFiles,
       "List shared Drive files failed"},
      {"get_drive_file", {{"fileId", "f1"}}, FakeGoogle::kFile, "Get Drive file failed"},
  };
  struct Status {
    int code;
    const char* text;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Status> statuses = {
      {401, "401 Unauthorized", {}},
      {403, "403 Forbidden", {}},
      {404, "404 Not Found", {}},
      {429, "429 Too Many Requests", {{"Retry-After", "30"}}},
      {500, "500 Internal Server Error", {}},
  };
  for (const auto& status : statuses) {
    for (const auto& command : commands) {
      const std::string body =
          R"({"error":{"code":)" + std::to_string(status.code) + R"(,"message":"refused"}})";
      google_->fail(command.route, {status.code, body, status.headers});
      // The log grows over the whole loop and two commands share kFiles, so the check compares
      // with a count taken just before the call. A fixed number would break on the second status;
      // a retry would show as before + 2.
      const std::size_t before = google_->seen(command.route).size();
      json args = command.args;
      args["accountId"] = kAccount;
      // For labels and 401 this is "Labels request failed: 401 Unauthorized - " followed by the
      // JSON body unchanged.
      EXPECT_EQ(error_of(call(command.name, args)),
                std::string(command.prefix) + ": " + status.text + " - " + body)
          << command.name;
      EXPECT_EQ(google_->seen(command.route).size(), before + 1) << command.name;
    }
  }
}

TEST_F(GoogleErrorsTest, NoReplyAndNoAccountAreReportedBeforeAnyRequest) {
  EXPECT_EQ(error_of(call("list_drive_files", {{"accountId", "nobody"}})),
            "No tokens found for account: nobody");
  EXPECT_EQ(error_of(call("list_gmail_labels", {{"accountId", "nobody"}})),
            "No tokens found for account: nobody");
  EXPECT_EQ(google_->seen(FakeGoogle::kFiles).size() + google_->seen(FakeGoogle::kLabels).size(),
            0u);

  // Starts from the current endpoints so that the others stay as the fixture set them.
  auto e = accounts::remote_endpoints();
  e.google_gmail = e.google_drive = "http://127.0.0.1:" + std::to_string(closed_port());
  accounts::set_remote_endpoints(e);
  // Without a status the command uses another prefix, "Failed to get thread: " instead of "Get
  // thread failed"; the transport's own words after it are left open.
  EXPECT_TRUE(error_of(call("get_gmail_thread", {{"accountId", kAccount}, {"threadId", "t"}}))
                  .starts_with("Failed to get thread: "));
  EXPECT_TRUE(error_of(call("list_shared_drive_files", {{"accountId", kAccount}}))
                  .starts_with("Failed to list shared Drive files: "));
}

} // namespace
} // namespace vellumark::testing
