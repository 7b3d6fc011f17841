/*
 * Hashes bytes with OpenSSL and writes the digest as hexadecimal. An object is started by its
 * constructor, fed by any number of update calls and ended by finish_hex; sha256_hex and
 * sha256_file_hex wrap that sequence for a string and for a file.
 */
#include "utils/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vellumark::utils {

// Defined here so that the header needs no OpenSSL types.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

// The digest's implementation, looked up once: naming it on every start looks it up again in
// the library's provider tables, which cost more than hashing a small file.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // If the fetch fails, the built-in SHA-256 description is used instead.
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

} // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(std::strerror(errno));
  Sha256 h;
  std::vector<char> buf(1 << 16);
  // The last, short read sets the stream's fail state, yet gcount still gives its bytes, so they
  // are hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0)
      h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // Reaching the end also sets failbit, so only badbit counts as a read error.
  if (in.bad())
    return std::unexpected(std::strerror(errno));
  return h.finish_hex();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not give a negative index: 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

} // namespace vellumark::utils
