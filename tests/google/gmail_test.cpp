// Gmail through the command table against the fake: labels, pages of summaries by label and by
// search over several pages, one message, a thread with its bodies and attachments, and an
// attachment's content as the pack build fetches it.

#include "google/gmail.hpp"

#include "google_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vellumark::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fills the fake's labels, mailboxes, searches, messages, threads and attachments, calls a command
// or a Gmail function, and compares the exact JSON or error text. The request log then shows what
// was sent: query order, escaping, bearer token and number of calls. A reply armed with fail()
// stands in for the stored data of its route or path. The small helpers here build headers and
// messages and pull the ids out of a page.
json header(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}};
}

// A message as Gmail's full form gives it, with a plain and an HTML alternative.
json simple_message(const std::string& id, const std::string& subject) {
  // The date is digits in a string and both parts have an empty file name because the reader
  // demands it. Id "m1" with subject "S" gives thread "t-m1" and snippet "about S".
  return {{"id", id},
          {"threadId", "t-" + id},
          {"snippet", "about " + subject},
          {"internalDate", "1700000000000"},
          {"labelIds", {"INBOX"}},
          {"payload",
           {{"mimeType", "multipart/alternative"},
            {"headers", {header("Subject", subject), header("From", "ann@example.com")}},
            {"parts",
             {{{"mimeType", "text/plain"}, {"filename", ""}, {"body", {{"data", gmail_b64("p")}}}},
              {{"mimeType", "text/html"},
               {"filename", ""},
               {"body", {{"data", gmail_b64("<p>h</p>")}}}}}}}}};
}

// Keeps the page's order, which the callers compare. The page is const, so "messages" must exist;
// callers check that the command succeeded first.
std::vector<std::string> ids_of(const ordered_json& page) {
  std::vector<std::string> ids;
  for (const auto& m : page["messages"])
    ids.push_back(m["id"].get<std::string>());
  return ids;
}

class GmailTest : public GoogleApiTest {};

TEST_F(GmailTest, LabelsAreAnsweredAsGmailSendsThem) {
  google_->labels = {{"labels",
                      {{{"id", "INBOX"}, {"name", "Inbox"}, {"type", "system"}},
                       {{"id", "Label_7"}, {"name", "Work/2024"}, {"color", {{"x", 1}}}}}}};
  auto labels = call("list_gmail_labels", {{"accountId", kAccount}});
  ASSERT_TRUE(labels) << labels.error();
  // Id and name come through in Gmail's order; "type" and "color" are left out.
  EXPECT_EQ(labels->dump(),
            R"([{"id":"INBOX","name":"Inbox"},{"id":"Label_7","name":"Work/2024"}])");

  // A reply without a "labels" key is an empty list, not an error.
  google_->labels = json::object();
  EXPECT_EQ(call("list_gmail_labels", {{"accountId", kAccount}})->dump(), "[]");

  // The status is 200 here, so the failure comes from reading the body and gets the parse text
  // instead of the refused-status text.
  google_->fail(FakeGoogle::kLabels, {200, "not json", {}});
  EXPECT_EQ(error_of(call("list_gmail_labels", {{"accountId", kAccount}})),
            "Failed to parse labels: error decoding response body");
}

