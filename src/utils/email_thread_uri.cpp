/*
 * Recognises mail-thread strings by their prefix, and for the two Google forms also by whether the
 * rest splits into account and thread.
 */
#include "utils/email_thread_uri.hpp"

namespace vellumark::utils {

std::optional<AccountThread> split_account_thread(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto account = text.substr(0, slash);
  auto thread = text.substr(slash + 1);
  // "a/b/c" passes as "a" and "b/c"; "/b" and "a/" are refused.
  if (account.empty() || thread.empty()) {
    return std::nullopt;
  }
  return AccountThread{std::string(account), std::string(thread)};
}

bool is_email_thread_uri(std::string_view text) {
  if (text.starts_with(kGmailThreadPrefix)) {
    return split_account_thread(text.substr(kGmailThreadPrefix.size())).has_value();
  }
  if (text.starts_with(kEmailThreadGooglePrefix)) {
    return split_account_thread(text.substr(kEmailThreadGooglePrefix.size())).has_value();
  }
  return text.starts_with(kEmailThreadMicrosoftPrefix);
}

} // namespace vellumark::utils
