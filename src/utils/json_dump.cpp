#include "utils/json_dump.hpp"

#include "utils/text.hpp"

#include <cstdint>
#include <cstring>

namespace vellumark::utils {

namespace {

// True when one of the eight bytes at `p` is a control character, '"' or '\\' (bytes of
// multi-byte characters never are).
bool needs_escape_in_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // A byte is below 0x20, or is zero after the XOR, exactly when subtracting borrows into its
  // high bit while its own high bit is clear.
  const auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return (below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1)) != 0;
}

} // namespace

void append_json_key(std::string& out, int depth, std::string_view key) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += '"';
  out += key;
  out += "\": ";
}

void append_json_string(std::string& out, std::string_view s,
                        nlohmann::json::error_handler_t handler) {
  if (!is_valid_utf8(s)) {
    // The library's own replacement or failure for broken text.
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, handler);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none needs an escape: identifiers, hashes, paths and prose
    // make up most of what is written.
    while (i + 8 <= s.size() && !needs_escape_in_word(s.data() + i)) {
      i += 8;
    }
    if (i >= s.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (const auto escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

} // namespace vellumark::utils
