// Microsoft sign-in through the command table, the browser's return through the loopback
// listener, refresh and disconnect, against the fake identity platform and Graph.
#include "accounts/oauth_pkce.hpp"
#include "accounts_fixture.hpp"
#include "utils/http.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace vellumark::accounts {
namespace {

using testing::call;
using testing::FakeRemote;
using testing::FakeReply;
using testing::raw_sql;
namespace secure_storage = store::secure_storage;
using nlohmann::json;
using OJ = nlohmann::ordered_json;

// Returns the raw text between `key=` and the next `&`, percent escapes left as they are. With no
// `?` in the text, find gives npos, npos + 1 wraps to 0, and the whole text is taken as the query.
std::string param(const std::string& url, const std::string& key) {
  const std::string query = url.substr(url.find('?') + 1);
  for (auto piece : utils::split(query, '&')) {
    // The `=` belongs to the match: without it, asking for `code` would also hit
    // `code_verifier=...` or `code_challenge=...`.
    if (piece.starts_with(key + "="))
      return std::string(piece.substr(key.size() + 1));
  }
  // A key that is absent and a key with an empty value both come back as an empty string.
  return {};
}

// The scope is spelled `notes.read` here while the authorize address asks for `Notes.Read`; the
// sign-in test expects the account to count as OneNote-ready all the same, so the spelling must
// stay lower case.
constexpr const char* kTokens =
    R"({"token_type":"Bearer","access_token":"ms-access","refresh_token":"ms-refresh",)"
    R"("expires_in":3600,"scope":"openid User.Read notes.read"})";

// A sign-in has two halves: the initiate command hands out an address carrying a state, and the
// callback command trades a code plus that state for tokens, then asks Graph who signed in. The
// helpers run these halves against `fake_`, whose replies must be set before the command that
// needs them.
class MicrosoftSignInTest : public testing::AccountsTest {
protected:
  // Starts a sign-in; the state it is waiting for.
  std::string begin() {
    // The state is read back out of the address, the only place the command's result carries it.
    auto url = call("initiate_microsoft_oauth");
    // The ASSERT macros return without a value, so a helper that returns a string has to use
    // EXPECT and fall back to an empty state.
    EXPECT_TRUE(url) << url.error();
    return url ? param(url->get<std::string>(), "state") : "";
  }

  // A finished sign-in of the account the fake's Graph reports.
  std::string connect() {
    // Both replies are set before the callback, because that single command makes the token
    // request and then the Graph request.
    fake_->reply(FakeRemote::kMicrosoftToken, {200, kTokens});
    fake_->reply(FakeRemote::kGraphMe, {200, R"({"id":"ms-user-1","mail":"bob@contoso.example"})"});
    // begin() runs while the arguments are being built, so the sign-in is already waiting when the
    // callback command is called.
    auto account = call("handle_microsoft_oauth_callback", {{"code", "c"}, {"state", begin()}});
    EXPECT_TRUE(account) << account.error();
    return "ms-user-1";
  }

  void expire(const std::string& id) {
    // `soon` is no timestamp, and it is written beneath the store. The tests rely on an expiry
    // that cannot be read being treated as due, so that the next account listing refreshes the
    // token.
    raw_sql("UPDATE microsoft_accounts SET expires_at = 'soon' WHERE account_id = '" + id + "'");
  }
};

TEST_F(MicrosoftSignInTest, FullSignInThroughTheBrowserAndTheListener) {
  auto url = call("initiate_microsoft_oauth", {{"promptConsent", true}});
  ASSERT_TRUE(url) << url.error();
  const std::string address = url->get<std::string>();
  // Read once the sign-in has started. The same port has to turn up in the authorize address, in
  // the browser's return and in the redirect_uri of the token exchange.
  const int port = testing::listener_port();
  // The comparison stops at `state=`, since the state and the code challenge after it are not
  // known beforehand.
  EXPECT_TRUE(address.starts_with(fake_->base() +
                                  "/common/oauth2/v2.0/authorize?client_id=ms-client-1&response_"
                                  "type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                  std::to_string(port) +
                                  "%2Fcallback&response_mode=query&scope=openid%20offline_access%"
                                  "20User.Read%20Mail.Read%20Files.Read%20Notes.Read%20email&"
                                  "state="))
      << address;
  EXPECT_TRUE(address.ends_with("&code_challenge_method=S256&prompt=consent"));
  EXPECT_EQ(log_text().find(address), std::string::npos) << "the address is never logged whole";
  // The state must not show up alone either, which the check on the whole address would miss.
  EXPECT_EQ(log_text().find(param(address, "state")), std::string::npos);

  // The browser: consent at the identity platform, then back to the listener.
  utils::HttpRequest consent_request;
  consent_request.url = address;
  // Following the redirect would send the client to the listener by itself; the test needs the 302
  // and its Location to play that step by hand.
  consent_request.follow_redirects = false;
  auto consent = utils::http_send(consent_request);
  ASSERT_TRUE(consent) << consent.error().message;
  ASSERT_EQ(consent->status, 302);
  // A missing header becomes an empty string and stops the test at the next assertion. That
  // assertion also guarantees that `/callback` is found below, where substr would throw on npos.
  const std::string back = consent->header("Location").value_or("");
  ASSERT_TRUE(back.starts_with(fmt::format("http://127.0.0.1:{}/callback?", port))) << back;
  const std::string page = testing::raw_exchange(
      port, {testing::local_request("GET " + back.substr(back.find("/callback")) + " HTTP/1.1")});
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Account connected"), std::string::npos);
  const auto events = testing::recording_app().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "oauth_callback_received");
  // The listener passes the code and state on in its event. They go into the callback command
  // unchanged, as the interface would send them.
  const std::string code = events[0].payload["code"];
  const std::string state = events[0].payload["state"];
  EXPECT_EQ(code, "fake-authorization-code");

