/*
 * Checks the conversions between time points and RFC 3339 text, in both directions for valid
 * input, with refusals for malformed text. Most cases start from whole Unix seconds plus a
 * nanosecond remainder, so the expected text can be worked out by hand. The last test pins the
 * clock that the two "now" functions read, which makes their output a constant.
 */
#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace vellumark::utils {
namespace {

TEST(Rfc3339, FractionDigitsAreAsManyAsTheTimeNeeds) {
  const auto base = from_unix_seconds(1700000000);
  struct Case {
    std::int64_t nanos;
    std::string text;
  };
  // Fractions come in groups of three digits: 120000 ns needs microseconds and so prints .000120
  // with its trailing zero, while 7 ns needs all nine digits.
  const std::vector<Case> cases = {
      {0, "2023-11-14T22:13:20+00:00"},
      {500000000, "2023-11-14T22:13:20.500+00:00"},
      {123000, "2023-11-14T22:13:20.000123+00:00"},
      {120000, "2023-11-14T22:13:20.000120+00:00"},
      {7, "2023-11-14T22:13:20.000000007+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = base + std::chrono::nanoseconds{c.nanos};
    EXPECT_EQ(format_rfc3339_utc(t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text).value(), t);
  }
}

TEST(Rfc3339, ParsesOffsetsAndZAndRefusesJunk) {
  const auto t = from_unix_seconds(1700000000);
  EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20Z").value(), t);
  EXPECT_EQ(parse_rfc3339("2023-11-15T00:13:20+02:00").value(), t);
  EXPECT_EQ(parse_rfc3339("2023-11-14T21:13:20-01:00").value(), t);
  // In order: no text, no time part, no offset, month 13, a point without digits, and text left
  // over after a complete timestamp.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Rfc3339, FieldsOverTheWholeRange) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanos;
    std::string text;
  };
  // Before 1970 the seconds round down and the nanoseconds still count forward: -1 s plus
  // 999999999 ns is one nanosecond before the epoch.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999+00:00"},
      {951782400, 1000000, "2000-02-29T00:00:00.001+00:00"},
      {9223372036, 854775807, "2262-04-11T23:47:16.854775807+00:00"},
      {-9223372036, 0, "1677-09-21T00:12:44+00:00"},
      {-9223286400, 0, "1677-09-22T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = from_unix_seconds(c.seconds) + std::chrono::nanoseconds{c.nanos};
    EXPECT_EQ(format_rfc3339_utc(t), c.text) << c.seconds;
  }
  // The minimum, -9223372036854775808 ns, is second -9223372037 plus 145224192 ns. Rounding toward
  // zero would give second :44 and a negative fraction.
  EXPECT_EQ(format_rfc3339_utc(TimePoint::min()), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(format_rfc3339_utc(TimePoint::max()), "2262-04-11T23:47:16.854775807+00:00");
}

TEST(Rfc3339, TextOrderIsTimeOrderForSameDigitCount) {
  EXPECT_LT(format_rfc3339_utc(from_unix_seconds(1)), format_rfc3339_utc(from_unix_seconds(2)));
}

TEST(LocalTime, PatternAndFixedClock) {
  // Tests run with TZ=UTC.
  ScopedFixedClock fixed(from_unix_seconds(1700000000, 999));
  // The local form drops the 999 ns that the RFC 3339 form keeps.
  EXPECT_EQ(now_local_string(), "2023-11-14 22:13:20");
  EXPECT_EQ(now_rfc3339(), "2023-11-14T22:13:20.000000999+00:00");
}

} // namespace
} // namespace vellumark::utils
