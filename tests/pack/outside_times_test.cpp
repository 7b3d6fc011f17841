// Times that files and services control, read by every reader that reads one: a file's
// modification time (the build's record and the browser's listing), RFC 3339 texts, Outlook's
// receivedDateTime, Gmail's internalDate, Drive's modifiedTime and a mail's Date header. Each is
// held over its whole range or refused, never wrapped.
#include "google/drive.hpp"
#include "google/gmail.hpp"
#include "google/gmail_records.hpp"
#include "microsoft/mail_messages.hpp"
#include "sources/file_browser.hpp"
#include "support/temp_dir.hpp"
#include "utils/hash.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;

struct Edge {
  const char* label;
  utils::UnixTime time;
  // RFC 3339 as the backend writes it; none where the year has no four digits.
  std::optional<std::string> rfc3339;
  // The browser's local time (tests run with TZ=UTC); none where the C library has no year.
  std::optional<std::string> local;
};

const std::vector<Edge>& edges() {
  static const std::vector<Edge> cases = {
      {"year 0", {-62167219200, 0}, "0000-01-01T00:00:00+00:00", "0000-01-01 00:00:00"},
      {"year 1", {-62135596800, 0}, "0001-01-01T00:00:00+00:00", "0001-01-01 00:00:00"},
      {"year 1012", {-30217246200, 0}, "1012-06-15T08:30:00+00:00", "1012-06-15 08:30:00"},
      {"1969", {-1, 500000000}, "1969-12-31T23:59:59.500+00:00", "1969-12-31 23:59:59"},
      {"2038", {2147483648, 0}, "2038-01-19T03:14:08+00:00", "2038-01-19 03:14:08"},
      {"end of 2262",
       {9223372036, 854775807},
       "2262-04-11T23:47:16.854775807+00:00",
       "2262-04-11 23:47:16"},
      {"2263", {9246182400, 1000}, "2263-01-01T00:00:00.000001+00:00", "2263-01-01 00:00:00"},
      {"2300", {10413792000, 0}, "2300-01-01T00:00:00+00:00", "2300-01-01 00:00:00"},
      {"9999",
       {253402300799, 999999999},
       "9999-12-31T23:59:59.999999999+00:00",
       "9999-12-31 23:59:59"},
      {"10000", {253402300800, 0}, std::nullopt, "10000-01-01 00:00:00"},
      {"before year 0", {-62167219201, 0}, std::nullopt, "-001-12-31 23:59:59"},
      {"largest", {LLONG_MAX, 0}, std::nullopt, std::nullopt},
      {"smallest", {LLONG_MIN, 0}, std::nullopt, std::nullopt},
  };
  return cases;
}

std::int64_t millis(utils::UnixTime t) {
  return t.seconds * 1000 + t.nanos / 1000000;
}

TEST(OutsideTimes, RfcTextsOverTheWholeRange) {
  for (const auto& e : edges()) {
    SCOPED_TRACE(e.label);
    const auto text = utils::format_rfc3339_utc(e.time);
    ASSERT_EQ(text.has_value(), e.rfc3339.has_value());
    if (!e.rfc3339) {
      EXPECT_EQ(text.error(), "the time lies outside the years 0000 to 9999");
      continue;
    }
    EXPECT_EQ(*text, *e.rfc3339);
    EXPECT_EQ(utils::parse_rfc3339_unix(*e.rfc3339).value(), e.time);
    // A TimePoint keeps what it can hold and stops at the ends of its range.
    const auto point = utils::parse_rfc3339(*e.rfc3339).value();
    if (e.time.seconds < -9223372036)
      EXPECT_EQ(point, utils::TimePoint::min());
    else if (e.time > utils::UnixTime{9223372036, 854775807})
      EXPECT_EQ(point, utils::TimePoint::max());
    else
      EXPECT_EQ(utils::to_unix_time(point), e.time);
    // Outlook's received time becomes the mail's sort key in milliseconds.
    EXPECT_EQ(microsoft::received_millis(*e.rfc3339), millis(e.time));
    // Gmail's internalDate is those milliseconds in decimal.
    EXPECT_EQ(google::parse_internal_date(std::to_string(millis(e.time))), millis(e.time));
  }
}

