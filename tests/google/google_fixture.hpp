#pragma once
// What the Gmail and Drive tests share: the sign-in fixture (keyring, token store, the fake
// remote services and the command table), with Gmail and Drive pointed at the fake and one
// connected Google account whose token is good for years.

#include "accounts/accounts_fixture.hpp"
#include "accounts/endpoints.hpp"
#include "store/secure_storage.hpp"
#include "support/fake_google.hpp"
#include "utils/failure.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

namespace vellumark::testing {

inline constexpr const char* kAccount = "g-account-1";
inline constexpr const char* kTokenLater = "2200-01-01T00:00:00+00:00";

// Gmail's base64: URL-safe alphabet, padded.
inline std::string gmail_b64(std::string_view bytes) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out.push_back(table[(v >> s) & 63]);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2)
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(left == 2 ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The error of something that must fail; empty (and a test failure) when it succeeded.
template <class T> std::string error_of(const std::expected<T, std::string>& result) {
  EXPECT_FALSE(result) << "succeeded where a failure was expected";
  return result ? std::string() : result.error();
}
template <class T> std::string error_of(const std::expected<T, utils::Failure>& result) {
  EXPECT_FALSE(result) << "succeeded where a failure was expected";
  return result ? std::string() : result.error().text;
}

class GoogleApiTest : public AccountsTest {
protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped())
      return;
    auto e = accounts::remote_endpoints();
    e.google_gmail = e.google_drive = fake_->base();
    accounts::set_remote_endpoints(e);
    google_ = std::make_unique<FakeGoogle>(*fake_);
    ASSERT_TRUE(store::secure_storage::store_tokens(kAccount, "me@example.com", "access-1",
                                                    "refresh-1", kTokenLater, {}));
  }

  std::unique_ptr<FakeGoogle> google_;
};

} // namespace vellumark::testing
