/*
 * Carries a Google account from sign-in to disconnection. Starting a sign-in records a flow and
 * returns the address to open; the page later collects the verifier by its state and hands the
 * received tokens back to be stored under the account's email address. Afterwards the access token
 * is renewed through the hosted service, and the secure store is the shared state that the
 * refresh, the token lookup and the disconnection work on. A refresh failure is either temporary,
 * which leaves the stored tokens alone, or permanent, which deletes them. The remaining handlers
 * report on the configuration without exposing the client secret.
 */
#include "accounts/google_auth.hpp"

#include "accounts/account_record.hpp"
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
#include <fstream>
#include <sstream>

namespace vellumark::accounts {

namespace {

namespace secure_storage = store::secure_storage;
namespace config = store::google_oauth_config;
namespace fs = std::filesystem;
using utils::json::Json;

constexpr std::string_view kDecodeError = "error decoding response body";
constexpr std::string_view kGoogleTokenHost = "oauth2.googleapis.com";

std::string id8(std::string_view id) {
  return utils::short_account_id(id);
}

// Joins the scopes with single spaces and repeats the prefix for each name: prefix P with names a
// and b gives "Pa Pb". The spaces are still raw here, so the caller has to percent-encode the
// result.
std::string google_scope_text() {
  std::string out;
  for (auto name : kGoogleScopeNames) {
    if (!out.empty())
      out += ' ';
    out += kGoogleScopePrefix;
    out += name;
  }
  return out;
}

} // namespace

namespace detail {

// Accepts two shapes: an object with both keys, or an array of exactly two elements in the order
// token, seconds. Both {"access_token":"t","expires_in":3600} and ["t",3600] give the token "t"
// and 3600 seconds. Any other shape, a missing value or a wrong type yields the same decode error.
std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body) {
  auto parsed = utils::json::parse_strict(body);
  if (!parsed)
    return std::unexpected(std::string(kDecodeError));
  const Json& v = *parsed;
  const Json* token = nullptr;
  const Json* expires = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("access_token"); it != v.end())
      token = &*it;
    if (auto it = v.find("expires_in"); it != v.end())
      expires = &*it;
  } else if (v.is_array() && v.size() == 2) {
    token = &v[0];
    expires = &v[1];
  }
  // The pointers refer into the parsed document and stay null when a key is absent, so both must
  // be tested before either is read.
  if (token == nullptr || expires == nullptr || !token->is_string())
    return std::unexpected(std::string(kDecodeError));
  auto seconds = utils::json::decode_value<std::int64_t>(*expires);
  if (!seconds)
    return std::unexpected(std::string(kDecodeError));
  return RefreshResponse{token->get<std::string>(), *seconds};
}

} // namespace detail

namespace {

// An empty result has two meanings, told apart by `ok`: a null block is merely absent and leaves
// `ok` alone, while a malformed one clears it. The function does not set `ok` to true, so the
// caller must, and one flag can then serve several blocks.
std::optional<GoogleCredentialBlock> read_block(const Json& v, bool& ok) {
  if (v.is_null())
    return std::nullopt;
  if (!v.is_object()) {
    ok = false;
    return std::nullopt;
  }
  GoogleCredentialBlock b;
  // Pairs each key with the member it fills. A missing or null key leaves that member empty; a
  // value of another type rejects the whole block.
  for (auto [key, field] :
       {std::pair{"client_id", &b.client_id}, std::pair{"client_secret", &b.client_secret}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null())
      continue;
    if (!it->is_string()) {
      ok = false;
      return std::nullopt;
    }
    *field = it->get<std::string>();
  }
  return b;
}

// Gives nothing for a file that cannot be read, is not UTF-8, is not a JSON object or has a
// malformed block, so that the caller can try its next candidate. An object with neither
// "installed" nor "web" is still a result and ends that search.
std::optional<DownloadedGoogleCredentialFile> read_credential_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof())
    return std::nullopt;
  const std::string bytes = text.str();
  if (!utils::is_valid_utf8(bytes))
    return std::nullopt;
  auto parsed = utils::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  bool ok = true;
  DownloadedGoogleCredentialFile file;
  if (auto it = parsed->find("installed"); it != parsed->end())
    file.installed = read_block(*it, ok);
  if (auto it = parsed->find("web"); it != parsed->end())
    file.web = read_block(*it, ok);
  if (!ok)
    return std::nullopt;
  return file;
}