  // The interface completes it.
  fake_->reply(FakeRemote::kMicrosoftToken, {200, kTokens});
  // A null mail makes the address come from userPrincipalName; the failure cases below show that
  // an empty mail does not.
  fake_->reply(
      FakeRemote::kGraphMe,
      {200, R"({"id":"ms-user-1","mail":null,"userPrincipalName":"bob@contoso.example"})"});
  auto account = call("handle_microsoft_oauth_callback", {{"code", code}, {"state", state}});
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ((*account)["account_id"], "ms-user-1");
  EXPECT_EQ((*account)["email"], "bob@contoso.example");
  EXPECT_EQ((*account)["provider"], "microsoft");
  // The scope string is split at its spaces, and each piece keeps the spelling the reply used.
  EXPECT_EQ((*account)["scopes"], OJ({"openid", "User.Read", "notes.read"}));
  EXPECT_EQ((*account)["microsoft_onenote_ready"], true);

  const auto exchange = fake_->seen(FakeRemote::kMicrosoftToken);
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  // The verifier is taken from the very body compared next, so that comparison fixes the other
  // fields and their order but proves nothing about the verifier. The digest check does that.
  const std::string verifier = param("?" + exchange[0].body, "code_verifier");
  EXPECT_EQ(exchange[0].body,
            fmt::format("client_id=ms-client-1&grant_type=authorization_code&code=fake-"
                        "authorization-code&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2Fcallback"
                        "&code_verifier={}",
                        port, verifier));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // PKCE's S256 method: the challenge is the unpadded base64url form of the verifier's SHA-256, so
  // 32 bytes become 43 characters. The address carried the challenge, and the verifier appears
  // only in the exchange.
  EXPECT_EQ(param(address, "code_challenge"),
            base64url_no_pad(std::string(reinterpret_cast<char*>(digest), 32)));
  EXPECT_EQ(fake_->seen(FakeRemote::kGraphMe).at(0).headers.at("authorization"),
            "Bearer ms-access");
  // Read straight from the table, because the store's own retrieval gives the token back in plain
  // form.
  EXPECT_EQ(raw_sql("SELECT refresh_token_encrypted FROM microsoft_accounts")->find("ms-refresh"),
            std::string::npos);

  auto listed = call("get_connected_accounts");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["microsoft_onenote_ready"], true);

  // The same callback again is refused before any request.
  const auto requests = fake_->total();
  EXPECT_EQ(call("handle_microsoft_oauth_callback", {{"code", code}, {"state", state}}).error(),
            "Invalid or expired OAuth state");
  EXPECT_EQ(fake_->total(), requests);

  EXPECT_EQ(call("disconnect_microsoft_account", {{"accountId", "ms-user-1"}}), OJ(nullptr));
  EXPECT_TRUE(call("get_connected_accounts")->empty());
  // Disconnecting an account that is already gone gives the same null reply, not an error.
  EXPECT_EQ(call("disconnect_microsoft_account", {{"accountId", "ms-user-1"}}), OJ(nullptr));
}

