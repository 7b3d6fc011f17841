#pragma once
// What the Microsoft tests share: the sign-in fixture (fresh token store, fake identity
// platform, captured log lines) with Graph pointed at a fake of its own, and one connected
// account whose token is good for years.

#include "accounts/accounts_fixture.hpp"
#include "support/fake_graph.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vellumark::testing {

inline constexpr const char* kAccount = "ms-account-1";
inline constexpr const char* kToken = "graph-token-1";
inline constexpr const char* kLater = "2200-01-01T00:00:00+00:00";

class MicrosoftTest : public AccountsTest {
protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped())
      return;
    graph_ = std::make_unique<FakeGraph>();
    auto e = accounts::remote_endpoints();
    e.microsoft_graph = graph_->base();
    accounts::set_remote_endpoints(e);
    ASSERT_TRUE(store::secure_storage::store_microsoft_tokens(kAccount, "m@example.org", kToken,
                                                              "refresh-1", kLater, {}));
  }

  // One command through the table, for the connected account.
  app::CommandResult run(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    if (!args.contains("accountId"))
      args["accountId"] = kAccount;
    return call(name, std::move(args));
  }

  void reply_json(const std::string& path, const nlohmann::json& body, int status = 200) {
    graph_->reply(path, GraphReply{status, body.dump(), "application/json", {}});
  }

  std::unique_ptr<FakeGraph> graph_;
};

} // namespace vellumark::testing
