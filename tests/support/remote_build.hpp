#pragma once
// A build driven through the command table against a fake Gmail and Drive and a fake Graph, with
// one connected Google and one connected Microsoft account whose tokens are good for years. The
// token store is the real one, so the suites run in a keyring session of their own.

#include "accounts/endpoints.hpp"
#include "store/secure_storage.hpp"
#include "support/build_commands.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/fake_remote.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace vellumark::testing {

inline constexpr const char* kGoogleAccount = "g-account-1";
inline constexpr const char* kMicrosoftAccount = "ms-account-1";

class RemoteBuild : public BuildCommands {
protected:
  void SetUp() override {
    BuildCommands::SetUp();
    if (std::getenv("VELLUMARK_TEST_SESSION") == nullptr)
      GTEST_SKIP() << "needs the keyring session of tests/support/with_keyring.sh";
    remote_ = std::make_unique<FakeRemote>();
    // Routes of the test's own answer first: they are registered before the fake Google's.
    add_routes(*remote_);
    google_ = std::make_unique<FakeGoogle>(*remote_);
    graph_ = std::make_unique<FakeGraph>();
    accounts::RemoteEndpoints e;
    e.google_accounts = e.google_people = e.microsoft_identity = remote_->base();
    e.google_gmail = e.google_drive = remote_->base();
    e.microsoft_graph = graph_->base();
    accounts::set_remote_endpoints(e);
    namespace secure_storage = store::secure_storage;
    ASSERT_TRUE(secure_storage::init_storage_schema());
    ASSERT_TRUE(secure_storage::store_tokens(kGoogleAccount, "me@example.com", google_->token,
                                             "refresh-1", kTokensLater, {}));
    ASSERT_TRUE(secure_storage::store_microsoft_tokens(
        kMicrosoftAccount, "m@example.org", "graph-token-1", "refresh-2", kTokensLater, {}));
  }
  void TearDown() override {
    accounts::set_remote_endpoints({});
    BuildCommands::TearDown();
  }

  virtual void add_routes(FakeRemote&) {}

  static constexpr const char* kTokensLater = "2200-01-01T00:00:00+00:00";
  std::unique_ptr<FakeRemote> remote_;
  std::unique_ptr<FakeGoogle> google_;
  std::unique_ptr<FakeGraph> graph_;
};

} // namespace vellumark::testing
