#pragma once
// Mail-thread item strings: "email-thread://{provider}/{account}/{thread}" and the older
// "gmail-thread://{account}/{thread}".

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::utils {

inline constexpr std::string_view kEmailThreadMicrosoftPrefix = "email-thread://microsoft/";
inline constexpr std::string_view kEmailThreadGooglePrefix = "email-thread://google/";
inline constexpr std::string_view kGmailThreadPrefix = "gmail-thread://";

struct AccountThread {
  std::string account_id;
  std::string thread_id;
  bool operator==(const AccountThread&) const = default;
};

// Splits "{account}/{thread}" at the first "/"; the thread may itself contain "/". Both parts
// must be non-empty.
std::optional<AccountThread> split_account_thread(std::string_view text);

// True for a Gmail thread in either form with account and thread, and for anything that starts
// with the Outlook prefix (its rest is not examined).
bool is_email_thread_uri(std::string_view text);

} // namespace vellumark::utils