// The last eight characters of the identifier's part before its first ".".
std::string client_id_suffix(std::string_view id) {
  // Without a dot the whole identifier is used, since substr accepts npos as a length. For
  // "1234567890-abcdef.x" the head has 17 characters; the loop skips nine and "0-abcdef" remains.
  const std::string_view head = id.substr(0, id.find('.'));
  const std::size_t count = utils::count_chars(head);
  if (count <= 8)
    return std::string(head);
  // Steps by characters, not bytes, so the cut cannot fall inside a multi-byte character.
  std::size_t i = 0;
  for (std::size_t n = 0; n < count - 8; ++n)
    utils::decode_utf8_at(head, i);
  return std::string(head.substr(i));
}

// An unset variable and one that is not UTF-8 both give nothing. A variable that is set but empty
// gives an empty text, which the caller still treats as a candidate.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utils::is_valid_utf8(v))
    return std::nullopt;
  return std::string(v);
}

} // namespace

// ---- sign-in ----------------------------------------------------------------------------------

Reply initiate_google_oauth(const handler::NoArgs&, handler::AppHandle&) {
  utils::log_raw("[vellumark] OAuth command invoked");
  auto cfg = config::load_oauth_config();
  if (!cfg) {
    // The window says which setting is missing in a person's words; the log keeps the text.
    utils::log_error("oauth", "Google sign-in cannot start: " + cfg.error());
    return std::unexpected(cfg.error());
  }
  utils::log_raw(fmt::format("[vellumark][oauth] Loaded config from {} client_id={}",
                             config::log_name(cfg->source),
                             config::client_id_redacted(cfg->client_id)));
  utils::log_raw("[vellumark][oauth] Redirect URI: " + cfg->redirect_uri);

  // The verifier stays in the recorded flow and only the challenge derived from it goes into the
  // address, which is the point of PKCE.
  PkcePair pkce = generate_pkce();
  const std::string state = utils::uuid_v4();
  // The flow is recorded before the address is handed out, so the state can already be looked up
  // when the browser returns. The redirect address is kept with it, the same one that is sent to
  // Google.
  start_provider_flow(OAuthProvider::Google,
                      OAuthFlowState{state, pkce.code_verifier, cfg->redirect_uri,
                                     std::chrono::steady_clock::now()});
  // Offline access together with the forced consent prompt asks Google for a refresh token even on
  // a repeated sign-in; store_google_oauth_tokens rejects a sign-in without one. Each variable
  // value is percent-encoded on its own, so the separators of the query stay intact.
  const std::string url =
      fmt::format("{}/o/oauth2/v2/auth?client_id={}&redirect_uri={}&response_type=code&scope={}"
                  "&access_type=offline&prompt=consent&state={}&code_challenge={}"
                  "&code_challenge_method=S256",
                  remote_endpoints().google_accounts, percent_encode(cfg->client_id),
                  percent_encode(cfg->redirect_uri), percent_encode(google_scope_text()),
                  percent_encode(state), percent_encode(pkce.code_challenge));
  utils::log_raw("[vellumark][oauth] Generated Google auth URL (PKCE)");
  return nlohmann::ordered_json(url);
}

