/*
 * Turns escapes such as %41 into the byte 0x41 in one left-to-right pass, so bytes it produces are
 * not decoded again: %2541 gives %41.
 */
#include "utils/percent_decode.hpp"

#include <boost/url/grammar/hexdig_chars.hpp>

namespace vellumark::utils {

std::string percent_decode_bytes(std::string_view text, char introducer) {
  using boost::urls::grammar::hexdig_value;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == introducer && i + 2 < text.size()) {
      const int hi = hexdig_value(text[i + 1]);
      const int lo = hexdig_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment skips the introducer; this skips the digits.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

} // namespace vellumark::utils
