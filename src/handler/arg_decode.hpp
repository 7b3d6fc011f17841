#pragma once
// Reading a command's named arguments from its camelCase JSON object, with the argument errors
// the page shows (args.hpp). A command declares its arguments once, as a struct whose `args()`
// lists each argument's key and the member it fills; the command table decodes the struct, in
// that order and before the handler runs, and states the same list as the command's arguments.

#include "handler/args.hpp"
#include "utils/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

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

// One argument of a command: its camelCase key and the member of the command's arguments struct
// that it fills. A std::optional member is an optional argument, any other a required one.
template <class S, class T> struct Arg {
  std::string_view key;
  T S::*member;
};

template <class S, class T> constexpr Arg<S, T> arg(std::string_view key, T S::*member) {
  return {key, member};
}

// The arguments of a command that takes none.
struct NoArgs {
  static constexpr auto args() { return std::tuple<>{}; }
};

// The arguments of the many commands that name one project only.
struct ProjectArgs {
  std::string project_id;
  static constexpr auto args() { return std::tuple{arg("projectId", &ProjectArgs::project_id)}; }
};

// The arguments of the many commands that name one connected account only.
struct AccountArgs {
  std::string account_id;
  static constexpr auto args() { return std::tuple{arg("accountId", &AccountArgs::account_id)}; }
};

template <class T> struct ArgType {
  using type = T;
  static constexpr bool required = true;
};
template <class T> struct ArgType<std::optional<T>> {
  using type = T;
  static constexpr bool required = false;
};

template <class T>
std::expected<T, std::string> member_arg(const nlohmann::json& args, std::string_view key,
                                         std::string_view command) {
  if constexpr (ArgType<T>::required)
    return required_arg<T>(args, key, command);
  else
    return optional_arg<typename ArgType<T>::type>(args, key, command);
}

// Decodes the struct, argument by argument in the order `S::args()` lists them; the first fault
// is the answer.
template <class S>
std::expected<S, std::string> decode_args(const nlohmann::json& args, std::string_view command) {
  S out{};
  std::string fault;
  const auto fill = [&]<class T>(const Arg<S, T>& a) {
    auto decoded = member_arg<T>(args, a.key, command);
    if (!decoded) {
      fault = std::move(decoded.error());
      return false;
    }
    out.*a.member = std::move(*decoded);
    return true;
  };
  const bool decoded = std::apply([&](const auto&... a) { return (fill(a) && ...); }, S::args());
  if (!decoded)
    return std::unexpected(std::move(fault));
  return out;
}

} // namespace vellumark::handler