// The connected-accounts list: order, freshness, which unreadable accounts are removed and which
// are only skipped; and opening addresses in the browser.
#include "accounts/connected_accounts.hpp"
#include "accounts_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace vellumark::accounts {
namespace {

using testing::call;
using testing::raw_sql;
namespace secure_storage = store::secure_storage;
using nlohmann::json;

// Seeds accounts straight through secure storage, damages some of them with raw SQL, and then
// checks what the get_connected_accounts command returns, what it leaves stored and what it logs.
// The tests reach the commands through call(), whose result holds either JSON or an error text,
// while the fixture brings the fake remote, the captured log and the environment helpers. The
// refused addresses use the same fixture and are judged by their error and the log lines around
// them. Seeding with the far expiry kLater keeps a listing from asking for a refresh.
constexpr const char* kLater = "2200-01-01T00:00:00+00:00";

class ConnectedAccountsTest : public testing::AccountsTest {};

TEST_F(ConnectedAccountsTest, GoogleFirstThenMicrosoftEachInStoreOrder) {
  EXPECT_EQ(call("get_connected_accounts")->dump(), "[]");
  EXPECT_NE(log_text().find("[google_auth] returning 0 google accounts to JS"), std::string::npos);
  // The stores are interleaved on purpose: m-1 goes in before the Google accounts, so the
  // Google-first order cannot come from storing time, and g-2 before g-1 rules out sorting by id.
  ASSERT_TRUE(
      secure_storage::store_microsoft_tokens("m-1", "m@x", "a", "r", kLater, {"NOTES.READ"}));
  ASSERT_TRUE(secure_storage::store_tokens("g-2", "g2@x", "a", "r", kLater, {"s"}));
  ASSERT_TRUE(secure_storage::store_tokens("g-1", "g1@x", "a", "r", kLater, {}));
  ASSERT_TRUE(secure_storage::store_microsoft_tokens("m-2", "m2@x", "a", "r", kLater,
                                                     {"https://graph.microsoft.com/Notes.Read"}));
  auto listed = call("get_connected_accounts", {{"sessionToken", "s"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& a : *listed)
    ids.push_back(a["account_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"g-2", "g-1", "m-1", "m-2"}));
  // m-1 was granted the bare scope in capitals and counts as ready, so letter case does not
  // matter; m-2 holds the same scope as a full Graph address and does not count.
  EXPECT_EQ((*listed)[2]["microsoft_onenote_ready"], true);
  EXPECT_EQ((*listed)[3]["microsoft_onenote_ready"], false);
  // Google entries leave the readiness field out altogether instead of carrying it as false.
  EXPECT_EQ((*listed)[0].dump().find("microsoft"), std::string::npos);
  // The number in this message covers both providers: two Google and two Microsoft accounts give
  // 4.
  EXPECT_NE(log_text().find("[google_auth] returning 4 google accounts to JS"), std::string::npos);
  EXPECT_EQ(fake_->total(), 0u) << "nothing was expired";
}

TEST_F(ConnectedAccountsTest, HostedServiceAsTheBackendResolvesIt) {
  // The page of a build without its own address uses what the backend uses; blanks are none.
  set_env("SUPABASE_URL", " https://hosted.example ");
  auto set = call("get_hosted_backend_config");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(),
            R"({"url":"https://hosted.example","publishable_key":"sb_publishable_test_key"})");
  // Both names are cleared, so that neither can supply the address. What is then missing comes
  // back as an empty string and not as an error.
  unset_env("SUPABASE_URL");
  unset_env("VITE_SUPABASE_URL");
  set_env("SUPABASE_PUBLISHABLE_KEY", "   ");
  auto unset = call("get_hosted_backend_config");
  ASSERT_TRUE(unset) << unset.error();
  EXPECT_EQ(unset->dump(), R"({"url":"","publishable_key":""})");
}

TEST_F(ConnectedAccountsTest, OnlyValuesThatCannotBeReadRemoveTheirAccount) {
  ASSERT_TRUE(secure_storage::store_tokens("g-bad-tag", "a@x", "a", "r", kLater, {}));
  ASSERT_TRUE(secure_storage::store_tokens("g-short", "b@x", "a", "r", kLater, {}));
  ASSERT_TRUE(secure_storage::store_tokens("g-kept", "c@x", "a", "r", kLater, {}));
  ASSERT_TRUE(secure_storage::store_microsoft_tokens("m-bad", "d@x", "a", "r", kLater, {}));
  // One changed byte fails authentication; a value too short to hold a nonce is no value.
  const std::string sealed =
      *raw_sql("SELECT access_token_encrypted FROM google_accounts WHERE account_id = 'g-bad-tag'");
  std::string flipped = sealed;
  // Swapping one Base64 letter for another keeps the text decodable, so the failure comes from
  // authentication. Character 20 begins the group for bytes 15 to 17; with a 12-byte nonce and the
  // one-byte token "a", these lie in the tag.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  raw_sql("UPDATE google_accounts SET access_token_encrypted = '" + flipped +
          "' WHERE account_id = 'g-bad-tag'");
  // 'AAAA' decodes to three bytes, fewer than the nonce needs. The access token of this account is
  // still good, so one bad column is enough to lose it.
  raw_sql("UPDATE google_accounts SET refresh_token_encrypted = 'AAAA' WHERE account_id = "
          "'g-short'");
  // Blanks and '!' are outside the Base64 alphabet, so this value fails before decryption is
  // tried.
  raw_sql("UPDATE microsoft_accounts SET access_token_encrypted = 'not base64!' WHERE "
          "account_id = 'm-bad'");

  // This one call both filters and deletes; the checks below look at the store as it leaves it.
  auto listed = call("get_connected_accounts");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["account_id"], "g-kept");
  EXPECT_EQ(secure_storage::list_accounts()->size(), 1u);
  EXPECT_TRUE(secure_storage::list_microsoft_accounts()->empty());
  // The log shortens the id to eight characters, so g-bad-tag appears as g-bad-ta. The status is
  // n/a because no remote reply was involved.
  EXPECT_NE(log_text().find("[google_auth] delete_tokens account_id=g-bad-ta "
                            "trigger=retrieve_tokens_failed http_status=n/a "
                            "google_error_body=Decryption failed: authentication failed"),
            std::string::npos);
  EXPECT_NE(log_text().find("[WARN] [oauth] Microsoft account m-bad token retrieval failed; "
                            "removing: Base64 decode failed: "),
            std::string::npos);
}

// Runs in a keyring session of its own, which it locks: the accounts stay stored and are only
// left out while the key cannot be had.
TEST_F(ConnectedAccountsTest, LockedKeyringSkipsAccountsWithoutRemovingThem) {
  // Nothing in this test unlocks the keyring again, so it needs the variable as a sign that the
  // session may be spoiled for later users.
  if (std::getenv("VELLUMARK_LOCK_KEYRING_TEST") == nullptr)
    GTEST_SKIP() << "runs only in a keyring session it may lock";
  ASSERT_TRUE(secure_storage::store_tokens("g-1", "a@x", "a", "r", kLater, {}));
  ASSERT_TRUE(secure_storage::store_microsoft_tokens("m-1", "b@x", "a", "r", kLater, {}));
  // A failed lock must stop the test here: with the keyring still open both accounts would be
  // listed, and the checks below would say nothing about locking.
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" "
                        ">/dev/null 2>&1"),
            0);
  auto listed = call("get_connected_accounts");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(secure_storage::list_accounts()->size(), 1u);
  EXPECT_EQ(secure_storage::list_microsoft_accounts()->size(), 1u);
  EXPECT_NE(log_text().find("[google_auth] account g-1 skipped, tokens unavailable: Secret store "
                            "is locked"),
            std::string::npos);
}

// What is refused before anything is opened; the opening itself is covered with a stand-in
// default application in the test tool's suite.
using OpenUrlTest = testing::AccountsTest;

TEST_F(OpenUrlTest, RefusesWhatIsNotAWebOrMailAddress) {
  struct Case {
    std::string url;
    std::string error;
  } refused[] = {
      {"file:///etc/passwd",
       "Failed to open URL: only http, https and mailto addresses can be opened"},
      {"javascript:alert(1)",
       "Failed to open URL: only http, https and mailto addresses can be opened"},
      {"--help", "Failed to open URL: only http, https and mailto addresses can be opened"},
      {"/usr/bin/xterm", "Failed to open URL: only http, https and mailto addresses can be opened"},
      {"https:example.com", "Failed to open URL: the address has no host"},
      {"https://", "Failed to open URL: the address has no host"},
      {"http://user@:80/", "Failed to open URL: the address has no host"},
      {"https://example.com/a b?x=1;rm -rf ~",
       "Failed to open URL: the address holds a space or a control character"},
      {"https://a.example/\nb",
       "Failed to open URL: the address holds a space or a control character"},
      {"mailto:", "Failed to open URL: the mailto address is empty"},
  };
  for (const auto& c : refused) {
    // The log grows across the rows, so its length beforehand marks where the lines of this call
    // begin.
    const auto before = logs().size();
    EXPECT_EQ(call("open_url", {{"url", c.url}}).error(), c.error) << c.url;
    const auto lines = logs();
    // Three is the opening line, at least one in between and the closing line. It is an assertion
    // because lines[before] is read next.
    ASSERT_GE(lines.size(), before + 3);
    EXPECT_EQ(lines[before], "[vellumark][oauth] Attempting to open browser...");
    EXPECT_EQ(lines.back(), "[vellumark][oauth] Browser open call returned");
  }
}

} // namespace
} // namespace vellumark::accounts