TEST_F(MicrosoftSignInTest, ClientIdentifierMustBeSetBeforeAnythingStarts) {
  unset_env("MICROSOFT_APPLICATION_CLIENT_ID");
  EXPECT_EQ(call("initiate_microsoft_oauth").error(),
            "Missing MICROSOFT_APPLICATION_CLIENT_ID environment variable");
  // A value of blanks only is refused like an empty one, with a different message from the unset
  // variable.
  set_env("MICROSOFT_APPLICATION_CLIENT_ID", " \t");
  EXPECT_EQ(call("initiate_microsoft_oauth").error(), "MICROSOFT_APPLICATION_CLIENT_ID is empty");
  EXPECT_NE(log_text().find("[oauth] Microsoft sign-in cannot start: Missing "
                            "MICROSOFT_APPLICATION_CLIENT_ID environment variable"),
            std::string::npos);
  // The refused starts must leave no flow waiting for a callback.
  EXPECT_FALSE(any_provider_flow_pending(OAuthProvider::Microsoft));
  set_env("MICROSOFT_APPLICATION_CLIENT_ID", "id");
  EXPECT_TRUE(call("initiate_microsoft_oauth")
                  ->get<std::string>()
                  .ends_with("&code_challenge_method=S256"));
}

// Each case breaks one step, the token reply or the Graph reply, and checks the exact error. Cases
// that fail at the token step never use their Graph reply, so the later cases depend on a new
// reply() taking the place of the old one.
TEST_F(MicrosoftSignInTest, FailedCompletionsStoreNothing) {
  struct Case {
    FakeReply token;
    FakeReply me;
    std::string error;
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})"},
       {},
       R"(Microsoft token exchange failed: {"error":"invalid_grant"})"},
      {{200, R"({"access_token":"a","expires_in":10})"},
       {},
       "Microsoft did not return refresh_token (ensure offline_access scope and consent)"},
      {{200, R"({"access_token":"a","expires_in":"10","refresh_token":"r"})"},
       {},
       "Failed to parse Microsoft token JSON: error decoding response body"},
      {{200, kTokens}, {500, "graph down", "text/plain"}, "Graph /me failed: graph down"},
      {{200, kTokens},
       {200, R"({"id":"u","mail":null,"userPrincipalName":null})"},
       "Microsoft account has no mail or userPrincipalName"},
      {{200, kTokens},
       {200, R"({"id":"u","mail":"","userPrincipalName":"x@y"})"},
       "Microsoft account has no mail or userPrincipalName"},
      {{200, kTokens},
       {200, R"({"mail":"x@y"})"},
       "Failed to parse Graph /me: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake_->reply(FakeRemote::kMicrosoftToken, c.token);
    fake_->reply(FakeRemote::kGraphMe, c.me);
    const std::string state = begin();
    EXPECT_EQ(call("handle_microsoft_oauth_callback", {{"code", "c"}, {"state", state}}).error(),
              c.error);
    // The second call fails on the state, not on the reply, so the state is spent before the
    // outcome of the exchange is known.
    EXPECT_EQ(call("handle_microsoft_oauth_callback", {{"code", "c"}, {"state", state}}).error(),
              "Invalid or expired OAuth state")
        << "a failed completion used its sign-in up";
  }
  // Checked after the loop, so one leftover row from any case would show.
  EXPECT_TRUE(secure_storage::list_microsoft_accounts()->empty());
  EXPECT_NE(log_text().find(
                R"([ERROR] [microsoft-oauth] token exchange failed: {"error":"invalid_grant"})"),
            std::string::npos);

  // Without a scope in the reply the requested ones are stored.
  fake_->reply(FakeRemote::kMicrosoftToken,
               {200, R"({"access_token":"a","refresh_token":"","expires_in":10})"});
  fake_->reply(FakeRemote::kGraphMe, {200, R"({"id":"u","mail":"x@y"})"});
  // The empty refresh_token is accepted here, while the second case above shows that a missing one
  // is refused.
  auto account = call("handle_microsoft_oauth_callback", {{"code", "c"}, {"state", begin()}});
  ASSERT_TRUE(account) << account.error();
  // Seven are requested: openid, offline_access, User.Read, Mail.Read, Files.Read, Notes.Read and
  // email.
  EXPECT_EQ((*account)["scopes"].size(), 7u);
  EXPECT_EQ((*account)["microsoft_onenote_ready"], true);
}