Reply consume_google_oauth_pkce_verifier(const ConsumeGoogleOauthPkceVerifierArgs& args,
                                         handler::AppHandle&) {
  const auto& state = args.state;
  // Counterpart of initiate_google_oauth: the state selects the flow recorded there, and its
  // verifier is what the code exchange has to present. Failure to find the flow is logged and
  // passed on.
  auto flow = consume_provider_flow(OAuthProvider::Google, state);
  if (!flow) {
    utils::log_error("oauth", "consume_google_oauth_pkce_verifier: " + flow.error());
    return std::unexpected(flow.error());
  }
  return nlohmann::ordered_json(flow->code_verifier);
}

// Checks the tokens, asks Google whose they are, picks the account identifier and stores
// everything together. Nothing is written to the store until the email address is known, so an
// error on the way leaves existing accounts as they were.
Reply store_google_oauth_tokens(const StoreGoogleOauthTokensArgs& args, handler::AppHandle&) {
  const auto& access = args.access_token;
  const auto& refresh = args.refresh_token;
  const auto& expires_in = args.expires_in;
  const auto& scope = args.scope;

  // Trimming serves only this test; the refresh token is stored exactly as received.
  if (utils::trim(refresh).empty()) {
    utils::log_error("oauth", "store_google_oauth_tokens: empty refresh_token");
    return std::unexpected(std::string("No refresh token received"));
  }
  // Worked out before the request, so an unusable lifetime ends the call without network traffic.
  auto expiry = expiry_after_seconds(expires_in);
  if (!expiry)
    return std::unexpected(expiry.error());

  utils::HttpRequest request;
  request.url = remote_endpoints().google_people + "/v1/people/me?personFields=emailAddresses";
  request.bearer_token = access;
  auto response = utils::http_send(request);
  if (!response) {
    utils::log_raw("[vellumark][oauth] ERROR: " + response.error().message);
    return std::unexpected("Failed to get user info: " + response.error().message);
  }
  if (!response->ok()) {
    utils::log_error("oauth", fmt::format("user info request failed status={} body={}",
                                          response->status_text(), response->body));
    return std::unexpected("Failed to get user info: " + response->body);
  }
  auto parsed = utils::json::parse_strict(response->body);
  const Json* list = nullptr;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("emailAddresses"); it != parsed->end() && it->is_array())
      list = &*it;
  }
  // Each entry must be an object with a text under "value", although only the first address is
  // used: one malformed entry rejects the whole reply. An empty list passes this check and gets
  // its own message below.
  bool valid = list != nullptr;
  if (valid) {
    for (const auto& item : *list) {
      auto value = item.is_object() ? item.find("value") : item.end();
      // The object test comes first because `value` is meaningful only for an object.
      if (!item.is_object() || value == item.end() || !value->is_string())
        valid = false;
    }
  }
  if (!valid) {
    utils::log_raw(std::string("[vellumark][oauth] ERROR: ") + std::string(kDecodeError));
    return std::unexpected("Failed to parse user info: " + std::string(kDecodeError));
  }
  if (list->empty())
    return std::unexpected(std::string("No email address found"));
  // Direct indexing relies on the checks above: the list is not empty and its first entry holds a
  // text.
  const std::string email = (*list)[0]["value"].get<std::string>();
  const std::vector<std::string> scopes = split_scopes(scope);

  // Signing in again with a stored address reuses that account's identifier, so its tokens are
  // stored under the same identifier. The addresses are compared exactly, including upper and
  // lower case.
  std::string account_id;
  if (auto stored = secure_storage::list_accounts()) {
    for (const auto& a : *stored) {
      if (a.email == email) {
        account_id = a.account_id;
        break;
      }
    }
  }
  if (account_id.empty())
    account_id = utils::uuid_v4();
  if (auto ok = secure_storage::store_tokens(account_id, email, access, refresh, *expiry, scopes);
      !ok)
    return std::unexpected(ok.error());
  return to_json(GoogleAccount{account_id, email, "google", utils::now_rfc3339(), scopes, {}});
}

// ---- configuration and diagnostics ---------------------------------------------------------

