// Google sign-in, refresh and disconnect through the command table, against the fake services.
#include "accounts/google_auth.hpp"
#include "accounts/oauth_pkce.hpp"
#include "accounts_fixture.hpp"
#include "store/google_oauth_config.hpp"
#include "support/table_call.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <fstream>
#include <limits>

namespace vellumark::accounts {
namespace {

using testing::call;
using testing::FakeRemote;
using testing::FakeReply;
using testing::raw_sql;
namespace secure_storage = store::secure_storage;
using nlohmann::json;
using OJ = nlohmann::ordered_json;

// The query of an address as (key, value) pairs in order, values left encoded.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a '?' find returns npos, and adding one wraps to 0, so the whole string is then read
  // as the query.
  const std::string query = url.substr(url.find('?') + 1);
  for (auto piece : utils::split(query, '&')) {
    // A piece without '=' becomes both key and value by the same wrap: "flag" gives ("flag",
    // "flag").
    const auto eq = piece.find('=');
    // Key and value are copied into strings of their own, since the local query text ends with
    // this function.
    out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return out;
}

// The doubled braces are literal ones for fmt. The address is pasted in without JSON escaping, so
// it must hold no quote or backslash.
std::string people_reply(const std::string& email) {
  return fmt::format(R"({{"resourceName":"people/1","emailAddresses":[{{"value":"{}"}}]}})", email);
}

// Gives the tests a signed-in account in one call. sign_in() goes through the real commands in the
// order the interface needs: start, consume the verifier, store the tokens. expire() then ages the
// stored row, so that the next listing or token request has to refresh it.
class GoogleSignInTest : public testing::AccountsTest {
protected:
  // Initiates, takes the verifier back and stores tokens for `email`; the stored account.
  json sign_in(const std::string& email, const std::string& access = "g-access",
               std::int64_t expires_in = 3599) {
    auto url = call("initiate_google_oauth");
    // EXPECT is used throughout because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(url) << url.error();
    std::string state;
    for (const auto& [k, v] : query_of(url->get<std::string>())) {
      if (k == "state")
        state = v;
    }
    // Consuming also clears the pending flow, so signing in again in the same test does not
    // replace an old one.
    EXPECT_TRUE(call("consume_google_oauth_pkce_verifier", {{"state", state}}));
    // The reply has to be in place before the tokens are stored, since storing them asks this
    // endpoint for the address.
    fake_->reply(FakeRemote::kPeople, {200, people_reply(email)});
    // The odd values are deliberate: "/+=" in the refresh token shows up any re-encoding on its
    // way to the backend, and the double space and the tab in the scope must still give three
    // names.
    auto account = call("store_google_oauth_tokens", {{"accessToken", access},
                                                      {"refreshToken", "g-refresh/+="},
                                                      {"expiresIn", expires_in},
                                                      {"scope", "email  drive.readonly\tgmail"}});
    EXPECT_TRUE(account) << account.error();
    // After a failure the caller gets a null value; turning its account_id into a string then
    // throws and ends the test.
    return account ? json(*account) : json();
  }

