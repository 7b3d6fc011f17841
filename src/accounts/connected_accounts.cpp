/*
 * Builds the page's account list by walking the stored Google accounts and then the Microsoft
 * ones. For each account it reads the tokens, refreshes them if expired, reads them again and only
 * then adds an entry; an account that fails a step is left out without failing the call. Reading
 * the list can therefore change the store, since unreadable tokens are deleted and a refresh may
 * replace or remove them. The other two handlers open an address on the desktop and report the
 * hosted service's settings.
 */
#include "accounts/connected_accounts.hpp"

#include "accounts/account_record.hpp"
#include "accounts/google_auth.hpp"
#include "accounts/microsoft_auth.hpp"
#include "store/google_oauth_config.hpp"
#include "store/secure_storage.hpp"
#include "utils/desktop_open.hpp"
#include "utils/failure.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

namespace vellumark::accounts {

namespace {

namespace secure_storage = store::secure_storage;

// An expiry that cannot be parsed counts as expired, which leads to a refresh instead of an error.
// A token that expires at this very moment is no longer fresh.
bool fresh(const secure_storage::StoredToken& tokens) {
  auto expires = utils::parse_rfc3339(tokens.expires_at);
  return expires && utils::now() < *expires;
}

} // namespace

std::expected<nlohmann::ordered_json, std::string>
get_connected_accounts(const GetConnectedAccountsArgs& args, handler::AppHandle& app) {
  const auto& session = args.session_token;

  // Failing to list either provider ends the whole call. When the Microsoft listing fails, the
  // Google entries gathered by then are discarded too.
  auto google = secure_storage::list_accounts();
  if (!google)
    return std::unexpected(google.error());
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& a : *google) {
    const std::string short_id = utils::short_account_id(a.account_id);
    auto tokens = secure_storage::retrieve_tokens_failure(a.account_id);
    if (!tokens) {
      // A busy database or a locked keyring says nothing about the account: skip it this time.
      if (tokens.error().kind != utils::FailureKind::Unreadable) {
        utils::log_raw(fmt::format("[google_auth] account {} skipped, tokens unavailable: {}",
                                   short_id, tokens.error().text));
        continue;
      }
      utils::log_raw(fmt::format("[google_auth] decrypt failed for account_id={}: {}", short_id,
                                 tokens.error().text));
      utils::log_warn("oauth", fmt::format("account {} token retrieval failed; disconnecting: {}",
                                           short_id, tokens.error().text));
      // Logged ahead of the deletion, so the log names the trigger even if the deletion fails; its
      // result is ignored.
      eprintln_before_google_delete_tokens(a.account_id, "retrieve_tokens_failed", {},
                                           tokens.error().text);
      (void)secure_storage::delete_tokens(a.account_id);
      continue;
    }
    if (!fresh(*tokens)) {
      // A refusal judged permanent makes the refresh delete the tokens itself, while a temporary
      // one leaves them for the next call. The account is missing from this reply in both cases.
      if (auto ok = refresh_google_token(app, a.account_id, session); !ok) {
        utils::log_raw(fmt::format("[google_auth] account {} skipped after refresh failure: {}",
                                   short_id, ok.error()));
        continue;
      }
    }
    // Only checks that tokens can still be read after a possible refresh. The entry itself is
    // built from the listing taken before the loop, not from these tokens.
    if (!secure_storage::retrieve_tokens(a.account_id))
      continue;
    // The last field stays empty for Google; the Microsoft entries fill it from the granted
    // scopes.
    reply.push_back(to_json(
        GoogleAccount{a.account_id, a.email, "google", a.created_at, a.scopes, std::nullopt}));
  }

  auto microsoft = secure_storage::list_microsoft_accounts();
  if (!microsoft)
    return std::unexpected(microsoft.error());
  for (const auto& a : *microsoft) {
    const std::string short_id = utils::short_account_id(a.account_id);
    auto tokens = secure_storage::retrieve_microsoft_tokens_failure(a.account_id);
    if (!tokens) {
      if (tokens.error().kind != utils::FailureKind::Unreadable) {
        utils::log_raw(fmt::format("[microsoft_auth] account {} skipped, tokens unavailable: {}",
                                   short_id, tokens.error().text));
        continue;
      }
      utils::log_raw(fmt::format("[microsoft_auth] decrypt failed for account_id={}: {}", short_id,
                                 tokens.error().text));
      utils::log_warn("oauth", fmt::format("Microsoft account {} token retrieval failed; "
                                           "removing: {}",
                                           short_id, tokens.error().text));
      (void)secure_storage::delete_microsoft_tokens(a.account_id);
      continue;
    }
    // Short-circuit order matters: a refresh is attempted only for tokens that are not fresh.
    // Unlike the Google call it takes no session token.
    if (!fresh(*tokens) && !refresh_microsoft_tokens(a.account_id))
      continue;
    if (!secure_storage::retrieve_microsoft_tokens(a.account_id))
      continue;
    reply.push_back(
        to_json(GoogleAccount{a.account_id, a.email, "microsoft", a.created_at, a.scopes,
                              microsoft_stored_scopes_include_notes_read(a.scopes)}));
  }
  utils::log_raw(fmt::format("[google_auth] returning {} google accounts to JS", reply.size()));
  return reply;
}

std::expected<nlohmann::ordered_json, std::string> open_url(const OpenUrlArgs& args,
                                                            handler::AppHandle&) {
  const auto& url = args.url;
  utils::log_raw("[vellumark][oauth] Attempting to open browser...");
  // The check comes first, so an address it rejects does not reach the desktop. Both kinds of
  // failure end up in the same variable and share the logging and the error prefix below.
  std::expected<void, std::string> opened = utils::check_openable_url(url);
  if (opened) {
    if (auto r = utils::open_uri_with_desktop(url); !r)
      opened = std::unexpected(r.error());
  }
  if (!opened)
    utils::log_raw("[vellumark][oauth] ERROR: " + opened.error());
  utils::log_raw("[vellumark][oauth] Browser open call returned");
  if (!opened)
    return std::unexpected("Failed to open URL: " + opened.error());
  return nlohmann::ordered_json(nullptr);
}

std::expected<nlohmann::ordered_json, std::string> get_hosted_backend_config(const handler::NoArgs&,
                                                                             handler::AppHandle&) {
  namespace config = store::google_oauth_config;
  // The two settings are resolved independently. A failure of one becomes an empty text and its
  // reason is dropped, so this handler has no error reply.
  auto url = config::resolve_supabase_url();
  auto key = config::resolve_supabase_publishable_key();
  return nlohmann::ordered_json{{"url", url ? *url : std::string()},
                                {"publishable_key", key ? *key : std::string()}};
}

} // namespace vellumark::accounts
