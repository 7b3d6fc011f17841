// Reading Gmail's replies, and choosing a message's body among its parts.

#include "google/gmail.hpp"
#include "google/gmail_records.hpp"

#include "google_fixture.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vellumark::testing {
namespace {

using nlohmann::json;

// Hands written-out JSON straight to the reply readers, the date parser and the body chooser,
// without going through a command. The first two tests settle which replies are accepted and which
// dates parse. The GmailBodies tests then build payloads, read them with the same reader and ask
// for the body, while a log sink collects what was reported about parts that could not be used.
TEST(GmailReplies, ReadWholeOrNotAtAll) {
  struct Case {
    const char* what;
    std::string body;
    bool reads;
  };
  // Builds parts inside parts to probe the nesting limit. The message, its payload and the outer
  // array are 3 open brackets, and a level adds 2: 62 levels reach 3 + 124 = 127 and are read, 63
  // reach 129 and are refused.
  const auto nested_parts = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += R"({"filename":"","parts":[)";
      close += "]}";
    }
    return R"({"id":"m","payload":{"parts":[)" + open + close + "]}}";
  };
  // One bad field refuses the whole message, even where a later duplicate would be valid. A part
  // must have a file name while the root may lack one. The skipped-key cases count the message's
  // own brace too: 1 + 126 arrays make 127 levels, and one more array makes the refused 128.
  const std::vector<Case> messages = {
      {"digits as text", R"({"id":"m","internalDate":"123"})", true},
      {"a number for the date", R"({"id":"m","internalDate":123})", false},
      {"a part without file name", R"({"id":"m","payload":{"parts":[{"mimeType":"x"}]}})", false},
      {"a root without file name", R"({"id":"m","payload":{"mimeType":"text/plain"}})", true},
      {"a part's headers skipped",
       R"({"id":"m","payload":{"parts":[{"filename":"","headers":[{"bad":1}]}]}})", true},
      {"a repeated key", R"({"id":"m","threadId":null,"threadId":"t"})", false},
      {"a second value", R"({"id":"m"} {})", false},
      {"trailing blanks", "{\"id\":\"m\"} \t\r\n", true},
      {"a size with a fraction", R"({"id":"m","payload":{"body":{"size":1.5}}})", false},
      {"a label id that is not text", R"({"id":"m","labelIds":["A",3]})", false},
      {"no id", R"({"threadId":"t"})", false},
      {"62 part levels", nested_parts(62), true},
      {"63 part levels", nested_parts(63), false},
      {"127 levels in a skipped key",
       R"({"id":"m","x":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
      {"128 levels in a skipped key",
       R"({"id":"m","x":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
  };
  for (const auto& c : messages)
    EXPECT_EQ(google::read_gmail_message_full(c.body).has_value(), c.reads) << c.what;

  // Null reads the same as a missing key here: both fields stay unset and the page itself is still
  // valid.
  auto page = google::read_gmail_list_response(R"({"messages":null,"nextPageToken":null})");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->messages);
  EXPECT_FALSE(page->next_page_token);
  auto labels = google::read_gmail_label_list_response(
      R"({"labels":[{"id":"L","name":"N","type":"user","well_known_name":"inbox"}]})");
  ASSERT_TRUE(labels);
  // "type" is dropped when the label is written out again, while well_known_name is kept.
  EXPECT_EQ(accounts::to_json_array(*labels->labels).dump(),
            R"([{"id":"L","name":"N","well_known_name":"inbox"}])");
  // A label without a name refuses the whole list, and a thread without an id is refused likewise;
  // a thread without messages is accepted.
  EXPECT_FALSE(google::read_gmail_label_list_response(R"({"labels":[{"id":"L"}]})"));
  EXPECT_FALSE(google::read_gmail_thread_response(R"({"messages":[]})"));
  auto bare = google::read_gmail_thread_response(R"({"id":"t"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->messages);
}

TEST(GmailReplies, InternalDates) {
  // Both ends of the 64-bit range parse, and one past the maximum gives no value instead of
  // wrapping. A leading plus sign is accepted; blanks and trailing letters are not.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1700000000000", 1700000000000},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(google::parse_internal_date(text), value) << text;
}

class GmailBodies : public ::testing::Test {
protected:
  // The sink captures this fixture, so TearDown has to replace it before logs_ is destroyed;
  // otherwise a later log line would write through a dangling pointer.
  void SetUp() override {
    utils::set_log_sink_for_tests(
        [this](std::string_view line) { logs_ += std::string(line) + "\n"; });
  }
  void TearDown() override { utils::set_log_sink_for_tests(nullptr); }

  // The body chosen for a payload given as JSON.
  std::string body_of(const json& payload) {
    // A function that returns a string can't use ASSERT_TRUE, so a payload that fails to read is
    // reported here and then yields an empty body.
    auto message = google::read_gmail_message_full(json{{"id", "m"}, {"payload", payload}}.dump());
    EXPECT_TRUE(message) << message.error();
    return message ? google::extract_body_text(message->payload) : std::string();
  }

  // The empty file name is required: the reader refuses a part that has none.
  static json part(const std::string& mime, const std::string& data) {
    return {{"mimeType", mime}, {"filename", ""}, {"body", {{"data", data}}}};
  }

  std::string logs_;
};

TEST_F(GmailBodies, HtmlIsPreferredAndOnlyAnExactTypeCounts) {
  const json plain = part("text/plain", gmail_b64("plain"));
  const json html = part("text/html", gmail_b64("<p>html</p>"));
  EXPECT_EQ(body_of({{"parts", {plain, html}}}), "<p>html</p>");
  EXPECT_EQ(body_of({{"parts", {html, plain}}}), "<p>html</p>");
  // A charset parameter or capital letters make the type differ from "text/html", so the plain
  // part wins although it comes second. Such a mismatch is not logged, as the empty logs_ below
  // shows.
  EXPECT_EQ(body_of({{"parts", {part("text/html; charset=utf-8", gmail_b64("<p>x</p>")), plain}}}),
            "plain");
  EXPECT_EQ(body_of({{"parts", {part("TEXT/HTML", gmail_b64("<p>x</p>")), plain}}}), "plain");
  EXPECT_EQ(body_of({{"parts", json::array()}}), "");
  EXPECT_EQ(logs_, "");
}

TEST_F(GmailBodies, UndecodablePartsAreLoggedAndPassedOver) {
  // The three parts fail or pass at different stages: the first is not base64, the second decodes
  // but is not UTF-8, and the third is usable. The len=10 in the log is the length of the encoded
  // text.
  const json broken = part("text/html", "not*base64");
  const json not_utf8 = part("text/html", gmail_b64("\xff\xfe"));
  const json good = part("text/html", gmail_b64("<p>good</p>"));
  EXPECT_EQ(body_of({{"parts", {broken, not_utf8, good}}}), "<p>good</p>");
  EXPECT_NE(logs_.find("[ERROR] [gmail] Failed to decode base64 HTML data: len=10, "
                       "mimeType=text/html"),
            std::string::npos)
      << logs_;
  EXPECT_NE(logs_.find("[ERROR] [gmail] Failed to decode HTML as UTF-8: "), std::string::npos)
      << logs_;
  // Cleared so that the next log can be compared whole. "abc" is refused for its missing padding,
  // and the root has its own wording in the log.
  logs_.clear();
  EXPECT_EQ(body_of({{"mimeType", "text/plain"}, {"body", {{"data", "abc"}}}}), "");
  EXPECT_EQ(logs_, "[ERROR] [gmail] Failed to decode root base64 plaintext data: len=3, "
                   "mimeType=text/plain\n");
}

TEST_F(GmailBodies, TheRootBodyCountsOnlyWithoutPartsOrAttachment) {
  EXPECT_EQ(body_of({{"mimeType", "text/plain"}, {"body", {{"data", gmail_b64("root")}}}}), "root");
  // An attachment id disqualifies the root even though its data is present and its type fits.
  EXPECT_EQ(body_of({{"mimeType", "text/plain"},
                     {"body", {{"data", gmail_b64("root")}, {"attachmentId", "a"}}}}),
            "");
  EXPECT_EQ(body_of({{"mimeType", "text/csv"}, {"body", {{"data", gmail_b64("a,b")}}}}), "");
  EXPECT_EQ(google::extract_body_text(std::nullopt), "");
  // A part below an attachment is never the body.
  json attached = {{"mimeType", "message/rfc822"},
                   {"filename", "fwd.eml"},
                   {"body", {{"attachmentId", "a1"}}},
                   {"parts", {part("text/html", gmail_b64("<p>inner</p>"))}}};
  // HTML would normally beat plain text, so getting "outer" shows that the search did not go down
  // into the attached message.
  EXPECT_EQ(body_of({{"parts", {attached, part("text/plain", gmail_b64("outer"))}}}), "outer");
}

} // namespace
} // namespace vellumark::testing