TEST(OutsideTimes, OffsetsAndRefusedTexts) {
  const auto far = utils::parse_rfc3339_unix("9100-01-10T00:00:00.12789+05:30").value();
  EXPECT_EQ(far, (utils::UnixTime{225001823400, 127890000}));
  EXPECT_EQ(utils::parse_rfc3339("9100-01-10T00:00:00.12789+05:30").value(),
            utils::TimePoint::max());
  EXPECT_EQ(utils::parse_rfc3339_unix("0000-01-01T00:00:00+01:00").value().seconds,
            -62167219200 - 3600);
  for (const char* bad :
       {"NaN", "-0001-01-01T00:00:00Z", "10000-01-01T00:00:00Z", "+9999-01-01T00:00:00Z",
        "9999-12-31T24:00:00Z", "2024-02-30T00:00:00Z", "1e308", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(utils::parse_rfc3339_unix(bad));
    EXPECT_FALSE(utils::parse_rfc3339(bad));
    EXPECT_EQ(microsoft::received_millis(std::string(bad)), std::nullopt);
  }
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "NaN", "1e3", ""})
    EXPECT_EQ(google::parse_internal_date(bad), std::nullopt) << bad;
  EXPECT_EQ(google::parse_internal_date("-9223372036854775808"), LLONG_MIN);
}

// Where the folder's file system cannot hold a time (ext4 stops in 1901 and 2446), the row is
// tried in memory-backed storage, which keeps 64-bit seconds.
fs::path folder_for_times(const testing::TempDir& fallback) {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec))
    return "/dev/shm";
  return fallback.path();
}

TEST(OutsideTimes, FileTimesInTheRecordAndTheListing) {
  testing::TempDir dir;
  const fs::path file = folder_for_times(dir) / ("vellumark-times-" + std::to_string(::getpid()));
  ASSERT_TRUE(utils::write_file(file, "x"));
  for (const auto& e : edges()) {
    SCOPED_TRACE(e.label);
    const timespec times[2] = {{0, 0}, {static_cast<time_t>(e.time.seconds), e.time.nanos}};
    struct stat st {};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != e.time.seconds || st.st_mtim.tv_nsec != e.time.nanos) {
      continue; // the file system cannot hold this time
    }
    const auto modified = utils::get_file_modified_time(file);
    if (e.rfc3339) {
      EXPECT_EQ(modified.value(), *e.rfc3339);
    } else {
      ASSERT_FALSE(modified);
      EXPECT_EQ(modified.error(), "Failed to get modified time for \"" + file.string() +
                                      "\": the time lies outside the years 0000 to 9999");
    }
    const auto node = sources::build_directory_tree(file, 1);
    ASSERT_TRUE(node && *node);
    EXPECT_EQ((*node)->modified, e.local);
  }
  fs::remove(file);
}

TEST(OutsideTimes, ServiceTextsAreKeptAsSent) {
  for (const char* text : {"1012-06-15T08:30:00Z", "9100-01-10T00:00:00.12789+05:30", "NaN"}) {
    SCOPED_TRACE(text);
    const std::string quoted = nlohmann::json(text).dump();
    auto drive = google::read_drive_api_file(
        R"({"id":"f","name":"n","mimeType":"text/plain","modifiedTime":)" + quoted + "}");
    ASSERT_TRUE(drive) << drive.error();
    EXPECT_EQ(google::to_drive_file(*drive).modified_time, text);
    auto mail = google::read_gmail_message_full(
        R"({"id":"m","internalDate":"-30217246200000","payload":{"headers":[{"name":"Date",)"
        R"("value":)" +
        quoted + "}]}}");
    ASSERT_TRUE(mail) << mail.error();
    const auto message = google::thread_message(*mail);
    EXPECT_EQ(message.date, text);
    EXPECT_EQ(message.internal_date, -30217246200000);
  }
}

} // namespace
} // namespace vellumark::pack