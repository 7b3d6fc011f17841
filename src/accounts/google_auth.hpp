#pragma once
// Google sign-in (PKCE; the code exchange and the refresh run in the hosted backend), the
// refresh and disconnect of a Google account, fresh access tokens for API calls, and the
// developer's diagnostics of the client configuration.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace vellumark::accounts {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

namespace detail {
// A refresh reply: {"access_token": text, "expires_in": integer}, or the two as an array.
struct RefreshResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
};
std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body);
} // namespace detail

// The scope names asked for, in order; each is Google's scope address of that name.
inline constexpr std::string_view kGoogleScopeNames[] = {
    "gmail.readonly", "drive.metadata.readonly", "drive.readonly", "userinfo.email",
    "userinfo.profile"};
inline constexpr std::string_view kGoogleScopePrefix = "https://www.googleapis.com/auth/";

// Refreshes one account's access token through the hosted backend and stores it. A permanent
// refusal deletes the account and says so.
std::expected<void, std::string> refresh_google_token(handler::AppHandle& app,
                                                      std::string_view account_id,
                                                      std::optional<std::string> session_token);
bool google_oauth_refresh_failure_is_permanent(std::uint16_t status, std::string_view body);
std::string google_refresh_failed_disconnect(std::string_view account_id, std::string_view detail,
                                             std::optional<long> status,
                                             std::optional<std::string_view> body);
void eprintln_before_google_delete_tokens(std::string_view account_id, std::string_view trigger,
                                          std::optional<long> status,
                                          std::optional<std::string_view> body);

// The stored access token while it stays valid for more than a minute, else a refreshed one.
std::expected<std::string, std::string> get_valid_access_token(handler::AppHandle& app,
                                                               std::string_view account_id);
inline constexpr std::int64_t kAccessTokenMarginSeconds = 60;

struct GoogleCredentialBlock {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};
struct DownloadedGoogleCredentialFile {
  std::optional<GoogleCredentialBlock> installed;
  std::optional<GoogleCredentialBlock> web;
};
std::optional<std::pair<std::filesystem::path, DownloadedGoogleCredentialFile>>
load_downloaded_google_credential_file();

// Commands.
Reply initiate_google_oauth(const handler::NoArgs& args, handler::AppHandle& app);

struct ConsumeGoogleOauthPkceVerifierArgs {
  std::string state;
  static constexpr auto args() {
    return std::tuple{handler::arg("state", &ConsumeGoogleOauthPkceVerifierArgs::state)};
  }
};

Reply consume_google_oauth_pkce_verifier(const ConsumeGoogleOauthPkceVerifierArgs& args,
                                         handler::AppHandle& app);

struct StoreGoogleOauthTokensArgs {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in;
  std::string scope;
  static constexpr auto args() {
    return std::tuple{handler::arg("accessToken", &StoreGoogleOauthTokensArgs::access_token),
                      handler::arg("refreshToken", &StoreGoogleOauthTokensArgs::refresh_token),
                      handler::arg("expiresIn", &StoreGoogleOauthTokensArgs::expires_in),
                      handler::arg("scope", &StoreGoogleOauthTokensArgs::scope)};
  }
};

Reply store_google_oauth_tokens(const StoreGoogleOauthTokensArgs& args, handler::AppHandle& app);
Reply get_google_oauth_config_resolution(const handler::NoArgs& args, handler::AppHandle& app);
Reply oauth_debug_dump_google_credential_file(const handler::NoArgs& args, handler::AppHandle& app);

// The arguments are checked and not used: the exchange runs in the hosted backend.
struct TokenExchangeCurlArgs {
  std::string code;
  std::string state;
  std::optional<bool> include_secrets;
  static constexpr auto args() {
    return std::tuple{handler::arg("code", &TokenExchangeCurlArgs::code),
                      handler::arg("state", &TokenExchangeCurlArgs::state),
                      handler::arg("includeSecrets", &TokenExchangeCurlArgs::include_secrets)};
  }
};

Reply oauth_debug_build_token_exchange_curl(const TokenExchangeCurlArgs& args,
                                            handler::AppHandle& app);

struct RefreshGoogleTokenArgs {
  std::string account_id;
  std::optional<std::string> session_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &RefreshGoogleTokenArgs::account_id),
                      handler::arg("sessionToken", &RefreshGoogleTokenArgs::session_token)};
  }
};

Reply refresh_google_token_command(const RefreshGoogleTokenArgs& args, handler::AppHandle& app);
Reply disconnect_google_account(const handler::AccountArgs& args, handler::AppHandle& app);

} // namespace vellumark::accounts
