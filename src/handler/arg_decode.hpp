#pragma once
// Reading a command's named arguments from its camelCase JSON object, with the argument errors
// the page shows (args.hpp). Each handler decodes its own arguments, in the order the command
// table declares them and before it has any effect; the dispatcher hands them over untouched.

#include "handler/args.hpp"
#include "utils/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::handler {

inline const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

template <class T>
std::expected<T, std::string> decode_arg(const nlohmann::json& value, std::string_view key,
                                         std::string_view command) {
  auto decoded = utils::json::decode_value<T>(utils::json::Json(value));
  if (!decoded)
    return std::unexpected(invalid_args(command, key, decoded.error()));
  return std::move(*decoded);
}

// Absent: "command {name} missing required key {key}"; null or a wrong type: the decoder's text.
template <class T>
std::expected<T, std::string> required_arg(const nlohmann::json& args, std::string_view key,
                                           std::string_view command) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr)
    return std::unexpected(missing_required_key(command, key));
  return decode_arg<T>(*v, key, command);
}

// Absent and null both mean the argument is not given.
template <class T>
std::expected<std::optional<T>, std::string>
optional_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr || v->is_null())
    return std::optional<T>{};
  auto decoded = decode_arg<T>(*v, key, command);
  if (!decoded)
    return std::unexpected(decoded.error());
  return std::optional<T>{std::move(*decoded)};
}

} // namespace vellumark::handler