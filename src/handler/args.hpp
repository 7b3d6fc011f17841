#pragma once
// The two texts of a faulty command argument, as the page shows them. Every handler's decoding
// (arg_decode.hpp) reports through these, so the page sees one form of text.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vellumark::handler {

inline std::string invalid_args(std::string_view command, std::string_view key,
                                std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

inline std::string missing_required_key(std::string_view command, std::string_view key) {
  return invalid_args(command, key,
                      fmt::format("command {} missing required key {}", command, key));
}

} // namespace vellumark::handler