Reply get_google_oauth_config_resolution(const handler::NoArgs&, handler::AppHandle&) {
  auto cfg = config::resolve_google_oauth_runtime_config();
  // A missing configuration is an ordinary answer here, not an error; the page can tell it by
  // "has_client_id" being false.
  if (!cfg) {
    return nlohmann::ordered_json{
        {"source", config::json_name(config::GoogleOAuthConfigSource::Missing)},
        {"has_client_id", false},
        {"redirect_uri", nullptr}};
  }
  return nlohmann::ordered_json{{"source", config::json_name(cfg->source)},
                                {"has_client_id", true},
                                {"redirect_uri", cfg->redirect_uri}};
}

// Candidates are tried in order: the two environment variables, then matching files in the working
// directory, whose order the directory iterator leaves unspecified. The first one that reads as a
// credential file wins, so a variable pointing at a broken file does not stop the search.
std::optional<std::pair<fs::path, DownloadedGoogleCredentialFile>>
load_downloaded_google_credential_file() {
  std::vector<fs::path> candidates;
  for (const char* name : {"VELLUMARK_GOOGLE_CREDENTIALS_JSON", "GOOGLE_OAUTH_CREDENTIALS_JSON"}) {
    if (auto v = env_text(name))
      candidates.emplace_back(*v);
  }
  // The overloads that take an error code keep these file system calls from throwing. If the scan
  // fails midway, the loop ends and the candidates collected so far are still tried.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    for (fs::directory_iterator it(cwd, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (utils::is_valid_utf8(name) && name.starts_with("client_secret_") &&
          name.ends_with(".json")) {
        candidates.push_back(it->path());
      }
    }
  }
  for (const auto& path : candidates) {
    if (auto file = read_credential_file(path))
      return std::pair{path, std::move(*file)};
  }
  return std::nullopt;
}

// Starts from a complete "not found" reply and fills it in, so each key is present whatever
// happens. Of the secret only its presence is reported, and of the client identifier only a
// suffix.
Reply oauth_debug_dump_google_credential_file(const handler::NoArgs&, handler::AppHandle&) {
  nlohmann::ordered_json reply{{"found", false},
                               {"path", nullptr},
                               {"credential_type", nullptr},
                               {"client_id_suffix", nullptr},
                               {"has_client_secret", false}};
  auto found = load_downloaded_google_credential_file();
  if (!found)
    return reply;
  const auto& [path, file] = *found;
  const GoogleCredentialBlock* block = nullptr;
  std::string type;
  // When a file has both blocks, "installed" wins and "web" is not looked at.
  if (file.installed) {
    block = &*file.installed;
    type = "installed";
  } else if (file.web) {
    block = &*file.web;
    type = "web";
  }
  // A file that parsed but has neither block is reported as not found, without its path.
  if (block == nullptr)
    return reply;
  reply["found"] = true;
  // A path need not be valid UTF-8, but JSON text must be, so it is converted first.
  reply["path"] = utils::lossy_utf8(path.string());
  reply["credential_type"] = type;
  if (block->client_id)
    reply["client_id_suffix"] = client_id_suffix(*block->client_id);
  // A secret made up only of white space counts as absent.
  reply["has_client_secret"] =
      block->client_secret.has_value() && !utils::trim(*block->client_secret).empty();
  return reply;
}

// The arguments are ignored; the reply is a fixed explanation instead of a command.
Reply oauth_debug_build_token_exchange_curl(const TokenExchangeCurlArgs&, handler::AppHandle&) {
  return nlohmann::ordered_json(fmt::format(
      "Google Drive/Gmail authorization code is exchanged via the Supabase edge function "
      "`google-oauth-token-exchange` (PKCE + server-side client secret). No direct curl to {} "
      "from the desktop app.",
      kGoogleTokenHost));
}

// ---- refresh and disconnect -----------------------------------------------------------------

