/*
 * Makes random and name-based UUIDs with libuuid, both written out as text by one shared helper.
 */
#include "utils/uuid.hpp"

#include <uuid/uuid.h>

namespace vellumark::utils {

namespace {

std::string unparse(const uuid_t id) {
  // 32 hex digits, 4 hyphens and the terminating null, which the returned string leaves out.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// The standard namespaces (RFC 4122, appendix C).
constexpr unsigned char kDns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr unsigned char kUrl[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

} // namespace

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  return unparse(id);
}

std::string uuid_v5(UuidNamespace ns, std::string_view name) {
  uuid_t space;
  // Any value but `dns` selects the URL namespace.
  const unsigned char* src = ns == UuidNamespace::dns ? kDns : kUrl;
  for (int i = 0; i < 16; ++i)
    space[i] = src[i];
  uuid_t id;
  // No randomness enters here: equal namespace and name bytes give the same UUID on every run.
  uuid_generate_sha1(id, space, name.data(), name.size());
  return unparse(id);
}

} // namespace vellumark::utils