  // Changes the readable expiry column and leaves the sealed tokens alone. The default lies in the
  // past; other values serve the border cases. Both arguments are pasted into the SQL, so they
  // must hold no quote.
  void expire(const std::string& id, const std::string& when = "2000-01-01T00:00:00+00:00") {
    raw_sql("UPDATE google_accounts SET expires_at = '" + when + "' WHERE account_id = '" + id +
            "'");
  }
};

// One sign-in followed from start to disconnect. The steps build on each other: the state taken
// from the address is needed to consume the verifier, and the stored id for everything after that.
TEST_F(GoogleSignInTest, FullSignInStoresEncryptedTokensAndListsTheAccount) {
  auto url = call("initiate_google_oauth");
  ASSERT_TRUE(url) << url.error();
  const std::string address = url->get<std::string>();
  EXPECT_TRUE(address.starts_with(fake_->base() + "/o/oauth2/v2/auth?")) << address;
  const auto q = query_of(address);
  std::vector<std::string> keys;
  for (const auto& [k, v] : q)
    keys.push_back(k);
  // The order is part of the check, and the numbered look-ups below depend on it: a new parameter
  // in the middle would shift q[6], the state, and q[7], the challenge.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                            "access_type", "prompt", "state", "code_challenge",
                                            "code_challenge_method"}));
  EXPECT_EQ(q[0].second, "google-client-1.apps.example");
  EXPECT_EQ(q[1].second, "https%3A%2F%2Fapp.example%2Fauth%2Fcallback%2Fgoogle");
  // Five scopes joined by %20. Values are compared in encoded form because query_of does not
  // decode them.
  EXPECT_EQ(q[3].second,
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly%20https%3A%2F%2Fwww."
            "googleapis.com%2Fauth%2Fdrive.metadata.readonly%20https%3A%2F%2Fwww.googleapis.com%"
            "2Fauth%2Fdrive.readonly%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email%"
            "20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile");
  EXPECT_EQ(q[8].second, "S256");
  const std::string state = q[6].second;
  EXPECT_EQ(state.size(), 36u);
  EXPECT_EQ(log_text().find(state), std::string::npos) << "the state never reaches a log";
  // The address holds the state as well, so logging it would give the state away too.
  EXPECT_EQ(log_text().find(address), std::string::npos);

  // The verifier belongs to the challenge that was sent.
  auto verifier = call("consume_google_oauth_pkce_verifier", {{"state", state}});
  ASSERT_TRUE(verifier) << verifier.error();
  const std::string v = verifier->get<std::string>();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), digest);
  EXPECT_EQ(q[7].second, base64url_no_pad(std::string(reinterpret_cast<char*>(digest), 32)));
  // The first call used the flow up, so the same state is refused the second time.
  EXPECT_EQ(call("consume_google_oauth_pkce_verifier", {{"state", state}}).error(),
            "Invalid or expired OAuth state");

  // Two addresses are offered; the account takes the first.
  fake_->reply(FakeRemote::kPeople,
               {200, json{{"emailAddresses",
                           {{{"value", "ann@example.com"}}, {{"value", "second@example.com"}}}}}
                         .dump()});
  // Taken before the call, so that the lower bound on the stored expiry holds however long storing
  // takes.
  const auto started = utils::now();
  auto account = call("store_google_oauth_tokens", {{"accessToken", "g-access-token"},
                                                    {"refreshToken", "g-refresh-token"},
                                                    {"expiresIn", 3599},
                                                    {"scope", "a  b\tc"}});
  ASSERT_TRUE(account) << account.error();
  std::vector<std::string> reply_keys;
  // Collects the keys in the order of the reply, which lets the comparison fix their order as well
  // as their names.
  for (auto it = account->begin(); it != account->end(); ++it)
    reply_keys.push_back(it.key());
  EXPECT_EQ(reply_keys, (std::vector<std::string>{"account_id", "email", "provider", "connected_at",
                                                  "scopes"}));
  EXPECT_EQ((*account)["email"], "ann@example.com");
  EXPECT_EQ((*account)["provider"], "google");
  EXPECT_EQ((*account)["scopes"], OJ({"a", "b", "c"}));
  const auto people = fake_->seen(FakeRemote::kPeople);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].query, "personFields=emailAddresses");
  // The access token just handed over is the one used to ask for the address.
  EXPECT_EQ(people[0].headers.at("authorization"), "Bearer g-access-token");

  const std::string id = (*account)["account_id"];
  const auto access_column =
      raw_sql("SELECT access_token_encrypted FROM google_accounts WHERE account_id = '" + id + "'");
  ASSERT_TRUE(access_column);
  EXPECT_EQ(access_column->find("g-access-token"), std::string::npos);
  // "g-access-token" has 14 bytes; with a 12-byte nonce and a 16-byte tag that makes 42. Adding 2
  // and dividing by 3 gives 14 groups, and 4 characters each give 56.
  EXPECT_EQ(access_column->size(), (12 + 14 + 16 + 2) / 3 * 4) << "nonce, ciphertext and tag";
  auto stored = secure_storage::retrieve_tokens(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "g-access-token");
  auto expiry = utils::parse_rfc3339(stored->expires_at);
  ASSERT_TRUE(expiry);
  // The expiry must lie at least 3599 seconds after the start; the bound below leaves six seconds
  // for the call itself.
  EXPECT_GE(*expiry, started + std::chrono::seconds(3599));
  EXPECT_LT(*expiry, started + std::chrono::seconds(3605));

  // A null session token is accepted here because nothing has to be refreshed.
  auto listed = call("get_connected_accounts", {{"sessionToken", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["account_id"], id);
  EXPECT_FALSE((*listed)[0].contains("microsoft_onenote_ready"));
  EXPECT_EQ(fake_->count(FakeRemote::kGoogleRefresh), 0u) << "a fresh token is not refreshed";

  // Signing in again with the same address keeps the account; another letter case is another.
  EXPECT_EQ(sign_in("ann@example.com")["account_id"], id);
  EXPECT_NE(sign_in("Ann@example.com")["account_id"], id);
  // The changed letter case made a second account, while repeating the first address only rewrote
  // its row.
  EXPECT_EQ(secure_storage::list_accounts()->size(), 2u);

  // Success is a JSON null, the same answer whether or not a row was there to delete.
  EXPECT_EQ(call("disconnect_google_account", {{"accountId", id}}), OJ(nullptr));
  EXPECT_NE(log_text().find(fmt::format(
                "[google_auth] delete_tokens account_id={} trigger=user_disconnect http_status=n/a "
                "google_error_body=(none)",
                id.substr(0, 8))),
            std::string::npos);
  EXPECT_EQ(secure_storage::list_accounts()->size(), 1u);
  EXPECT_EQ(call("disconnect_google_account", {{"accountId", id}}), OJ(nullptr))
      << "deleting nothing is no error";
}

TEST_F(GoogleSignInTest, StoringTokensFailsBeforeAnythingIsStored) {
  // The rows fail at successive stages: the refresh token, the status of the address request, an
  // empty list, and a body of the wrong shape. The repeated key matters because taking either of
  // its empty lists would give "No email address found" instead of a parse error.
  struct Case {
    std::string name;
    std::string refresh;
    FakeReply people;
    std::string error;
  } cases[] = {
      {"blank refresh token",
       "  ",
       {200, people_reply("a@example.com")},
       "No refresh token received"},
      {"refused",
       "r",
       {401, "token revoked", "text/plain"},
       "Failed to get user info: token revoked"},
      {"no address", "r", {200, R"({"emailAddresses":[]})"}, "No email address found"},
      {"no list",
       "r",
       {200, R"({"names":[]})"},
       "Failed to parse user info: error decoding response body"},
      {"repeated key",
       "r",
       {200, R"({"emailAddresses":[],"emailAddresses":[]})"},
       "Failed to parse user info: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reply(FakeRemote::kPeople, c.people);
    const auto before = fake_->count(FakeRemote::kPeople);
    // The access token is empty in all rows, yet they fail for their own reasons, so an empty one
    // is not refused by itself.
    auto r =
        call("store_google_oauth_tokens",
             {{"accessToken", ""}, {"refreshToken", c.refresh}, {"expiresIn", 10}, {"scope", "s"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A blank refresh token is refused before the address is asked for, so the count stays; the
    // other rows cost one request.
    EXPECT_EQ(fake_->count(FakeRemote::kPeople), before + (c.refresh == "  " ? 0 : 1));
  }
  EXPECT_TRUE(secure_storage::list_accounts()->empty());
  // Adding the largest 64-bit number of seconds to the present has no valid date. It must come
  // back as an error and not wrap round to some other time.
  EXPECT_TRUE(
      call("store_google_oauth_tokens", {{"accessToken", "a"},
                                         {"refreshToken", "r"},
                                         {"expiresIn", std::numeric_limits<std::int64_t>::max()},
                                         {"scope", ""}})
          .error()
          .starts_with("Token expiry out of range"));
}

// Covers both users of the refresh: the listing, which passes the session token on, and
// get_valid_access_token, which serves API calls.
TEST_F(GoogleSignInTest, ExpiredTokensAreRefreshedThroughTheHostedBackend) {
  const std::string id = sign_in("ann@example.com")["account_id"];
  const std::string before = secure_storage::list_accounts()->at(0).created_at;
  // sign_in left a token good for about an hour; without this the listing would have no reason to
  // refresh.
  expire(id);
  fake_->reply(FakeRemote::kGoogleRefresh, {200, R"({"access_token":"g-new","expires_in":3600})"});

  auto listed = call("get_connected_accounts", {{"sessionToken", "session-1"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["connected_at"], before) << "the listed time is the one read first";
  const auto refresh = fake_->seen(FakeRemote::kGoogleRefresh);
  ASSERT_EQ(refresh.size(), 1u);
  // The session token travels in the body, and the refresh token arrives with its "/+=" unchanged.
  // The key goes in a header, and no authorization header is sent.
  EXPECT_EQ(refresh[0].body, R"({"refresh_token":"g-refresh/+=","token":"session-1"})");
  EXPECT_EQ(refresh[0].headers.at("apikey"), "sb_publishable_test_key");
  EXPECT_EQ(refresh[0].headers.count("authorization"), 0u);
  auto stored = secure_storage::retrieve_tokens(id);
  EXPECT_EQ(stored->access_token, "g-new");
  // The reply brought no new refresh token, so the old one must be kept; losing it would make the
  // next refresh impossible.
  EXPECT_EQ(stored->refresh_token, "g-refresh/+=");
  const auto row = secure_storage::list_accounts()->at(0);
  // A refresh rewrites the tokens but must carry the address and the scopes over.
  EXPECT_EQ(row.email, "ann@example.com");
  EXPECT_EQ(row.scopes, (std::vector<std::string>{"email", "drive.readonly", "gmail"}));

  // The token for API calls: kept while it stays valid for more than a minute.
  testing::QuietHandle app;
  // 61 seconds ahead keeps the token, exactly 60 refreshes it, and so does one five seconds past.
  // The 61 row has to come first: it expects g-new, which the later rows overwrite with g-api.
  for (auto [ahead, refreshed] : {std::pair{61, false}, std::pair{60, true}, std::pair{-5, true}}) {
    SCOPED_TRACE(ahead);
    const auto now = utils::now();
    // With the clock held still, the distance stays exactly 61 or 60 seconds until the check;
    // running time would blur the border.
    utils::ScopedFixedClock clock(now);
    expire(id, utils::format_rfc3339_utc(now + std::chrono::seconds(ahead)));
    const auto calls = fake_->count(FakeRemote::kGoogleRefresh);
    // Set up even for the row that must not use it, so an unwanted refresh would show as g-api and
    // as one more call.
    fake_->reply(FakeRemote::kGoogleRefresh,
                 {200, R"({"access_token":"g-api","expires_in":3600})"});
    auto token = get_valid_access_token(app, id);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(fake_->count(FakeRemote::kGoogleRefresh), calls + (refreshed ? 1 : 0));
    EXPECT_EQ(*token, refreshed ? "g-api" : "g-new");
  }
  EXPECT_TRUE(get_valid_access_token(app, "nobody").error().starts_with("No tokens found"));
  // An unreadable expiry is an error of its own and is not treated as expired, so no refresh is
  // tried on it.
  expire(id, "");
  EXPECT_TRUE(get_valid_access_token(app, id).error().starts_with("Failed to parse expiry: "));
}

TEST_F(GoogleSignInTest, PermanentRefusalsRemoveTheAccountAndTemporaryOnesKeepIt) {
  // The marker follows 300 other characters. It must still be found although the log cuts the
  // body, so the decision has to use the whole text.
  const std::string long_body = std::string(300, 'x') + "invalid_grant";
  // The permanent rows all have status 400 and name invalid_grant or invalid_client. A
  // google_error text comes first, so "other" outweighs the detail beside it; when it is null the
  // detail decides, and a body that is not JSON is searched as text. Status 401 stays temporary
  // even with invalid_grant, and so do a server error and a 200 with an unreadable body.
  struct Case {
    FakeReply reply;
    bool permanent;
    std::string error; // after "Google account disconnected: " or as it stands
  } cases[] = {
      {{400, R"({"google_error":"invalid_grant"})"},
       true,
       R"(Google account disconnected: permanent auth error: {"google_error":"invalid_grant"}. Please reconnect this account.)"},
      {{400, R"({"google_error":null,"detail":"invalid_client"})"}, true, ""},
      {{400, long_body, "text/plain"}, true, ""},
      {{401, R"({"error":"invalid_grant"})"},
       false,
       R"(temporary refresh error (401 Unauthorized): {"error":"invalid_grant"})"},
      {{400, R"({"google_error":"other","detail":"invalid_grant"})"}, false, ""},
      {{500, "", "text/plain"}, false, "temporary refresh error (500 Internal Server Error): "},
      {{200, R"({"access_token":"t","expires_in":"3600"})"},
       false,
       "failed to parse refresh response: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Signing in again for each row restores an account that a permanent refusal removed; after a
    // temporary one it renews the tokens of the same account.
    const std::string id = sign_in("ann@example.com")["account_id"];
    fake_->reply(FakeRemote::kGoogleRefresh, c.reply);
    // The command refreshes although the token is still good for nearly an hour; it does not look
    // at the expiry first.
    auto r = call("refresh_google_token", {{"accountId", id}});
    ASSERT_FALSE(r);
    // An empty text means the wording is not checked for this row; the prefix and the kept or
    // removed tokens still are.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(r.error().starts_with("Google account disconnected: "), c.permanent) << r.error();
    EXPECT_EQ(secure_storage::retrieve_tokens(id).has_value(), !c.permanent);
    // The list leaves a failed account out either way, and never shows the refresh's text.
    if (!c.permanent) {
      // Without this the still valid token would be listed with no refresh tried, and the empty
      // list below would not come about.
      expire(id);
      auto listed = call("get_connected_accounts", {{"sessionToken", nullptr}});
      ASSERT_TRUE(listed);
      EXPECT_TRUE(listed->empty());
      EXPECT_TRUE(secure_storage::retrieve_tokens(id).has_value());
    }
  }
  EXPECT_NE(log_text().find(std::string(100, 'x') + "…(truncated)"), std::string::npos);
}

TEST_F(GoogleSignInTest, ConfigurationAndDiagnosticsCommands) {
  EXPECT_EQ(
      call("get_google_oauth_config_resolution")->dump(),
      R"({"source":"runtime_env","has_client_id":true,"redirect_uri":"https://app.example/auth/callback/google"})");
  // The marker is found anywhere in the value. The resolution still reports a client id, since it
  // tells whether one is set, while starting a sign-in refuses to use it.
  set_env("VELLUMARK_GOOGLE_CLIENT_ID", "x-YOUR_GOOGLE_CLIENT_ID-y");
  EXPECT_EQ((*call("get_google_oauth_config_resolution"))["has_client_id"], true);
  EXPECT_EQ(call("initiate_google_oauth").error(),
            "MissingGoogleClientId: Google OAuth client id configuration is invalid.");
  EXPECT_NE(log_text().find("[oauth] Google sign-in cannot start: MissingGoogleClientId: "),
            std::string::npos);
  // The client id variable stays set here, yet the result is "missing" without a client id: the
  // environment counts as a source with both values or not at all.
  unset_env("VELLUMARK_GOOGLE_REDIRECT_URI");
  store::google_oauth_config::BuildValues none{};
  store::google_oauth_config::set_build_values_for_tests(&none);
  EXPECT_EQ(call("get_google_oauth_config_resolution")->dump(),
            R"({"source":"missing","has_client_id":false,"redirect_uri":null})");
  // The override points at the local variable above, so it must be dropped before that goes out of
  // scope.
  store::google_oauth_config::set_build_values_for_tests(nullptr);

  // Asking for secrets makes no difference to the text.
  EXPECT_EQ(*call("oauth_debug_build_token_exchange_curl",
                  {{"code", "c"}, {"state", "s"}, {"includeSecrets", true}}),
            *call("oauth_debug_build_token_exchange_curl", {{"code", "c"}, {"state", "s"}}));

  testing::TempDir dir;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a command reads it. The secret is only blanks and therefore counts as absent.
  std::ofstream(dir / "web.json") << R"({"web":{"client_id":"12-abcdefghijk.apps.example",)"
                                     R"("client_secret":"  "}})";
  std::ofstream(dir / "both.json")
      << R"({"installed":{"client_id":"abc","client_secret":"s3cret"},"web":{}})";
  // The first variable names a file that does not exist, so the look-up moves on to the second;
  // the path in the reply shows which one was used.
  set_env("VELLUMARK_GOOGLE_CREDENTIALS_JSON", (dir / "missing.json").string());
  set_env("GOOGLE_OAUTH_CREDENTIALS_JSON", (dir / "web.json").string());
  // The suffix is the last eight characters before ".apps.example": "12-abcdefghijk" gives
  // "defghijk".
  EXPECT_EQ(call("oauth_debug_dump_google_credential_file")->dump(),
            fmt::format(R"({{"found":true,"path":"{}","credential_type":"web",)"
                        R"("client_id_suffix":"defghijk","has_client_secret":false}})",
                        (dir / "web.json").string()));
  // The other variable still names web.json, so this shows that the first one wins once its file
  // exists. Within the file, "installed" wins over "web".
  set_env("VELLUMARK_GOOGLE_CREDENTIALS_JSON", (dir / "both.json").string());
  const auto both = *call("oauth_debug_dump_google_credential_file");
  EXPECT_EQ(both["credential_type"], "installed");
  // An id shorter than eight characters is returned whole.
  EXPECT_EQ(both["client_id_suffix"], "abc");
  EXPECT_EQ(both["has_client_secret"], true);
  // The reply says whether there is a secret, but the secret itself must not be in it.
  EXPECT_EQ(both.dump().find("s3cret"), std::string::npos);
}

} // namespace
} // namespace vellumark::accounts