TEST_F(MicrosoftSignInTest, RefreshWritesOnlyTheTokensAndTheirExpiry) {
  const std::string id = connect();
  const auto before = secure_storage::list_microsoft_accounts()->at(0);
  // The listing refreshes only tokens that are due, so the expiry has to be spoiled first.
  expire(id);
  fake_->reply(FakeRemote::kMicrosoftToken, {200, R"({"access_token":"ms-new","expires_in":60})"});
  auto listed = call("get_connected_accounts");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const auto refresh = fake_->seen(FakeRemote::kMicrosoftToken);
  // The first request is the code exchange made by connect(), the second the refresh.
  ASSERT_EQ(refresh.size(), 2u);
  EXPECT_EQ(refresh[1].body,
            "client_id=ms-client-1&grant_type=refresh_token&refresh_token=ms-refresh");
  auto stored = secure_storage::retrieve_microsoft_tokens(id);
  EXPECT_EQ(stored->access_token, "ms-new");
  EXPECT_EQ(stored->refresh_token, "ms-refresh") << "a reply without one keeps the old";
  const auto after = secure_storage::list_microsoft_accounts()->at(0);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.email, before.email);
  EXPECT_EQ(after.scopes, before.scopes);

  // The reply may also be a JSON array, read by position as access token, refresh token and
  // lifetime. Its refresh token holds characters that a form body must escape.
  fake_->reply(FakeRemote::kMicrosoftToken, {200, R"(["ms-newer","r/+=",120])"});
  ASSERT_TRUE(call("refresh_microsoft_token", {{"accountId", id}}));
  EXPECT_EQ(secure_storage::retrieve_microsoft_tokens(id)->refresh_token, "r/+=");
  fake_->reply(FakeRemote::kMicrosoftToken, {200, R"({"access_token":"x","expires_in":1})"});
  ASSERT_TRUE(call("refresh_microsoft_token", {{"accountId", id}}));
  // The stored `r/+=` goes out as `r%2F%2B%3D`; a bare `+` would be read as a space in a form
  // body.
  EXPECT_EQ(fake_->seen(FakeRemote::kMicrosoftToken).back().body,
            "client_id=ms-client-1&grant_type=refresh_token&refresh_token=r%2F%2B%3D");

  // Disconnected while the refresh ran: the account stays gone.
  fake_->before(FakeRemote::kMicrosoftToken, [&](const testing::SeenRequest&) {
    // This runs while the refresh request is in flight, after the old token was read and before
    // the new one is stored. The write that follows must update an existing row and never insert
    // one.
    ASSERT_TRUE(secure_storage::delete_microsoft_tokens(id));
  });
  auto r = call("refresh_microsoft_token", {{"accountId", id}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No Microsoft tokens found for account: ms-user-1");
  EXPECT_EQ(raw_sql("SELECT COUNT(*) FROM microsoft_accounts"), "0");
}

TEST_F(MicrosoftSignInTest, PermanentRefusalsRemoveTheAccountAndTemporaryOnesKeepIt) {
  struct Case {
    FakeReply reply;
    bool permanent;
    // An empty text means the message is not compared, only the effect on the account.
    std::string error;
  } cases[] = {
      {{401, "expired", "text/plain"}, true, "Microsoft refresh failed: expired"},
      {{400, R"({"error":"invalid_grant"})"},
       true,
       R"(Microsoft refresh failed: {"error":"invalid_grant"})"},
      {{400, R"({"error":"invalid_client"})"}, true, ""},
      {{400, R"({"error":"interaction_required"})"},
       false,
       R"(temporary Microsoft refresh error (400 Bad Request): {"error":"interaction_required"})"},
      {{503, "", "text/plain"},
       false,
       "temporary Microsoft refresh error (503 Service Unavailable): "},
      {{200, R"({"access_token":"a"})"},
       false,
       "Failed to parse Microsoft refresh response: error decoding response body"},
  };
  // Status 400 alone does not decide: invalid_grant and invalid_client remove the account,
  // interaction_required keeps it. A 200 reply that cannot be decoded keeps it too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Signing in again on each round restores the account a permanent refusal removed.
    const std::string id = connect();
    fake_->reply(FakeRemote::kMicrosoftToken, c.reply);
    auto r = call("refresh_microsoft_token", {{"accountId", id}});
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(secure_storage::retrieve_microsoft_tokens(id).has_value(), !c.permanent);
    if (!c.permanent) {
      // The listing must attempt a refresh of its own, which meets the same failing reply.
      expire(id);
      const auto lines = logs().size();
      EXPECT_TRUE(call("get_connected_accounts")->empty()) << "left out of this reply";
      EXPECT_TRUE(secure_storage::retrieve_microsoft_tokens(id).has_value()) << "and still stored";
      // The account vanishes from the listing without an error, so a log line is the trace that
      // has to remain.
      EXPECT_GT(logs().size(), lines);
    }
  }
}

} // namespace
} // namespace vellumark::accounts
