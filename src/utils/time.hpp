#pragma once
// Times as the system writes them: RFC 3339 in UTC with the offset "+00:00" and as many
// fraction digits (0, 3, 6 or 9) as the time needs, and local time for front matter.

#include <chrono>
#include <expected>
#include <functional>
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

std::string format_rfc3339_utc(TimePoint t);
std::string now_rfc3339();
// Accepts "Z" or a numeric offset and any number of fraction digits.
std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text);

// Local time written "%Y-%m-%d %H:%M:%S".
std::string format_local_time(TimePoint t);
std::string now_local_string();
// Any strftime pattern, in local time or UTC.
std::string format_time(TimePoint t, const char* pattern, bool local);

// Seconds since the Unix epoch to a time point.
TimePoint from_unix_seconds(std::int64_t seconds, std::int64_t nanos = 0);

} // namespace vellumark::utils
