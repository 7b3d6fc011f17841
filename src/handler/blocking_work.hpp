#pragma once
// A command's long file-system work runs as one unit: a failure that escapes it (the worker
// aborting) becomes the command's own "{prefix}: {description}" reply instead of a bare message.
// Running out of memory is left to the command table, which reports it for every command alike.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>

namespace vellumark::handler {

template <class Fn>
std::expected<nlohmann::ordered_json, std::string> run_blocking_work(std::string_view prefix,
                                                                     Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    throw; // the command table reports it as the command's own failure
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", prefix, e.what()));
  }
}

} // namespace vellumark::handler