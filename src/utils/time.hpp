#pragma once
// Times as the system writes them: RFC 3339 in UTC with the offset "+00:00" and as many
// fraction digits (0, 3, 6 or 9) as the time needs, and local time for front matter.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::utils {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The process clock. Tests may fix it; nothing else changes it.
TimePoint now();
void set_clock_for_tests(std::function<TimePoint()> clock);
struct ScopedFixedClock {
  explicit ScopedFixedClock(TimePoint t);
  ~ScopedFixedClock();
};

// An instant as whole seconds since the Unix epoch and the nanoseconds past them (0 to
// 999999999). Times read from files and services are held in it: a TimePoint ends in 1677 and
// 2262, while a file system or a reply may carry any year.
struct UnixTime {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  auto operator<=>(const UnixTime&) const = default;
};
UnixTime to_unix_time(TimePoint t);
// The nearest TimePoint: an instant before 1677 or after 2262 becomes the end of its range.
TimePoint to_time_point(UnixTime t);
// Milliseconds since the epoch, rounded down.
std::int64_t unix_millis(UnixTime t);

std::string format_rfc3339_utc(TimePoint t);
// RFC 3339 has four-digit years: an instant outside the years 0000 to 9999 is refused.
std::expected<std::string, std::string> format_rfc3339_utc(UnixTime t);
std::string now_rfc3339();
// Accepts "Z" or a numeric offset and any number of fraction digits, years 0000 to 9999.
std::expected<UnixTime, std::string> parse_rfc3339_unix(std::string_view text);
// The same, to the nearest TimePoint.
std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text);

// Local time written "%Y-%m-%d %H:%M:%S".
std::string format_local_time(TimePoint t);
std::string now_local_string();
// Any strftime pattern, in local time or UTC.
std::string format_time(TimePoint t, const char* pattern, bool local);
// The same for any instant; none when its year does not fit the C library's calendar.
std::optional<std::string> format_time(UnixTime t, const char* pattern, bool local);
std::optional<std::string> format_local_time(UnixTime t);

// Seconds since the Unix epoch to a time point, saturated as `to_time_point` does.
TimePoint from_unix_seconds(std::int64_t seconds, std::int64_t nanos = 0);

} // namespace vellumark::utils
