#pragma once
// Microsoft sign-in (PKCE against the identity platform's common tenant, returning to the
// loopback listener), and the refresh and disconnect of a Microsoft account.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vellumark::accounts {

inline constexpr std::string_view kMicrosoftScopes =
    "openid offline_access User.Read Mail.Read Files.Read Notes.Read email";

namespace detail {
struct TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> scope;
};
// The token endpoint's reply. The refresh also takes [access_token, refresh_token, expires_in].
std::expected<TokenReply, std::string> read_token_reply(std::string_view body, bool array_form);
} // namespace detail

// Renews the account's access token at the identity platform. Only the token and expiry columns
// of the existing row change; a permanent refusal deletes the account.
std::expected<void, std::string> refresh_microsoft_tokens(std::string_view account_id);

std::expected<nlohmann::ordered_json, std::string>
refresh_microsoft_token(const handler::AccountArgs& args, handler::AppHandle& app);
std::expected<nlohmann::ordered_json, std::string>
disconnect_microsoft_account(const handler::AccountArgs& args, handler::AppHandle& app);

struct InitiateMicrosoftOauthArgs {
  std::optional<bool> prompt_consent;
  static constexpr auto args() {
    return std::tuple{handler::arg("promptConsent", &InitiateMicrosoftOauthArgs::prompt_consent)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
initiate_microsoft_oauth(const InitiateMicrosoftOauthArgs& args, handler::AppHandle& app);

struct HandleMicrosoftOauthCallbackArgs {
  std::string code;
  std::string state;
  static constexpr auto args() {
    return std::tuple{handler::arg("code", &HandleMicrosoftOauthCallbackArgs::code),
                      handler::arg("state", &HandleMicrosoftOauthCallbackArgs::state)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
handle_microsoft_oauth_callback(const HandleMicrosoftOauthCallbackArgs& args,
                                handler::AppHandle& app);

} // namespace vellumark::accounts
