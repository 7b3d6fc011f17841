#pragma once
// Unsigned values read from JSON records that the store keeps in signed 64-bit columns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vellumark::utils {

inline std::expected<std::int64_t, std::string> to_signed(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected("value out of range");
  return static_cast<std::int64_t>(v);
}

inline std::expected<std::optional<std::int64_t>, std::string>
to_signed(const std::optional<std::uint64_t>& v) {
  if (!v)
    return std::optional<std::int64_t>{};
  auto s = to_signed(*v);
  if (!s)
    return std::unexpected(s.error());
  return std::optional<std::int64_t>{*s};
}

} // namespace vellumark::utils
