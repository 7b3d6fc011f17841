/*
 * Holds the rules that account code shares: the JSON form of an account, scope lists, expiry times
 * and shortened error texts. The functions keep no state.
 */
#include "accounts/account_record.hpp"

#include "utils/text.hpp"
#include "utils/time.hpp"

#include <chrono>

namespace vellumark::accounts {

nlohmann::ordered_json to_json(const GoogleAccount& account) {
  nlohmann::ordered_json j = {{"account_id", account.account_id},
                              {"email", account.email},
                              {"provider", account.provider},
                              {"connected_at", account.connected_at},
                              {"scopes", account.scopes}};
  // Tests presence, not the value: a stored false is still written.
  if (account.microsoft_onenote_ready)
    j["microsoft_onenote_ready"] = *account.microsoft_onenote_ready;
  return j;
}

bool microsoft_stored_scopes_include_notes_read(const std::vector<std::string>& scopes) {
  for (const auto& s : scopes) {
    if (utils::ascii_lower(s) == "notes.read")
      return true;
  }
  return false;
}

std::expected<std::string, std::string> expiry_after_seconds(std::int64_t seconds) {
  // The clock's nanosecond time points span about 292 years either side of 1970; a century
  // either way of now stays well inside them, and no token lives that long.
  constexpr std::int64_t kLimit = 100LL * 365 * 24 * 3600;
  // Checked before the addition, which could overflow for a huge reply value. Negative seconds
  // within the limit are accepted and give a time in the past.
  if (seconds > kLimit || seconds < -kLimit)
    return std::unexpected("Token expiry out of range: expires_in=" + std::to_string(seconds));
  return utils::format_rfc3339_utc(utils::now() + std::chrono::seconds(seconds));
}

std::string redact_oauth_error_detail(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = utils::trim(text);
  const std::string_view cut = utils::truncate_chars(trimmed, limit);
  std::string out(cut);
  // Both sizes are in bytes although the limit counts characters, so a shorter cut means that text
  // was dropped. The marker comes on top of the limit.
  if (cut.size() < trimmed.size())
    out += "…(truncated)";
  return out;
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : utils::split_whitespace(text)) {
    if (!piece.empty())
      out.emplace_back(piece);
  }
  return out;
}

} // namespace vellumark::accounts
