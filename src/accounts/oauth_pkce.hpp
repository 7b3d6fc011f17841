#pragma once
// PKCE (RFC 7636, method S256) and the one percent-encoding rule of every identifier, query value
// and form field that sign-in and the remote clients send.

#include <string>
#include <string_view>

namespace vellumark::accounts {

struct PkcePair {
  std::string code_verifier;
  std::string code_challenge;
};

// 32 bytes from the secure random source as URL-safe Base64 without padding (43 characters), and
// the same encoding of the SHA-256 of that text.
PkcePair generate_pkce();

// ASCII letters, digits, "-", ".", "_" and "~" stay; every other byte becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);

std::string base64url_no_pad(std::string_view bytes);

} // namespace vellumark::accounts
