/*
 * Signs a Microsoft account in with PKCE, refreshes its tokens and removes it. Sign-in takes two
 * calls: the first registers a flow under a fresh state and returns the authorize address, the
 * second takes that flow back by its state, trades the code for tokens, asks Graph who the user is
 * and stores the account. A refresh starts from the stored tokens and ends in updated tokens, an
 * error that leaves them in place, or a deleted account when the refusal is permanent. Both token
 * requests go to the same endpoint and their replies through the same reader.
 */
#include "accounts/microsoft_auth.hpp"

#include "accounts/account_record.hpp"
#include "accounts/callback_listener.hpp"
#include "accounts/endpoints.hpp"
#include "accounts/oauth_flows.hpp"
#include "accounts/oauth_pkce.hpp"
#include "store/google_oauth_config.hpp"
#include "store/secure_storage.hpp"
#include "utils/http.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/uuid.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace vellumark::accounts {

namespace {

namespace secure_storage = store::secure_storage;
using utils::json::Json;

// Callers put what they were reading in front, as in "Failed to parse Graph /me: error decoding
// response body".
constexpr std::string_view kDecodeError = "error decoding response body";

std::string id8(std::string_view id) {
  return utils::short_account_id(id);
}

// The "common" path admits work or school accounts as well as personal ones.
std::string token_endpoint() {
  return remote_endpoints().microsoft_identity + "/common/oauth2/v2.0/token";
}

// The sign-in's reading of the client identifier; the refresh uses the configuration's.
std::expected<std::string, std::string> sign_in_client_id() {
  const char* raw = std::getenv("MICROSOFT_APPLICATION_CLIENT_ID");
  // An unset variable and one that is not valid UTF-8 give the same error. The null test must come
  // first, as the other check reads the text.
  if (raw == nullptr || !utils::is_valid_utf8(raw)) {
    return std::unexpected(
        std::string("Missing MICROSOFT_APPLICATION_CLIENT_ID environment variable"));
  }
  // Surrounding space is dropped before the empty check, so a value of blanks alone counts as
  // empty.
  std::string v(utils::trim(raw));
  if (v.empty())
    return std::unexpected(std::string("MICROSOFT_APPLICATION_CLIENT_ID is empty"));
  return v;
}

// A member that is absent or null gives nothing; any other type than a string fails.
bool optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return true;
  if (!it->is_string())
    return false;
  // Written only for a string: the caller's optional must start out empty, or an absent key would
  // leave its old value standing.
  out = it->get<std::string>();
  return true;
}

} // namespace

namespace detail {

// With array_form, used by the refresh, the reply may also be an array of access token, refresh
// token or null, and lifetime, such as ["at", null, 3600]. The sign-in passes false and accepts an
// object only.
std::expected<TokenReply, std::string> read_token_reply(std::string_view body, bool array_form) {
  auto parsed = utils::json::parse_strict(body);
  if (!parsed)
    return std::unexpected(std::string(kDecodeError));
  const Json& v = *parsed;
  TokenReply r;
  // These point into the parsed value, so they hold only while it lives; the text is copied out at
  // the end. They stay null for a missing key, an array of another size or any other JSON type,
  // and one check below refuses all of these.
  const Json* access = nullptr;
  const Json* expires = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("access_token"); it != v.end())
      access = &*it;
    if (auto it = v.find("expires_in"); it != v.end())
      expires = &*it;
    // The scope is read for the sign-in alone, so a scope of the wrong type cannot fail a refresh.
    if (!optional_text(v, "refresh_token", r.refresh_token) ||
        (!array_form && !optional_text(v, "scope", r.scope))) {
      return std::unexpected(std::string(kDecodeError));
    }
  } else if (array_form && v.is_array() && v.size() == 3) {
    access = &v[0];
    expires = &v[2];
    if (!v[1].is_null() && !v[1].is_string())
      return std::unexpected(std::string(kDecodeError));
    if (v[1].is_string())
      r.refresh_token = v[1].get<std::string>();
  }
  if (access == nullptr || expires == nullptr || !access->is_string())
    return std::unexpected(std::string(kDecodeError));
  auto seconds = utils::json::decode_value<std::int64_t>(*expires);
  if (!seconds)
    return std::unexpected(std::string(kDecodeError));
  r.access_token = access->get<std::string>();
  r.expires_in = *seconds;
  return r;
}

} // namespace detail

