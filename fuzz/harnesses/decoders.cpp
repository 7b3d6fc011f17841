// The small decoders that outside text goes through: base64 in both alphabets (mail bodies and
// attachments), percent-decoding (addresses, PDF names) and RFC 3339 times, each time written
// back as the backend writes it. The first byte picks.
#include "support.hpp"
#include "utils/base64.hpp"
#include "utils/percent_decode.hpp"
#include "utils/time.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace vellumark::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vellumark::fuzz::pick(data, size);
  if (!in)
    return 0;
  const std::string_view text = in->rest;
  switch (in->choice % 4) {
  case 0:
    (void)base64_decode(text);
    break;
  case 1:
    (void)base64_decode(text, Base64Alphabet::UrlSafe);
    break;
  case 2:
    (void)percent_decode_bytes(text);
    (void)percent_decode_bytes(text, '#');
    break;
  default:
    if (auto t = parse_rfc3339_unix(text)) {
      // A time written back reads as the same instant.
      if (auto back = format_rfc3339_utc(*t); back && parse_rfc3339_unix(*back) != *t)
        __builtin_trap();
      (void)format_rfc3339_utc(to_time_point(*t));
      (void)format_time(*t, "%Y-%m-%d %H:%M:%S", false);
      (void)unix_millis(*t);
    }
    break;
  }
  return 0;
}