TEST_F(GmailTest, ListingRequestsAreBuiltFromTheArguments) {
  struct Case {
    json args;
    std::string query; // as sent, after the "?"
  };
  // The two modes build their query differently. With a label the page size is 50, pageToken comes
  // before q, and the query goes out untrimmed, so two blanks become %20%20 and an empty query is
  // dropped. Without label scoping the size is 12, q comes before pageToken, the label is not
  // sent, and the query is trimmed, including the no-break space. The strings are compared whole,
  // so a changed parameter order fails the test.
  const std::vector<Case> cases = {
      {{{"label", "INBOX"}}, "labelIds=INBOX&maxResults=50&format=metadata"},
      {{{"label", "Work/Q 1"}, {"pageToken", "a+b/="}, {"query", "from:x"}},
       "labelIds=Work%2FQ%201&maxResults=50&format=metadata&pageToken=a%2Bb%2F%3D&q=from%3Ax"},
      {{{"label", "INBOX"}, {"query", ""}}, "labelIds=INBOX&maxResults=50&format=metadata"},
      {{{"label", "INBOX"}, {"query", "  "}},
       "labelIds=INBOX&maxResults=50&format=metadata&q=%20%20"},
      {{{"label", "ignored"}, {"query", " \u00a0budget 2024 "}, {"omitLabelScoping", true}},
       "maxResults=12&format=metadata&q=budget%202024"},
      {{{"label", "x"}, {"query", "a"}, {"pageToken", "t/1"}, {"omitLabelScoping", true}},
       "maxResults=12&format=metadata&q=a&pageToken=t%2F1"},
      {{{"label", "INBOX"}, {"omitLabelScoping", false}},
       "labelIds=INBOX&maxResults=50&format=metadata"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["accountId"] = kAccount;
    auto page = call("list_gmail_messages", args);
    ASSERT_TRUE(page) << args.dump() << ": " << page.error();
    EXPECT_EQ(page->dump(), R"({"messages":[],"next_page_token":null})");
    // Stops the test if nothing was logged, since back() on an empty log is undefined.
    ASSERT_FALSE(google_->seen(FakeGoogle::kMessages).empty());
    EXPECT_EQ(google_->seen(FakeGoogle::kMessages).back().query, c.query) << args.dump();
    EXPECT_EQ(google_->seen(FakeGoogle::kMessages).back().headers.at("authorization"),
              "Bearer access-1");
  }
}

TEST_F(GmailTest, SearchWithoutLabelNeedsAQuery) {
  // The null entry stands for leaving the argument out, which the loop does instead of sending a
  // null. The last entry mixes a blank, a tab and a wide U+3000 space, all of which count as
  // blank.
  for (const json& query : {json(nullptr), json(""), json(" \t\u3000 ")}) {
    json args = {{"accountId", kAccount}, {"label", "INBOX"}, {"omitLabelScoping", true}};
    if (!query.is_null())
      args["query"] = query;
    EXPECT_EQ(error_of(call("list_gmail_messages", args)),
              "Gmail search without label scope requires a non-empty query (q)");
  }
  // The query is checked before anything is sent.
  EXPECT_EQ(google_->seen(FakeGoogle::kMessages).size(), 0u);
}

TEST_F(GmailTest, PagesFollowOneAnotherByTheirToken) {
  // Five messages at two per page give pages of 2, 2 and 1, with tokens after the second and
  // fourth message and null at the end.
  google_->page_size = 2;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = fmt::format("m{}", i);
    google_->messages[id] = simple_message(id, "Subject " + id);
    google_->mailboxes["INBOX"].push_back(id);
  }
  std::vector<std::string> ids;
  json args = {{"accountId", kAccount}, {"label", "INBOX"}};
  std::vector<ordered_json> tokens;
  // Runs exactly three times because tokens[0] to tokens[2] are read below. The first call has no
  // pageToken. A null token is not copied into args, so a further round would ask for the last
  // page again.
  for (int page = 0; page < 3; ++page) {
    auto reply = call("list_gmail_messages", args);
    ASSERT_TRUE(reply) << reply.error();
    for (const auto& id : ids_of(*reply))
      ids.push_back(id);
    tokens.push_back((*reply)["next_page_token"]);
    if (!(*reply)["next_page_token"].is_null())
      args["pageToken"] = (*reply)["next_page_token"];
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(tokens[0], FakeGoogle::page_token(2));
  // This token is "p+4/=", chosen characters that would be misread in a query unless they are
  // escaped.
  EXPECT_EQ(tokens[1], FakeGoogle::page_token(4));
  EXPECT_TRUE(tokens[2].is_null());
  // The opaque token went back encoded and arrived as it was given.
  EXPECT_NE(google_->seen(FakeGoogle::kMessages)[2].query.find("&pageToken=p%2B4%2F%3D"),
            std::string::npos);
}

TEST_F(GmailTest, SummariesKeepListingOrderAndLeaveOutFailedMessages) {
  // Twelve ids match the page size of an unscoped search. The two-digit numbers keep the ids in
  // listing order when read as text too.
  for (int i = 1; i <= 12; ++i) {
    const std::string id = fmt::format("m{:02}", i);
    google_->messages[id] = simple_message(id, "S" + id);
    google_->searches["report"].push_back(id);
  }
  // Armed on the path of one message, so the other eleven still answer and the listing as a whole
  // succeeds.
  google_->fail("/gmail/v1/users/me/messages/m03", {404, "gone", {}});
  auto page = call("list_gmail_messages", {{"accountId", kAccount},
                                           {"label", "INBOX"},
                                           {"query", "report"},
                                           {"omitLabelScoping", true}});
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) {
    if (i != 3)
      expected.push_back(fmt::format("m{:02}", i));
  }
  EXPECT_EQ(ids_of(*page), expected);
  // Twelve requests for twelve ids: the failed one counts too and was not tried again.
  EXPECT_EQ(google_->seen(FakeGoogle::kMessage).size(), 12u);
  EXPECT_EQ(google_->seen(FakeGoogle::kMessage)[0].query, "format=metadata");
  const auto& first = (*page)["messages"][0];
  // Headers the message lacks, here To and Date, become null instead of being left out. The date
  // text turns into a number, and attachments is empty because neither part has an attachment id.
  EXPECT_EQ(first.dump(),
            R"({"id":"m01","thread_id":"t-m01","snippet":"about Sm01","subject":"Sm01",)"
            R"("from":"ann@example.com","to":null,"date":null,"internal_date":1700000000000,)"
            R"("label_ids":["INBOX"],"attachments":[]})");
  EXPECT_NE(log_text().find("[ERROR] [gmail] metadata fetch failed for message m03: "
                            "404 Not Found gone"),
            std::string::npos)
      << log_text();
}