namespace {

// The body is sent as given: callers must percent-encode each value first, or a "&" or "=" inside
// a token would split the form.
utils::HttpRequest form_post(std::string url, std::string body) {
  utils::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(body);
  return request;
}

} // namespace

std::expected<void, std::string> refresh_microsoft_tokens(std::string_view account_id) {
  // Read before the request because the stored refresh token is both what is sent and what is kept
  // if the reply brings no new one.
  auto tokens = secure_storage::retrieve_microsoft_tokens(account_id);
  if (!tokens)
    return std::unexpected(tokens.error());
  auto client_id = store::google_oauth_config::load_microsoft_client_id();
  if (!client_id)
    return std::unexpected(client_id.error());
  auto response = utils::http_send(
      form_post(token_endpoint(),
                fmt::format("client_id={}&grant_type=refresh_token&refresh_token={}",
                            percent_encode(*client_id), percent_encode(tokens->refresh_token))));
  // No answer says nothing about the account, so the stored tokens stay and a later refresh can
  // succeed.
  if (!response) {
    utils::log_raw(
        fmt::format("[microsoft_auth] network error during refresh for account_id={}: {}",
                    id8(account_id), response.error().message));
    return std::unexpected("network error during Microsoft token refresh: " +
                           response.error().message);
  }
  const std::string status = response->status_text();
  if (response->ok()) {
    auto reply = detail::read_token_reply(response->body, true);
    if (!reply)
      return std::unexpected("Failed to parse Microsoft refresh response: " + reply.error());
    auto expiry = expiry_after_seconds(reply->expires_in);
    if (!expiry)
      return std::unexpected("Failed to parse Microsoft refresh response: " + expiry.error());
    // With r1 stored, a reply carrying r2 replaces it, and a reply without a refresh token writes
    // r1 back.
    auto updated = secure_storage::update_microsoft_token_columns(
        account_id, reply->access_token, reply->refresh_token.value_or(tokens->refresh_token),
        *expiry);
    if (!updated)
      return std::unexpected(updated.error());
    // Disconnected while the request ran: the account stays gone.
    if (!*updated)
      return std::unexpected("No Microsoft tokens found for account: " + std::string(account_id));
    return {};
  }
  const std::string& body = response->body;
  // OAuth servers commonly send invalid_grant with status 400, so the status alone is not enough.
  // A 400 whose body names invalid_grant is permanent; a 503 with neither word is temporary. The
  // body is searched as plain text, so it need not be valid JSON.
  const bool permanent = response->status == 401 ||
                         body.find("invalid_grant") != std::string::npos ||
                         body.find("invalid_client") != std::string::npos;
  if (permanent) {
    utils::log_raw(
        fmt::format("[microsoft_auth] refresh failed for account_id={} status={} (permanent)",
                    id8(account_id), status));
    utils::log_raw(fmt::format("[microsoft_auth] disconnecting account_id={} status={}",
                               id8(account_id), status));
    (void)secure_storage::delete_microsoft_tokens(account_id);
    return std::unexpected("Microsoft refresh failed: " + body);
  }
  // Nothing is deleted on this path, so the next refresh sends the same refresh token again.
  utils::log_raw(fmt::format("[microsoft_auth] transient refresh error for account_id={} status={}",
                             id8(account_id), status));
  return std::unexpected(fmt::format("temporary Microsoft refresh error ({}): {}", status, body));
}

