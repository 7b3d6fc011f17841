#pragma once
// Google sign-in (PKCE; the code exchange and the refresh run in the hosted backend), the
// refresh and disconnect of a Google account, fresh access tokens for API calls, and the
// developer's diagnostics of the client configuration.

#include "handler/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
Reply initiate_google_oauth(const nlohmann::json& args, handler::AppHandle& app);
Reply consume_google_oauth_pkce_verifier(const nlohmann::json& args, handler::AppHandle& app);
Reply store_google_oauth_tokens(const nlohmann::json& args, handler::AppHandle& app);
Reply get_google_oauth_config_resolution(const nlohmann::json& args, handler::AppHandle& app);
Reply oauth_debug_dump_google_credential_file(const nlohmann::json& args, handler::AppHandle& app);
Reply oauth_debug_build_token_exchange_curl(const nlohmann::json& args, handler::AppHandle& app);
Reply refresh_google_token_command(const nlohmann::json& args, handler::AppHandle& app);
Reply disconnect_google_account(const nlohmann::json& args, handler::AppHandle& app);

} // namespace vellumark::accounts
