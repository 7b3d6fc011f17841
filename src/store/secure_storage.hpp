#pragma once
// The token store: OAuth tokens of every connected Google and Microsoft account, kept in
// `accounts.db` in the application-support folder with both token columns encrypted
// (AES-256-GCM). The store key lives in the user's Secret Service; it is never written to the
// database, a file or a log. Every operation opens its own connection and closes it again.

#include "utils/failure.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::store::secure_storage {

struct AccountInfo {
  std::string account_id;
  std::string email;
  std::vector<std::string> scopes;
  std::string created_at;
  std::optional<std::string> last_used_at;
};

struct StoredToken {
  std::string access_token;
  std::string refresh_token;
  std::string expires_at;
};

template <class T> using Result = std::expected<T, std::string>;

// Creates accounts.db and its two tables when missing; existing rows are kept.
Result<void> init_storage_schema();
// Rows of google_accounts and of microsoft_accounts, in that order.
Result<std::pair<std::uint64_t, std::uint64_t>> count_stored_accounts();

Result<void> store_tokens(std::string_view account_id, std::string_view email,
                          std::string_view access_token, std::string_view refresh_token,
                          std::string_view expires_at, const std::vector<std::string>& scopes);
Result<StoredToken> retrieve_tokens(std::string_view account_id);
// As retrieve_tokens; a stored value that cannot be read fails as Unreadable. A busy or missing
// database, a missing row and a Secret Service that is locked or cannot be asked are Other.
std::expected<StoredToken, utils::Failure> retrieve_tokens_failure(std::string_view account_id);
Result<void> delete_tokens(std::string_view account_id);
Result<std::vector<AccountInfo>> list_accounts();

Result<void> store_microsoft_tokens(std::string_view account_id, std::string_view email,
                                    std::string_view access_token, std::string_view refresh_token,
                                    std::string_view expires_at,
                                    const std::vector<std::string>& scopes);
Result<StoredToken> retrieve_microsoft_tokens(std::string_view account_id);
std::expected<StoredToken, utils::Failure>
retrieve_microsoft_tokens_failure(std::string_view account_id);
Result<void> delete_microsoft_tokens(std::string_view account_id);
Result<std::vector<AccountInfo>> list_microsoft_accounts();

// Writes a refresh's outcome into the existing row only: the two token columns and the expiry.
// False, with nothing written, when the account has no row (it was disconnected meanwhile).
Result<bool> update_microsoft_token_columns(std::string_view account_id,
                                            std::string_view access_token,
                                            std::string_view refresh_token,
                                            std::string_view expires_at);

// The file the store uses (the folder is created on the way).
Result<std::string> storage_path();

namespace detail {
// Exposed for the store's own tests: values as they sit in the token columns.
Result<std::string> encrypt_value(std::string_view plaintext);
// A value that cannot be read fails as Unreadable; a Secret Service that cannot be asked, Other.
std::expected<std::string, utils::Failure> decrypt_value(std::string_view encrypted);
// Encrypts under an explicit key; only tests use it, to write rows as older versions did.
Result<std::string> encrypt_with_key(std::string_view plaintext, const std::string& key);
// The key that stores written before the Secret Service key used. It is only ever read with.
std::string derive_encryption_key();
// The password text of the derived key: HOME then USER, each in quoted form.
std::string legacy_password();
std::string quote_for_key(std::string_view text);
} // namespace detail

} // namespace vellumark::store::secure_storage