std::expected<nlohmann::ordered_json, std::string>
refresh_microsoft_token(const handler::AccountArgs& args, handler::AppHandle&) {
  const auto& id = args.account_id;
  // A permanent refusal has already deleted the account when its error arrives here.
  if (auto ok = refresh_microsoft_tokens(id); !ok)
    return std::unexpected(ok.error());
  return nlohmann::ordered_json(nullptr);
}

std::expected<nlohmann::ordered_json, std::string>
disconnect_microsoft_account(const handler::AccountArgs& args, handler::AppHandle&) {
  const auto& id = args.account_id;
  if (auto ok = secure_storage::delete_microsoft_tokens(id); !ok)
    return std::unexpected(ok.error());
  return nlohmann::ordered_json(nullptr);
}

std::expected<nlohmann::ordered_json, std::string>
initiate_microsoft_oauth(const InitiateMicrosoftOauthArgs& args, handler::AppHandle& app) {
  const auto& prompt = args.prompt_consent;
  // Checked before the listener and the flow, so a missing identifier leaves neither behind.
  auto client_id = sign_in_client_id();
  if (!client_id) {
    utils::log_error("oauth", "Microsoft sign-in cannot start: " + client_id.error());
    return std::unexpected(client_id.error());
  }
  // Has to succeed before an address is handed out, since the browser is sent back to this
  // listener.
  if (auto listening = ensure_microsoft_callback_listener(app); !listening)
    return std::unexpected(listening.error());

  // The verifier stays in the stored flow; only the challenge derived from it goes into the
  // address.
  PkcePair pkce = generate_pkce();
  const std::string state = utils::uuid_v4();
  const std::string redirect = microsoft_redirect_uri();
  // Registered before the address is returned, so that the callback can find it by state. The
  // start time is on the steady clock, which changes to the system time do not move.
  start_provider_flow(OAuthProvider::Microsoft, OAuthFlowState{state, pkce.code_verifier, redirect,
                                                               std::chrono::steady_clock::now()});
  const std::string authorize =
      remote_endpoints().microsoft_identity + "/common/oauth2/v2.0/authorize";
  // The redirect address has to match the stored one, because the token request repeats it. With
  // response_mode=query the code and state come back in the query string.
  std::string url = fmt::format(
      "{}?client_id={}&response_type=code&redirect_uri={}&response_mode=query&scope={}&state={}"
      "&code_challenge={}&code_challenge_method=S256",
      authorize, percent_encode(*client_id), percent_encode(redirect),
      percent_encode(kMicrosoftScopes), percent_encode(state), percent_encode(pkce.code_challenge));
  // Asks for the consent screen even where consent was given before; an absent argument counts as
  // false.
  if (prompt.value_or(false))
    url += "&prompt=consent";
  utils::log_raw("[Microsoft OAuth] redirect_uri: " + redirect);
  // The address itself carries the state and the challenge: only where it leads is logged.
  utils::log_raw("[Microsoft OAuth] auth URL built for " + authorize);
  return nlohmann::ordered_json(url);
}