void eprintln_before_google_delete_tokens(std::string_view account_id, std::string_view trigger,
                                          std::optional<long> status,
                                          std::optional<std::string_view> body) {
  // Only writes the log line; the deletion is up to the caller, which should call this first. The
  // account identifier is shortened and the body goes through redaction. Missing values appear as
  // "n/a" and "(none)".
  utils::log_raw(fmt::format(
      "[google_auth] delete_tokens account_id={} trigger={} http_status={} google_error_body={}",
      id8(account_id), trigger, status ? std::to_string(*status) : "n/a",
      body ? redact_oauth_error_detail(*body, 100) : "(none)"));
}

// Ends a connection that cannot be renewed: it logs the reason, deletes the tokens and returns the
// text that the caller passes on as its error.
std::string google_refresh_failed_disconnect(std::string_view account_id, std::string_view detail,
                                             std::optional<long> status,
                                             std::optional<std::string_view> body) {
  utils::log_raw(fmt::format("[google_auth] refresh failed for account_id={}: {}", id8(account_id),
                             redact_oauth_error_detail(detail, 120)));
  utils::log_raw(fmt::format("[google_auth] disconnecting account_id={}: {}", id8(account_id),
                             redact_oauth_error_detail(detail, 120)));
  eprintln_before_google_delete_tokens(account_id, "refresh_disconnect", status, body);
  (void)secure_storage::delete_tokens(account_id);
  return fmt::format("Google account disconnected: {}. Please reconnect this account.", detail);
}

// Decides whether a failed refresh costs the user the connection, since true leads to deletion of
// the tokens. A 401 counts as temporary whatever the body says. Otherwise a text in "google_error"
// decides alone: "invalid_grant" gives true, while "slow_down" gives false even if "invalid_grant"
// occurs elsewhere in the body.
bool google_oauth_refresh_failure_is_permanent(std::uint16_t status, std::string_view body) {
  if (status == 401)
    return false;
  // The last argument turns off exceptions; text that is not JSON gives a discarded value and
  // falls through to the plain search below.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto it = parsed.find("google_error"); it != parsed.end() && it->is_string()) {
      const auto& code = it->get_ref<const std::string&>();
      return code == "invalid_grant" || code == "invalid_client";
    }
  }
  return body.find("invalid_grant") != std::string_view::npos ||
         body.find("invalid_client") != std::string_view::npos;
}

