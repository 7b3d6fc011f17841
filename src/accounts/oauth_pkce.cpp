/*
 * Makes the PKCE verifier and challenge from random bytes, and holds the text encodings that
 * sign-in requests need.
 */
#include "accounts/oauth_pkce.hpp"

#include "utils/base64.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace vellumark::accounts {

std::string base64url_no_pad(std::string_view bytes) {
  std::string out = utils::base64_encode(bytes, utils::Base64Alphabet::UrlSafe);
  // 32 bytes encode to 44 characters ending in one "=", so 43 remain.
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  return out;
}

PkcePair generate_pkce() {
  unsigned char random[32];
  // Without a secure random source no sign-in may start at all.
  if (RAND_bytes(random, sizeof random) != 1)
    throw std::runtime_error("no secure random source for the PKCE verifier");
  std::string verifier = base64url_no_pad(std::string_view(reinterpret_cast<char*>(random), 32));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the 43 characters of the verifier, not the 32 raw bytes, because the server recomputes
  // the challenge from the text it is sent.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string challenge =
      base64url_no_pad(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  return {std::move(verifier), std::move(challenge)};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex; as
    // unsigned it gives 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

} // namespace vellumark::accounts