std::expected<nlohmann::ordered_json, std::string>
handle_microsoft_oauth_callback(const HandleMicrosoftOauthCallbackArgs& args, handler::AppHandle&) {
  const auto& code = args.code;
  const auto& state = args.state;

  // Comes first because the verifier and redirect address for the exchange exist only in the flow;
  // an error here ends the sign-in before any request.
  auto flow = consume_provider_flow(OAuthProvider::Microsoft, state);
  if (!flow)
    return std::unexpected(flow.error());
  const std::string expected_redirect = microsoft_redirect_uri();
  // Compares the address used at the start with the one in force now, and stops before the code is
  // spent.
  if (flow->redirect_uri != expected_redirect) {
    utils::log_raw("Invalid redirect URI detected: " + flow->redirect_uri);
    utils::log_error("microsoft-oauth",
                     fmt::format("stored flow redirect_uri mismatch: expected {} got {}",
                                 expected_redirect, flow->redirect_uri));
    return std::unexpected(std::string("Microsoft OAuth redirect_uri mismatch; restart sign-in."));
  }
  // Read from the environment again, and it must still be the identifier the sign-in began with,
  // because a code is bound to the client that asked for it.
  auto client_id = sign_in_client_id();
  if (!client_id)
    return std::unexpected(client_id.error());

  // Microsoft hashes the verifier and compares it with the challenge from the authorize address,
  // which ties this exchange to the flow that began it.
  auto exchanged = utils::http_send(form_post(
      token_endpoint(),
      fmt::format("client_id={}&grant_type=authorization_code&code={}&redirect_uri={}"
                  "&code_verifier={}",
                  percent_encode(*client_id), percent_encode(code),
                  percent_encode(flow->redirect_uri), percent_encode(flow->code_verifier))));
  if (!exchanged)
    return std::unexpected("Microsoft token request failed: " + exchanged.error().message);
  if (!exchanged->ok()) {
    utils::log_error("microsoft-oauth",
                     "token exchange failed: " + redact_oauth_error_detail(exchanged->body, 300));
    return std::unexpected("Microsoft token exchange failed: " + exchanged->body);
  }
  auto tokens = detail::read_token_reply(exchanged->body, false);
  if (!tokens)
    return std::unexpected("Failed to parse Microsoft token JSON: " + tokens.error());
  // Optional in a refresh, where the stored one serves, but required here: a new account has no
  // earlier token to fall back on.
  if (!tokens->refresh_token) {
    return std::unexpected(std::string(
        "Microsoft did not return refresh_token (ensure offline_access scope and consent)"));
  }
  auto expiry = expiry_after_seconds(tokens->expires_in);
  if (!expiry)
    return std::unexpected("Failed to parse Microsoft token JSON: " + expiry.error());

  // The token reply is not read for an identity, so the new access token is used to ask Graph for
  // the user's id and address.
  utils::HttpRequest me;
  me.url = remote_endpoints().microsoft_graph + "/v1.0/me";
  me.bearer_token = tokens->access_token;
  auto who = utils::http_send(me);
  if (!who)
    return std::unexpected("Graph /me request failed: " + who.error().message);
  if (!who->ok())
    return std::unexpected("Graph /me failed: " + who->body);
  auto parsed = utils::json::parse_strict(who->body);
  std::optional<std::string> mail;
  std::optional<std::string> upn;
  // The order matters: the parse result is tested before it is dereferenced, and the id's presence
  // before its type. A null mail or userPrincipalName passes.
  if (!parsed || !parsed->is_object() || !parsed->contains("id") || !(*parsed)["id"].is_string() ||
      !optional_text(*parsed, "mail", mail) || !optional_text(*parsed, "userPrincipalName", upn)) {
    return std::unexpected("Failed to parse Graph /me: " + std::string(kDecodeError));
  }
  const std::string id = (*parsed)["id"].get<std::string>();
  // With mail null, userPrincipalName becomes the account's address; with both present, mail wins.
  const std::optional<std::string> email = mail ? mail : upn;
  if (!email || email->empty())
    return std::unexpected(std::string("Microsoft account has no mail or userPrincipalName"));

  // OAuth lets a server leave out the scope when it equals what was asked for, so the requested
  // scopes stand in.
  const std::vector<std::string> scopes =
      split_scopes(tokens->scope ? *tokens->scope : std::string(kMicrosoftScopes));
  // Stored last, so a failure in any step above leaves no new account behind.
  if (auto ok = secure_storage::store_microsoft_tokens(id, *email, tokens->access_token,
                                                       *tokens->refresh_token, *expiry, scopes);
      !ok) {
    return std::unexpected(ok.error());
  }
  // The Google account record serves here too, with "microsoft" marking the provider; the notes
  // flag is worked out from the same scopes that were stored.
  return to_json(GoogleAccount{id, *email, "microsoft", utils::now_rfc3339(), scopes,
                               microsoft_stored_scopes_include_notes_read(scopes)});
}

} // namespace vellumark::accounts