// Every metadata request failing is the failure of the listing, not an empty mailbox.
TEST_F(GmailTest, ListingFailsWithTheFirstErrorWhenNoMessageCouldBeRead) {
  for (const char* id : {"a", "b", "c"})
    google_->mailboxes["INBOX"].push_back(id);
  // Three different failures, a server error, a refusal and a 200 whose id is not text, so the
  // expected text shows whose error is reported: that of "a", the first id listed.
  google_->fail("/gmail/v1/users/me/messages/a", {500, "backend a", {}});
  google_->fail("/gmail/v1/users/me/messages/b", {403, "backend b", {}});
  google_->fail("/gmail/v1/users/me/messages/c", {200, "{\"id\":5}", {}});
  EXPECT_EQ(error_of(call("list_gmail_messages", {{"accountId", kAccount}, {"label", "INBOX"}})),
            "Get message failed: 500 Internal Server Error - backend a");
  // An empty listing is still an empty page.
  google_->mailboxes["INBOX"].clear();
  // The failing replies are still armed, but with no ids listed there is no message to fetch and
  // so no failure to report.
  EXPECT_TRUE(call("list_gmail_messages", {{"accountId", kAccount}, {"label", "INBOX"}}));
}

TEST_F(GmailTest, OneMessageWithItsHeadersAndDate) {
  // The id holds a slash and a blank to test escaping in the path. Header names come in mixed case
  // and "to" appears twice, so the expected reply shows that case is ignored and the first match
  // wins.
  google_->messages["a/b c"] = {
      {"id", "a/b c"},
      {"internalDate", "-5"},
      {"payload",
       {{"headers",
         {header("SUBJECT", "Hi"), header("to", "first@x"), header("To", "second@x"),
          header("date", "Mon, 1 Jan 2024 10:00:00 +0000")}}}}};
  auto message = call("get_gmail_message", {{"accountId", kAccount}, {"messageId", "a/b c"}});
  ASSERT_TRUE(message) << message.error();
  // The missing From, thread id and snippet are null, while missing labels give an empty array.
  // "-5" shows that a date before 1970 keeps its sign.
  EXPECT_EQ(message->dump(),
            R"({"id":"a/b c","thread_id":null,"snippet":null,"subject":"Hi","from":null,)"
            R"("to":"first@x","date":"Mon, 1 Jan 2024 10:00:00 +0000","internal_date":-5,)"
            R"("label_ids":[],"attachments":[]})");
  // A single message is asked for in full form, where the listing asks for metadata.
  EXPECT_EQ(google_->seen(FakeGoogle::kMessage).back().target,
            "/gmail/v1/users/me/messages/a%2Fb%20c?format=full");
}

