#pragma once
// The connected account as the page sees it (for both providers), and the small rules that the
// sign-in and refresh code shares: expiry times, cut texts in log lines.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::accounts {

struct GoogleAccount {
  std::string account_id;
  std::string email;
  std::string provider; // "google" or "microsoft"
  std::string connected_at;
  std::vector<std::string> scopes;
  std::optional<bool> microsoft_onenote_ready; // Microsoft accounts only
};

// Keys in record order; `microsoft_onenote_ready` is left out when absent.
nlohmann::ordered_json to_json(const GoogleAccount& account);

// True when a scope equals "Notes.Read", ASCII case ignored.
bool microsoft_stored_scopes_include_notes_read(const std::vector<std::string>& scopes);

// Now plus `seconds` as the store writes times, or an error when that lies outside the calendar.
std::expected<std::string, std::string> expiry_after_seconds(std::int64_t seconds);

// Trimmed, at most `limit` characters, "…(truncated)" when more followed.
std::string redact_oauth_error_detail(std::string_view text, std::size_t limit);

// The scopes of a space-separated text, empty pieces dropped.
std::vector<std::string> split_scopes(std::string_view text);

} // namespace vellumark::accounts
