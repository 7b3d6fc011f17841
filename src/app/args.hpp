#pragma once
// Command arguments as every command reports their faults. The dispatcher checks the declared
// keys before a command runs; a command that decodes a record argument by the record's own rules
// reports a failure through `invalid_args` so the page sees one form of text.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vellumark::commands {

inline std::string invalid_args(std::string_view command, std::string_view key,
                                std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

inline std::string missing_required_key(std::string_view command, std::string_view key) {
  return invalid_args(command, key,
                      fmt::format("command {} missing required key {}", command, key));
}

} // namespace vellumark::commands