TEST_F(GmailTest, ThreadWithBodiesAndAttachments) {
  const json pdf = {{"partId", "2"},
                    {"mimeType", "application/pdf"},
                    {"filename", "report.pdf"},
                    {"body", {{"attachmentId", "att-1"}, {"size", 1234}}}};
  // An attached message that has an attachment of its own, without a type, to see whether the
  // attachment list reaches below an attachment.
  const json forwarded = {
      {"mimeType", "message/rfc822"},
      {"filename", "fwd.eml"},
      {"body", {{"attachmentId", "att-2"}}},
      {"parts", {{{"filename", "inner.bin"}, {"body", {{"attachmentId", "att-3"}, {"size", 9}}}}}}};
  // Comes first among the parts, is HTML and carries data, so it would become the body if
  // attachments were not passed over.
  const json attached_html = {{"mimeType", "text/html"},
                              {"filename", "page.html"},
                              {"body", {{"attachmentId", "att-4"}, {"data", gmail_b64("<b>no")}}}};
  // The wanted HTML sits three levels down, mixed to alternative to related, beside a plain part
  // that is met earlier. It holds a non-ASCII letter to check that UTF-8 survives the decoding.
  json first = {
      {"id", "m-1"},
      {"threadId", "th-1"},
      {"internalDate", "1700000000500"},
      {"payload",
       {{"mimeType", "multipart/mixed"},
        {"headers", {header("From", "ann@x"), header("Cc", "cc@x"), header("Subject", "Plan")}},
        {"parts",
         {attached_html,
          {{"mimeType", "multipart/alternative"},
           {"filename", ""},
           {"parts",
            {{{"mimeType", "text/plain"},
              {"filename", ""},
              {"body", {{"data", gmail_b64("plain")}}}},
             {{"mimeType", "multipart/related"},
              {"filename", ""},
              {"parts",
               {{{"mimeType", "text/html"},
                 {"filename", ""},
                 {"body", {{"data", gmail_b64("<p>caf\xc3\xa9</p>")}}}}}}}}}},
          pdf,
          forwarded}}}}};
  // Older than the first message but listed after it, and with its text in the root instead of in
  // parts.
  json second = {
      {"id", "m-0"},
      {"threadId", "th-1"},
      {"internalDate", "1600000000000"},
      {"payload", {{"mimeType", "text/plain"}, {"body", {{"data", gmail_b64("root text")}}}}}};
  google_->threads["th-1"] = {{"id", "th-1"}, {"messages", {first, second}}};

  auto thread = call("get_gmail_thread", {{"accountId", kAccount}, {"threadId", "th-1"}});
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_EQ((*thread)["thread_id"], "th-1");
  ASSERT_EQ((*thread)["messages"].size(), 2u);
  const auto& m1 = (*thread)["messages"][0];
  EXPECT_EQ(m1["id"], "m-1");
  EXPECT_EQ(m1["body"], "<p>caf\xc3\xa9</p>");
  EXPECT_EQ(m1["cc"], "cc@x");
  // Entries follow the parts from top to bottom, with an attachment's inner parts right after it:
  // att-4, att-1, att-2, att-3. A missing size is null and a missing type becomes
  // application/octet-stream. Unlike the body search, this list does include what lies below an
  // attachment.
  EXPECT_EQ(m1["attachments"].dump(),
            R"([{"id":"att-4","filename":"page.html","mime_type":"text/html","size":null},)"
            R"({"id":"att-1","filename":"report.pdf","mime_type":"application/pdf","size":1234},)"
            R"({"id":"att-2","filename":"fwd.eml","mime_type":"message/rfc822","size":null},)"
            R"({"id":"att-3","filename":"inner.bin","mime_type":"application/octet-stream",)"
            R"("size":9}])");
  // The API's order, although the second message is older.
  EXPECT_EQ((*thread)["messages"][1]["id"], "m-0");
  EXPECT_EQ((*thread)["messages"][1]["body"], "root text");
  // The build's record says which messages list attachments.
  const auto record = google::get_gmail_thread(recording_app(), kAccount, "th-1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(record->messages.at(0).has_attachments);
  EXPECT_FALSE(record->messages.at(1).has_attachments);
  EXPECT_EQ(google_->seen(FakeGoogle::kThread).back().target,
            "/gmail/v1/users/me/threads/th-1?format=full");

  // The pack build takes each attachment entry's content from the same account.
  google_->attachments[{"m-1", "att-1"}] = json{{"size", 4}, {"data", gmail_b64("%PDF")}}.dump();
  auto bytes = google::fetch_gmail_attachment_bytes(recording_app(), kAccount, "m-1", "att-1");
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(*bytes, "%PDF");
}

TEST_F(GmailTest, AttachmentContentIsDecodedStrictlyAndCapped) {
  struct Case {
    std::string reply;
    // Optional, so that empty content, a valid result of "data":"", differs from a failure.
    std::optional<std::string> bytes;
    std::string error;
  };
  // Both base64 alphabets are accepted: "-_-_" and "+/+/" are the values 62, 63, 62, 63 and give
  // the bytes fb ff bf. Missing padding, a line break inside the data (the JSON escape becomes a
  // real one) and leftover bits are refused: the R in "YR==" is 17, whose low four bits should be
  // zero, as in "YQ==".
  const std::vector<Case> cases = {
      {R"({"data":""})", "", ""},
      {R"({"data":"-_-_"})", "\xfb\xff\xbf", ""},
      {R"({"data":"+/+/"})", "\xfb\xff\xbf", ""},
      {R"({"data":"YWI"})", std::nullopt, "Failed to decode Gmail attachment data"},
      {R"({"data":"YW\nJj"})", std::nullopt, "Failed to decode Gmail attachment data"},
      {R"({"data":"YR=="})", std::nullopt, "Failed to decode Gmail attachment data"},
      {R"({"data":null,"size":3})", std::nullopt, "Gmail attachment response missing data"},
      {"<html>", std::nullopt, "Failed to parse Gmail attachment: error decoding response body"},
  };
  for (const auto& c : cases) {
    // The same key is overwritten in each round, so a round sees just its own reply.
    google_->attachments[{"m/1", "a 1"}] = c.reply;
    auto bytes = google::fetch_gmail_attachment_bytes(recording_app(), kAccount, "m/1", "a 1");
    if (c.bytes) {
      ASSERT_TRUE(bytes) << c.reply << ": " << bytes.error().text;
      EXPECT_EQ(*bytes, *c.bytes) << c.reply;
    } else {
      EXPECT_EQ(error_of(bytes), c.error) << c.reply;
    }
  }
  EXPECT_EQ(google_->seen(FakeGoogle::kAttachment).back().target,
            "/gmail/v1/users/me/messages/m%2F1/attachments/a%201");

  // 3000 bytes take 4000 base64 characters, yet a limit of 3000 passes and 2999 fails: the cap
  // counts decoded bytes and includes the limit itself.
  google_->attachments[{"m/1", "a 1"}] = json{{"data", gmail_b64(std::string(3000, 'x'))}}.dump();
  const auto over = google::fetch_gmail_attachment_bytes(recording_app(), kAccount, "m/1", "a 1",
                                                         {.max_bytes = 2999, .cancelled = {}});
  EXPECT_EQ(error_of(over), "Gmail attachment exceeds the limit of 2999 bytes");
  // The kind tells an exceeded limit from other failures, so callers need not search the text.
  EXPECT_EQ(over.error().kind, utils::FailureKind::OverLimit);
  EXPECT_TRUE(google::fetch_gmail_attachment_bytes(recording_app(), kAccount, "m/1", "a 1",
                                                   {.max_bytes = 3000, .cancelled = {}}));

  // A refusal whose body happens to use the same words is no limit of ours.
  google_->fail(FakeGoogle::kAttachment, {401, "exceeds the limit of 5 bytes", {}});
  const auto refused =
      google::fetch_gmail_attachment_bytes(recording_app(), kAccount, "m/1", "a 1");
  EXPECT_EQ(error_of(refused),
            "Gmail attachment HTTP 401 Unauthorized: exceeds the limit of 5 bytes");
  EXPECT_EQ(refused.error().kind, utils::FailureKind::Other);
  // The service's text is passed on with its line break kept.
  google_->fail(FakeGoogle::kAttachment, {401, "line one\nline two", {}});
  EXPECT_EQ(error_of(google::fetch_gmail_attachment_bytes(recording_app(), kAccount, "m/1", "a 1")),
            "Gmail attachment HTTP 401 Unauthorized: line one\nline two");
}

TEST_F(GmailTest, AnExpiredTokenIsRefreshedFirstAndARefusedRefreshSendsNothing) {
  // The expiry lies in the year 2000, so the stored token "old" can't be used and the next command
  // has to refresh first.
  ASSERT_TRUE(store::secure_storage::store_tokens(kAccount, "me@example.com", "old", "refresh-1",
                                                  "2000-01-01T00:00:00+00:00", {}));
  fake_->reply(FakeRemote::kGoogleRefresh, {503, "busy", "text/plain"});
  const auto error =
      error_of(call("get_gmail_thread", {{"accountId", kAccount}, {"threadId", "t"}}));
  // The refresh service's own text must reach the caller; the words around it are left open.
  EXPECT_NE(error.find("busy"), std::string::npos) << error;
  EXPECT_EQ(google_->seen(FakeGoogle::kThread).size(), 0u);

  // The account still works after the refused refresh: the next call refreshes again, gets a token
  // and then asks for the thread.
  fake_->reply(FakeRemote::kGoogleRefresh,
               {200, R"({"access_token":"access-1","expires_in":3600})", "application/json"});
  google_->threads["t"] = {{"id", "t"}};
  auto thread = call("get_gmail_thread", {{"accountId", kAccount}, {"threadId", "t"}});
  ASSERT_TRUE(thread) << thread.error();
  // A thread reply without "messages" becomes an empty array, not null.
  EXPECT_EQ(thread->dump(), R"({"thread_id":"t","messages":[]})");
}

} // namespace
} // namespace vellumark::testing
