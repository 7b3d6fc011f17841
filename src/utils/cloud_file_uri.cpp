/*
 * Splits a cloud item string into provider, account and item, or gives nothing when it does not
 * fit. The newer prefix is followed by the provider's name, while the older one implies "google".
 * Both forms share one account and item split, which works on views into the caller's text;
 * strings are made only for the result.
 */
#include "utils/cloud_file_uri.hpp"

#include "utils/percent_decode.hpp"
#include "utils/text.hpp"

namespace vellumark::utils {

namespace {

constexpr std::string_view kOnenoteSegment = "onenote/";

struct AccountItem {
  std::string_view account;
  std::string_view item;
};

// "{account}/{item}", both present and the item not "root".
std::optional<AccountItem> account_and_item(std::string_view rest) {
  const auto account_end = rest.find('/');
  if (account_end == std::string_view::npos) {
    return std::nullopt;
  }
  const auto account = rest.substr(0, account_end);
  // Only the first "/" separates, so "a/b/c" gives account "a" and item "b/c". Just the exact item
  // "root" is refused; "root/x" passes.
  const auto item = rest.substr(account_end + 1);
  if (account.empty() || item.empty() || item == "root") {
    return std::nullopt;
  }
  return AccountItem{account, item};
}

} // namespace

std::optional<CloudFileUriParts> parse_cloud_file_uri(std::string_view text) {
  if (text.starts_with(kCloudPrefix)) {
    const std::string_view rest = text.substr(kCloudPrefix.size());
    const auto provider_end = rest.find('/');
    if (provider_end == std::string_view::npos) {
      return std::nullopt;
    }
    const auto provider = rest.substr(0, provider_end);
    // The comparison is exact, so "Google" is refused.
    if (provider != "google" && provider != "microsoft") {
      return std::nullopt;
    }
    const auto parts = account_and_item(rest.substr(provider_end + 1));
    if (!parts) {
      return std::nullopt;
    }
    const auto [account, item] = *parts;
    if (provider == "microsoft" && item.starts_with(kOnenoteSegment)) {
      const auto encoded = item.substr(kOnenoteSegment.size());
      const std::string decoded = percent_decode_bytes(encoded);
      // Decoding serves only to test for an empty page identifier. When the decoded bytes are not
      // UTF-8, the encoded text is tested instead; the result keeps the encoded form either way.
      const bool empty = is_valid_utf8(decoded) ? decoded.empty() : encoded.empty();
      if (empty) {
        return std::nullopt;
      }
    }
    return CloudFileUriParts{std::string(provider), std::string(account), std::string(item)};
  }
  if (text.starts_with(kGdrivePrefix)) {
    const auto parts = account_and_item(text.substr(kGdrivePrefix.size()));
    if (!parts) {
      return std::nullopt;
    }
    return CloudFileUriParts{"google", std::string(parts->account), std::string(parts->item)};
  }
  return std::nullopt;
}

} // namespace vellumark::utils
