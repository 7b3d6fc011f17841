#include "utils/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace vellumark::utils {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<TimePoint()>& clock_override() {
  static std::function<TimePoint()> f;
  return f;
}
// Whether a clock is set: the system clock is read without the lock, which every thread that
// stamps a document would otherwise queue on.
std::atomic<bool> clock_overridden{false};

} // namespace

TimePoint now() {
  if (clock_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(clock_mutex());
    if (clock_override())
      return clock_override()();
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void set_clock_for_tests(std::function<TimePoint()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(clock);
  clock_overridden.store(static_cast<bool>(clock_override()), std::memory_order_release);
}

ScopedFixedClock::ScopedFixedClock(TimePoint t) {
  set_clock_for_tests([t] { return t; });
}
ScopedFixedClock::~ScopedFixedClock() {
  set_clock_for_tests(nullptr);
}

namespace {

// `width` decimal digits of `value` at `out`, zero-padded.
void put_digits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

} // namespace

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
// The first instants of the years 0000 and 10000: RFC 3339 writes four-digit years.
constexpr std::int64_t kYear0Seconds = -62167219200;
constexpr std::int64_t kYear10000Seconds = 253402300800;
// The ends of a TimePoint's range, in whole seconds and the nanoseconds past them.
constexpr UnixTime kTimePointMin{-9223372037, 145224192};
constexpr UnixTime kTimePointMax{9223372036, 854775807};

// Seconds and any count of nanoseconds, the nanoseconds brought into 0 to 999999999; seconds
// beyond the 64-bit range stop at its ends.
UnixTime normalized(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(seconds, carry, &total))
    return carry < 0 ? UnixTime{INT64_MIN, 0} : UnixTime{INT64_MAX, kNanosPerSecond - 1};
  return {total, nanos};
}

} // namespace

UnixTime to_unix_time(TimePoint t) {
  return normalized(0, t.time_since_epoch().count());
}

TimePoint to_time_point(UnixTime t) {
  if (t <= kTimePointMin)
    return TimePoint::min();
  if (t >= kTimePointMax)
    return TimePoint::max();
  // Counted from the second above a negative time, so that the product stays in range at the
  // lower end.
  const std::int64_t ns = t.seconds < 0
                              ? (t.seconds + 1) * kNanosPerSecond + (t.nanos - kNanosPerSecond)
                              : t.seconds * kNanosPerSecond + t.nanos;
  return TimePoint{std::chrono::nanoseconds{ns}};
}

std::int64_t unix_millis(UnixTime t) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(t.seconds, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, t.nanos / 1000000, &ms))
    return t.seconds < 0 ? INT64_MIN : INT64_MAX;
  return ms;
}

std::string format_rfc3339_utc(TimePoint t) {
  // Every TimePoint lies between the years 1677 and 2262.
  return *format_rfc3339_utc(to_unix_time(t));
}

std::expected<std::string, std::string> format_rfc3339_utc(UnixTime t) {
  if (t.seconds < kYear0Seconds || t.seconds >= kYear10000Seconds)
    return std::unexpected(std::string("the time lies outside the years 0000 to 9999"));
  const date::sys_seconds whole{std::chrono::seconds{t.seconds}};
  const auto day = date::floor<date::days>(whole);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{whole - day};
  // Every build stamps thousands of documents, so the fixed layout is written digit by digit.
  char head[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                   'T', '0', '0', ':', '0', '0', ':', '0', '0'};
  put_digits(head, static_cast<std::uint64_t>(int(ymd.year())), 4);
  put_digits(head + 5, unsigned(ymd.month()), 2);
  put_digits(head + 8, unsigned(ymd.day()), 2);
  put_digits(head + 11, static_cast<std::uint64_t>(tod.hours().count()), 2);
  put_digits(head + 14, static_cast<std::uint64_t>(tod.minutes().count()), 2);
  put_digits(head + 17, static_cast<std::uint64_t>(tod.seconds().count()), 2);
  std::string out;
  out.reserve(35);
  out.append(head, sizeof head);
  const auto ns = static_cast<std::uint64_t>(t.nanos);
  if (ns != 0) {
    char fraction[10] = {'.'};
    int digits = 9;
    std::uint64_t value = ns;
    if (ns % 1000000 == 0) {
      digits = 3;
      value = ns / 1000000;
    } else if (ns % 1000 == 0) {
      digits = 6;
      value = ns / 1000;
    }
    put_digits(fraction + 1, value, digits);
    out.append(fraction, static_cast<std::size_t>(digits) + 1);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339_utc(now());
}

std::expected<UnixTime, std::string> parse_rfc3339_unix(std::string_view s) {
  auto bad = [&] { return std::unexpected(fmt::format("invalid RFC 3339 time: {}", s)); };
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size())
      return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9')
        return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9)
        nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0)
      return bad();
    for (std::size_t k = n; k < 9; ++k)
      nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return bad();
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size())
    return bad();
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60)
    return bad();
  // In seconds: years 0000 to 9999 and any offset stay far inside their range.
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t seconds =
      days * 86400 + h * 3600 + mi * 60 + se - std::int64_t{offset_minutes} * 60;
  return UnixTime{seconds, nanos};
}

std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text) {
  auto t = parse_rfc3339_unix(text);
  if (!t)
    return std::unexpected(std::move(t.error()));
  return to_time_point(*t);
}

std::optional<std::string> format_time(UnixTime t, const char* pattern, bool local) {
  const std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  if ((local ? localtime_r(&secs, &tm) : gmtime_r(&secs, &tm)) == nullptr)
    return std::nullopt;
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string format_time(TimePoint t, const char* pattern, bool local) {
  // Every TimePoint's year fits the C library's calendar.
  return format_time(to_unix_time(t), pattern, local).value_or(std::string());
}

std::optional<std::string> format_local_time(UnixTime t) {
  // The C library writes the years before 1000 with fewer digits unless a width is asked for.
  return format_time(t, "%04Y-%m-%d %H:%M:%S", true);
}

std::string format_local_time(TimePoint t) {
  return format_time(t, "%Y-%m-%d %H:%M:%S", true);
}

std::string now_local_string() {
  return format_local_time(now());
}

TimePoint from_unix_seconds(std::int64_t seconds, std::int64_t nanos) {
  return to_time_point(normalized(seconds, nanos));
}

} // namespace vellumark::utils