// Renews the access token through the hosted service, which receives the refresh token and the
// session token. Success means that the new tokens are already stored, so callers read them from
// the store. Missing settings, network errors and unreadable replies leave the stored tokens in
// place; a permanent refusal or a missing account row removes them.
std::expected<void, std::string> refresh_google_token(handler::AppHandle&,
                                                      std::string_view account_id,
                                                      std::optional<std::string> session_token) {
  auto tokens = secure_storage::retrieve_tokens(account_id);
  if (!tokens)
    return std::unexpected(tokens.error());
  auto base = config::resolve_supabase_url();
  if (!base)
    return std::unexpected(base.error());
  auto key = config::resolve_supabase_publishable_key();
  if (!key)
    return std::unexpected(key.error());
  std::string url = *base;
  // Strips all trailing slashes, so a base ending in "//" does not put extra slashes before the
  // path added next.
  while (url.ends_with('/'))
    url.pop_back();
  url += "/functions/v1/google-oauth-token-refresh";

  utils::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"apikey", *key}};
  // The "token" key is sent even when the caller has no session token, with an empty text as its
  // value.
  request.body = nlohmann::ordered_json{{"refresh_token", tokens->refresh_token},
                                        {"token", session_token.value_or("")}}
                     .dump();
  auto response = utils::http_send(request);
  if (!response) {
    utils::log_raw(fmt::format("[google_auth] network error during refresh for account_id={}: {}",
                               id8(account_id), response.error().message));
    return std::unexpected("network error during token refresh: " + response.error().message);
  }
  if (response->ok()) {
    auto reply = detail::read_refresh_response(response->body);
    if (!reply) {
      utils::log_raw(
          fmt::format("[google_auth] transient refresh parse error for account_id={}: {}",
                      id8(account_id), reply.error()));
      return std::unexpected("failed to parse refresh response: " + reply.error());
    }
    auto expiry = expiry_after_seconds(reply->expires_in);
    if (!expiry)
      return std::unexpected("failed to parse refresh response: " + expiry.error());
    // Storing tokens also takes the email address and scopes, which the refresh reply does not
    // carry, so they are copied from the account's row.
    auto listed = secure_storage::list_accounts();
    if (!listed)
      return std::unexpected(listed.error());
    // Points into `listed`, which therefore has to stay alive and unchanged until the tokens are
    // stored.
    const secure_storage::AccountInfo* row = nullptr;
    for (const auto& a : *listed) {
      if (a.account_id == account_id) {
        row = &a;
        break;
      }
    }
    if (row == nullptr) {
      return std::unexpected(
          google_refresh_failed_disconnect(account_id, "account not found", {}, {}));
    }
    // The reply yields only an access token and its lifetime, so the previous refresh token is
    // written back; dropping it would make the next refresh impossible.
    if (auto ok = secure_storage::store_tokens(account_id, row->email, reply->access_token,
                                               tokens->refresh_token, *expiry, row->scopes);
        !ok) {
      return std::unexpected(ok.error());
    }
    return {};
  }
  const std::string& body = response->body;
  const auto status = static_cast<std::uint16_t>(response->status);
  if (!google_oauth_refresh_failure_is_permanent(status, body)) {
    utils::log_raw(fmt::format("[google_auth] transient refresh error for account_id={} status={}",
                               id8(account_id), response->status_text()));
    return std::unexpected(
        fmt::format("temporary refresh error ({}): {}", response->status_text(), body));
  }
  return std::unexpected(google_refresh_failed_disconnect(
      account_id, "permanent auth error: " + body, response->status, body));
}

// Returns the stored access token while it has more than the margin left, otherwise refreshes
// first. The margin keeps a caller from receiving a token that expires during its request; a token
// with exactly the margin left is refreshed too.
std::expected<std::string, std::string> get_valid_access_token(handler::AppHandle& app,
                                                               std::string_view account_id) {
  auto tokens = secure_storage::retrieve_tokens(account_id);
  if (!tokens)
    return std::unexpected(tokens.error());
  auto expires = utils::parse_rfc3339(tokens->expires_at);
  // An unreadable expiry is an error here, whereas get_connected_accounts treats it as expired and
  // refreshes.
  if (!expires)
    return std::unexpected("Failed to parse expiry: " + expires.error());
  if (*expires > utils::now() + std::chrono::seconds(kAccessTokenMarginSeconds))
    return std::move(tokens->access_token);
  if (auto refreshed = refresh_google_token(app, account_id, std::nullopt); !refreshed)
    return std::unexpected(refreshed.error());
  // The refresh reports only success, so the new token has to be read back from the store.
  auto again = secure_storage::retrieve_tokens(account_id);
  if (!again)
    return std::unexpected(again.error());
  return std::move(again->access_token);
}

Reply refresh_google_token_command(const RefreshGoogleTokenArgs& args, handler::AppHandle& app) {
  const auto& id = args.account_id;
  const auto& session = args.session_token;
  // Refreshes without looking at the expiry, so a token that is still valid is renewed as well.
  if (auto ok = refresh_google_token(app, id, session); !ok)
    return std::unexpected(ok.error());
  return nlohmann::ordered_json(nullptr);
}

Reply disconnect_google_account(const handler::AccountArgs& args, handler::AppHandle&) {
  const auto& id = args.account_id;
  eprintln_before_google_delete_tokens(id, "user_disconnect", {}, {});
  // Here a failed deletion is reported to the page, because the user asked for it; the refresh
  // path ignores that result.
  if (auto ok = secure_storage::delete_tokens(id); !ok)
    return std::unexpected(ok.error());
  return nlohmann::ordered_json(nullptr);
}

} // namespace vellumark::accounts
