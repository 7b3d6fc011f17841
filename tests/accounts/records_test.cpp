// The JSON forms of mail and cloud-file records, written as the page reads them.

#include "accounts/cloud_file_records.hpp"
#include "accounts/mail_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vellumark::accounts {
namespace {

// dump() without an indent writes no spaces or line breaks, and ordered_json keeps insertion
// order, so the expected strings below fix the order of the keys as well as their values.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump();
}

// A missing well-known name drops its key altogether, unlike the other optional mail fields, which
// are written as null.
TEST(MailRecords, LabelsWriteTheWellKnownNameOnlyWhenThereIsOne) {
  EXPECT_EQ(compact(to_json(GmailLabel{"INBOX", "Inbox", std::nullopt})),
            R"({"id":"INBOX","name":"Inbox"})");
  EXPECT_EQ(compact(to_json(GmailLabel{"AAMk", "Posteingang", "inbox"})),
            R"({"id":"AAMk","name":"Posteingang","well_known_name":"inbox"})");
}

TEST(MailRecords, AbsentValuesAreNullAndListsEmpty) {
  // Members not named in the initializer take their defaults, so a new optional field shows up
  // here as an extra null.
  EXPECT_EQ(compact(to_json(GmailMessage{.id = "m1"})),
            R"({"id":"m1","thread_id":null,"snippet":null,"subject":null,"from":null,"to":null,)"
            R"("date":null,"internal_date":null,"label_ids":[],"attachments":[]})");
  // The body is a plain string, not an optional one, so it is written as `""` where its neighbours
  // are null.
  EXPECT_EQ(compact(to_json(convert::MailMessage{.id = "m2"})),
            R"({"id":"m2","thread_id":null,"from":null,"to":null,"cc":null,"subject":null,)"
            R"("date":null,"internal_date":null,"snippet":null,"body":"","attachments":[]})");
  EXPECT_EQ(compact(to_json(GmailMessageList{})), R"({"messages":[],"next_page_token":null})");
  // An empty filename stays an empty string; only the absent id and size turn into null.
  EXPECT_EQ(
      compact(to_json(convert::MailAttachment{std::nullopt, "", "application/octet-stream", {}})),
      R"({"id":null,"filename":"","mime_type":"application/octet-stream","size":null})");
}

TEST(MailRecords, FilledRecordsKeepTextAndIntegersAsGiven) {
  // The smallest 64-bit integer shows that no digit or sign is lost, and the subject and body hold
  // text that JSON must escape.
  GmailThread thread{
      "t1",
      {convert::MailMessage{.id = "m1",
                            .thread_id = "t1",
                            .from = "Ann <ann@example.org>",
                            .subject = "Größe \"quoted\"",
                            .internal_date = std::numeric_limits<std::int64_t>::min(),
                            .body = "line\n",
                            .attachments = {{"a1", "r.pdf", "application/pdf", 42}}}}};
  EXPECT_EQ(
      compact(to_json(thread)),
      R"({"thread_id":"t1","messages":[{"id":"m1","thread_id":"t1","from":"Ann <ann@example.org>",)"
      R"("to":null,"cc":null,"subject":"Größe \"quoted\"","date":null,)"
      R"("internal_date":-9223372036854775808,"snippet":null,"body":"line\n",)"
      R"("attachments":[{"id":"a1","filename":"r.pdf","mime_type":"application/pdf","size":42}]}]})");
  // 9223372036854775807 lies far above 2^53, so a detour through a double would change its last
  // digits.
  GmailMessage message{.id = "m",
                       .internal_date = std::numeric_limits<std::int64_t>::max(),
                       .label_ids = {"INBOX", "UNREAD"}};
  EXPECT_EQ(compact(to_json(GmailMessageList{{message}, "tok=="})),
            R"({"messages":[{"id":"m","thread_id":null,"snippet":null,"subject":null,"from":null,)"
            R"("to":null,"date":null,"internal_date":9223372036854775807,)"
            R"("label_ids":["INBOX","UNREAD"],"attachments":[]}],"next_page_token":"tok=="})");
}

// File fields without a value are written as null, but omitted_count disappears when it is not
// given.
TEST(CloudFileRecords, FilesWriteEveryKeyAndPagesTheirCountOnlyWhenGiven) {
  DriveFile bare{.id = "f", .name = "n", .mime_type = "text/plain"};
  EXPECT_EQ(compact(to_json(bare)),
            R"({"id":"f","name":"n","mime_type":"text/plain","size":null,"modified_time":null,)"
            R"("parents":[],"web_view_link":null,"icon_link":null,"thumbnail_link":null})");
  EXPECT_EQ(compact(to_json(DriveFileList{{}, std::nullopt, std::nullopt})),
            R"({"files":[],"next_page_token":null})");
  // Presence decides, not the value: a count of 0 is still written.
  EXPECT_EQ(compact(to_json(DriveFileList{{}, "https://graph/next", 0u})),
            R"({"files":[],"next_page_token":"https://graph/next","omitted_count":0})");
  // Filled by position, so the order of the members in DriveFile matters here. The size of -3
  // passes through unchecked.
  DriveFile full{"f", "n", "x", -3, "2024-01-02T03:04:05Z", {"root"}, "w", "i", "t"};
  EXPECT_EQ(
      compact(to_json(full)),
      R"({"id":"f","name":"n","mime_type":"x","size":-3,"modified_time":"2024-01-02T03:04:05Z",)"
      R"("parents":["root"],"web_view_link":"w","icon_link":"i","thumbnail_link":"t"})");
}

// The whole text must be one optional sign followed by digits, within the signed 64-bit range.
// Blanks, fractions, exponents and trailing letters give no value instead of a partial one, so
// `12a` is not 12.
TEST(CloudFileRecords, DecimalSizes) {
  // The limits are tried on both sides: 9223372036854775807 is read, and one more gives no value
  // instead of wrapping or being clamped.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1024", 1024},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
  };
  // The quotes in the failure text make the empty string and the leading blank visible.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_decimal_size(text), expected) << "'" << text << "'";
}

} // namespace
} // namespace vellumark::accounts
