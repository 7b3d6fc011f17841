// The sign-in services' token replies: Google's refresh, Microsoft's code exchange and refresh.
// The first byte picks the reader.
#include "accounts/account_record.hpp"
#include "accounts/google_auth.hpp"
#include "accounts/microsoft_auth.hpp"
#include "support.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace vellumark::accounts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vellumark::fuzz::pick(data, size);
  if (!in)
    return 0;
  const std::string_view body = in->rest;
  std::int64_t expires_in = 0;
  switch (in->choice % 3) {
  case 0:
    if (auto reply = detail::read_refresh_response(body))
      expires_in = reply->expires_in;
    break;
  default:
    if (auto reply = detail::read_token_reply(body, in->choice % 3 == 1)) {
      expires_in = reply->expires_in;
      if (reply->scope)
        (void)split_scopes(*reply->scope);
    }
    break;
  }
  // The expiry is what the store keeps of the reply.
  (void)expiry_after_seconds(expires_in);
  return 0;
}
