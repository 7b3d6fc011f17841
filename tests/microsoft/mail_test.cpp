// Outlook through the command table against the fake Graph: folders, folder pages, search,
// conversations (listed, counted over every page, and fetched with bodies and attachments as the
// pack build does), one message, and the page links each of them refuses.
#include "microsoft/graph_client.hpp"
#include "microsoft/mail_messages.hpp"
#include "microsoft/message_detail.hpp"
#include "microsoft_fixture.hpp"

#include <fmt/format.h>

namespace vellumark::microsoft {
namespace {

using nlohmann::json;
// Records are written in their own key order.
using ojson = nlohmann::ordered_json;
using testing::FakeGraph;
using testing::GraphReply;
using testing::kAccount;
using testing::kToken;

// The helpers build Graph's JSON by hand. A test sets a reply for a path, runs a command or calls
// a mail function, then compares the result with what the fake recorded. Replies are found by path
// alone, so a query is never matched on the way in and has to be checked afterwards through
// seen().
class OutlookTest : public testing::MicrosoftTest {
protected:
  // A null name leaves displayName out of the object altogether. That is a different input from a
  // JSON null, which the inbox test writes by hand; both end up as "(folder)".
  static json folder(const std::string& id, const char* name) {
    json f = {{"id", id}, {"parentFolderId", "root"}};
    if (name != nullptr)
      f["displayName"] = name;
    return f;
  }
  // The sender's name carries spaces that the output must lose, and the time has milliseconds and
  // an offset: 10:00:00.123+02:00 is 08:00:00.123 UTC, which is 1709280000123 in milliseconds
  // since 1970. Tests that compare internal_date rely on this exact value.
  static json message(const std::string& id, const std::string& conversation = "conv-1") {
    return {{"id", id},
            {"conversationId", conversation},
            {"subject", "Subject " + id},
            {"bodyPreview", "Preview " + id},
            {"receivedDateTime", "2024-03-01T10:00:00.123+02:00"},
            {"from", {{"emailAddress", {{"name", " Ann "}, {"address", "ann@example.org"}}}}}};
  }
  // Without a next link the key is left out, which is how a last page looks to the reader. A
  // "{base}" in the link reaches the client as the fake's own address, so a test can write links
  // before it knows the port.
  static json page(std::vector<json> items, std::optional<std::string> next = std::nullopt) {
    json p = {{"value", items}};
    if (next)
      p["@odata.nextLink"] = *next;
    return p;
  }
  // Indexing a const json by a key it lacks is undefined, so call this only on a reply already
  // asserted to have succeeded.
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list["messages"])
      out.push_back(m["id"]);
    return out;
  }
};

// ---- Folders

TEST_F(OutlookTest, FolderListHidesSystemFoldersAndKeepsTheInboxInItsPlace) {
  // The inbox is fetched by a request of its own. Its id, in-1, also occurs in the page below, and
  // the result must list it once, at the page's position, with well_known_name added.
  reply_json("/v1.0/me/mailFolders/inbox", folder("in-1", "Inbox"));
  // Hiding ignores case and outer spaces. "Recoverable" hides a folder wherever it stands in the
  // name, as in "Old RECOVERABLE stuff", while msgfolderroot must be the whole name: "
  // MsgFolderRoot " goes and "msgfolderroot2" stays.
  reply_json(
      "/v1.0/me/mailFolders",
      page({folder("a", "Archive"), folder("in-1", "Inbox"), folder("r1", "Recoverable Items"),
            folder("r2", "  MsgFolderRoot "), folder("r3", "Old RECOVERABLE stuff"),
            folder("k", "msgfolderroot2"), folder("n", nullptr)}));
  auto r = run("list_microsoft_mail_folders");
  ASSERT_TRUE(r) << r.error();
  // Comparing the dumped text pins the order of folders and of keys, and also that well_known_name
  // is absent, not null, on ordinary folders.
  EXPECT_EQ(r->dump(), R"([{"id":"a","name":"Archive"},)"
                       R"({"id":"in-1","name":"Inbox","well_known_name":"inbox"},)"
                       R"j({"id":"k","name":"msgfolderroot2"},{"id":"n","name":"(folder)"}])j");
  ASSERT_EQ(graph_->seen("/v1.0/me/mailFolders").size(), 1u);
  EXPECT_EQ(graph_->seen("/v1.0/me/mailFolders")[0].query,
            "$top=50&$orderby=displayName&$select=id,displayName,parentFolderId");
  EXPECT_EQ(graph_->seen("/v1.0/me/mailFolders/inbox")[0].query, "$select=id,displayName");
}

TEST_F(OutlookTest, AnInboxMissingFromTheFirst50FoldersGoesFirst) {
  // Fifty folders fill the page that $top=50 asks for, and none of them has the inbox's id, so the
  // inbox can come only from its own request.
  std::vector<json> fifty;
  for (int i = 0; i < 50; ++i)
    fifty.push_back(folder(fmt::format("f{:02}", i), "Folder"));
  // Its own name would hide it from the page; as the inbox it is still listed.
  reply_json("/v1.0/me/mailFolders/inbox", {{"id", "in-1"}, {"displayName", "recoverable inbox"}});
  reply_json("/v1.0/me/mailFolders", page(fifty, "{base}/v1.0/me/mailFolders?$skip=50"));
  auto r = run("list_microsoft_mail_folders");
  ASSERT_TRUE(r) << r.error();
  // The 50 folders of the page plus the inbox put in front of them make 51.
  ASSERT_EQ(r->size(), 51u);
  EXPECT_EQ((*r)[0].dump(),
            R"({"id":"in-1","name":"recoverable inbox","well_known_name":"inbox"})");
  EXPECT_EQ(graph_->seen("/v1.0/me/mailFolders").size(), 1u) << "only one page is read";

  // Setting a reply again replaces the earlier one for that path. Here the name is an explicit
  // null, and the single-folder command must fall back to the same "(folder)" as the list does.
  reply_json("/v1.0/me/mailFolders/inbox", {{"id", "in-1"}, {"displayName", nullptr}});
  auto alone = run("get_microsoft_inbox_folder");
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->dump(), R"j({"id":"in-1","name":"(folder)","well_known_name":"inbox"})j");
}

TEST_F(OutlookTest, EitherFolderRequestFailingFailsTheList) {
  // The page is good and the inbox fails. A partial list without the inbox is not acceptable, so
  // the whole command must report the inbox's error.
  reply_json("/v1.0/me/mailFolders", page({folder("a", "Archive")}));
  graph_->reply("/v1.0/me/mailFolders/inbox", GraphReply{500, "inbox down", "text/plain", {}});
  auto r = run("list_microsoft_mail_folders");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Microsoft Graph HTTP 500 Internal Server Error: inbox down");

  // Now the roles are swapped: the inbox answers and the page fails. The error text is built from
  // the status, its reason phrase and the reply's body.
  reply_json("/v1.0/me/mailFolders/inbox", folder("in-1", "Inbox"));
  graph_->reply("/v1.0/me/mailFolders", GraphReply{429, "later", "text/plain", {}});
  r = run("list_microsoft_mail_folders");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Microsoft Graph HTTP 429 Too Many Requests: later");

  // A null value is a parse failure, not an empty mailbox. The column is left out of the
  // comparison, which stops at the word before it.
  reply_json("/v1.0/me/mailFolders", {{"value", nullptr}});
  r = run("list_microsoft_mail_folders");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "Parse mailFolders: invalid type: null, expected a sequence at line 1 column"))
      << r.error();
}

// Both requests fail: the inbox's failure, noticed first, is the reply, and the folder page that
// is still arriving is stopped rather than waited for.
TEST_F(OutlookTest, TheFirstFolderRequestToFailIsTheReply) {
  graph_->reply("/v1.0/me/mailFolders/inbox", GraphReply{500, "inbox down", "text/plain", {}});
  graph_->reply("/v1.0/me/mailFolders", GraphReply{503, "", "text/plain", {}});
  graph_->hold_open("/v1.0/me/mailFolders");
  auto r = run("list_microsoft_mail_folders");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Microsoft Graph HTTP 500 Internal Server Error: inbox down");
}

// ---- Folder pages and search

TEST_F(OutlookTest, FolderPagesEncodeTheFolderAndFollowTheirNextLink) {
  // The id holds characters that would change the URL if sent raw. The slash becomes %2F so that
  // the id stays one path segment, the plus becomes %2B, the space %20, and the two UTF-8 bytes of
  // the accented letter become %C3%A9.
  const std::string folder_id = "A/b=c+d \xC3\xA9";
  const std::string path = "/v1.0/me/mailFolders/A%2Fb%3Dc%2Bd%20%C3%A9/messages";
  reply_json(path, page({message("m1"), message("m2")}, "{base}/v1.0/me/next-page?$skiptoken=2"));
  reply_json("/v1.0/me/next-page", page({message("m3")}));

  auto first = run("list_microsoft_messages", {{"folderId", folder_id}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(graph_->seen(path).size(), 1u);
  EXPECT_EQ(graph_->seen(path)[0].query,
            "$top=100&$orderby=receivedDateTime%20desc&$select=id,conversationId,subject,"
            "bodyPreview,receivedDateTime,from");
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"m1", "m2"}));
  // The expected record is an ordered_json because plain json sorts its keys and the dumps would
  // differ. The label is the folder id as the caller gave it, not its encoded form, and "to" is
  // null since the page query does not select recipients.
  EXPECT_EQ((*first)["messages"][0].dump(), ojson({{"id", "m1"},
                                                   {"thread_id", "conv-1"},
                                                   {"snippet", "Preview m1"},
                                                   {"subject", "Subject m1"},
                                                   {"from", "Ann <ann@example.org>"},
                                                   {"to", nullptr},
                                                   {"date", "2024-03-01T10:00:00.123+02:00"},
                                                   {"internal_date", 1709280000123},
                                                   {"label_ids", {folder_id}},
                                                   {"attachments", ojson::array()}})
                                                .dump());
  // The page token is the complete next link, not just the value of $skiptoken; the caller hands
  // it back unchanged to get the next page.
  const std::string next = (*first)["next_page_token"];
  EXPECT_EQ(next, graph_->base() + "/v1.0/me/next-page?$skiptoken=2");

  auto second = run("list_microsoft_messages", {{"folderId", folder_id}, {"pageToken", next}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"m3"}));
  // The messages themselves name no folder, so the label of a later page comes from folderId
  // again. The caller has to repeat that argument along with the token.
  EXPECT_EQ((*second)["messages"][0]["label_ids"], json({folder_id}));
  EXPECT_TRUE((*second)["next_page_token"].is_null());
  // The link's query is sent as it came. Adding $top or $select to it would alter a request that
  // Graph has already composed.
  EXPECT_EQ(graph_->seen("/v1.0/me/next-page")[0].query, "$skiptoken=2");
}

TEST_F(OutlookTest, SearchQuotesTheQueryAndAsksForEventualConsistency) {
  reply_json("/v1.0/me/messages",
             page({message("s1")}, "{base}/v1.0/me/messages?$search=x&$skip=12"));
  // The query is trimmed to a"b\c, then the quote and the backslash each get a backslash in front,
  // and the whole is put in quotes. Percent-encoded, that gives %22a%5C%22b%5C%5Cc%22. Without the
  // escaping, the inner quote would end the phrase early.
  auto found =
      run("search_microsoft_messages", {{"folderId", "inbox"}, {"searchQuery", "  a\"b\\c  "}});
  ASSERT_TRUE(found) << found.error();
  auto seen = graph_->seen("/v1.0/me/messages");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "$search=%22a%5C%22b%5C%5Cc%22&$top=12&$select=id,conversationId,"
                           "subject,bodyPreview,receivedDateTime,from");
  EXPECT_EQ(seen[0].header("consistencylevel"), "eventual");
  // Although folderId is "inbox", the request went to /me/messages, which is not bound to a
  // folder. The label is therefore a single empty string and not the folder that was passed in.
  EXPECT_EQ((*found)["messages"][0]["label_ids"], json({""}));

  // The next page of a search is a search too, whatever the query argument says.
  auto more = run("search_microsoft_messages",
                  {{"folderId", "inbox"}, {"pageToken", (*found)["next_page_token"]}});
  ASSERT_TRUE(more) << more.error();
  seen = graph_->seen("/v1.0/me/messages");
  // The next link leads back to the same path, so the record for that path grows to two and the
  // follow-up is the second entry.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].query, "$search=x&$skip=12");
  EXPECT_EQ(seen[1].header("consistencylevel"), "eventual");
  EXPECT_EQ((*more)["messages"][0]["label_ids"], json({""}));
}

TEST_F(OutlookTest, ABlankSearchIsTheFoldersNewest12) {
  reply_json("/v1.0/me/mailFolders/inbox-id/messages", page({message("n1")}));
  // Blanks alone and an explicit null both count as no query, and both must turn into a folder
  // listing instead of a search for nothing.
  for (const json& query : {json("   "), json(nullptr)}) {
    auto r = run("search_microsoft_messages", {{"folderId", "inbox-id"}, {"searchQuery", query}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["messages"][0]["label_ids"], json({"inbox-id"}));
    // Requests pile up over the two rounds of the loop, so the last one is the one this round
    // made.
    const auto seen = graph_->seen("/v1.0/me/mailFolders/inbox-id/messages").back();
    EXPECT_EQ(seen.query, "$top=12&$orderby=receivedDateTime%20desc&$select=id,conversationId,"
                          "subject,bodyPreview,receivedDateTime,from");
    // The consistency header belongs to searches; this plain listing must go out without it, which
    // reads here as empty text.
    EXPECT_EQ(seen.header("consistencylevel"), "");
  }
}

// A page token is followed only to the Graph root it came from; anything else is refused with
// the command's own text before any request leaves.
TEST_F(OutlookTest, PageTokensLeadingAnywhereButTheGraphRootAreRefusedUnsent) {
  // A second running server lets the test count a request that went astray, which a made-up host
  // name could not show.
  FakeGraph elsewhere;
  const std::string port = std::to_string(graph_->port());
  // The comparison with the Graph root is strict. The same port under the name localhost, the
  // scheme in capitals and another API version are all refused, as are a bare skiptoken and an
  // empty string, which is not taken to mean the first page.
  const std::vector<std::string> tokens = {
      elsewhere.base() + "/v1.0/me/messages?$skip=100",
      "http://localhost:" + port + "/v1.0/me/messages",
      "http://evil.example/v1.0/me/messages",
      graph_->base() + "/v2.0/me/messages",
      graph_->base() + "/",
      "HTTP://127.0.0.1:" + port + "/v1.0/me/messages",
      "ftp://127.0.0.1:" + port + "/v1.0/me/messages",
      "http:/",
      "",
      "skiptoken=abc",
  };
  // args holds what the command needs besides the token, and refusal is the full error text, which
  // differs from command to command although the check is alike.
  struct Command {
    std::string name;
    json args;
    std::string refusal;
  };
  const std::vector<Command> commands = {
      {"list_microsoft_messages",
       {{"folderId", "inbox"}},
       "Invalid Microsoft messages page token (expected full nextLink URL)"},
      {"search_microsoft_messages",
       {{"folderId", "inbox"}, {"searchQuery", "x"}},
       "Invalid Microsoft search page token (expected full nextLink URL)"},
      {"list_microsoft_drive_children",
       {{"folderId", "root"}},
       "Invalid OneDrive page token (expected full nextLink URL)"},
      {"list_microsoft_onenote_pages_flat", json::object(),
       "Invalid OneNote page token (expected full nextLink URL)"},
  };
  for (const auto& command : commands) {
    for (const auto& token : tokens) {
      SCOPED_TRACE(command.name + " " + token);
      // Each round works on a copy, so a token never leaks into the next round's arguments.
      json args = command.args;
      args["pageToken"] = token;
      auto r = run(command.name, args);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), command.refusal);
    }
  }
  // Four commands with ten tokens each make 40 runs, and none of them may have reached either
  // server. The totals are taken over all paths, so a request to an unexpected path would show as
  // well.
  EXPECT_EQ(graph_->total(), 0u);
  EXPECT_EQ(elsewhere.total(), 0u);
}

// ---- Conversations

TEST_F(OutlookTest, AConversationListsItsFirstPageAndIsCountedOverEveryPage) {
  // Two full pages of 50 and a last one of 7 make 107 messages, which no single page could reveal.
  std::vector<json> first, second, third;
  for (int i = 0; i < 50; ++i) {
    first.push_back(message(fmt::format("a{}", i), "ab'c"));
    second.push_back(message(fmt::format("b{}", i), "ab'c"));
  }
  for (int i = 0; i < 7; ++i)
    third.push_back(message(fmt::format("c{}", i), "ab'c"));
  reply_json("/v1.0/me/messages", page(first, "{base}/v1.0/me/messages/page2?$skip=50"));
  reply_json("/v1.0/me/messages/page2", page(second, "{base}/v1.0/me/messages/page3?$skip=100"));
  reply_json("/v1.0/me/messages/page3", page(third));

  // The quote in the id is doubled, as OData string literals require: ab'c becomes 'ab''c',
  // encoded as %27ab%27%27c%27. Left single, it would close the literal in the middle of the id.
  auto listed = run("list_microsoft_messages_for_conversation", {{"conversationId", "ab'c"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["messages"].size(), 50u);
  EXPECT_EQ((*listed)["messages"][0]["label_ids"], json({""}));
  EXPECT_EQ((*listed)["next_page_token"], graph_->base() + "/v1.0/me/messages/page2?$skip=50");
  EXPECT_EQ(graph_->seen("/v1.0/me/messages")[0].query,
            "$filter=conversationId%20eq%20%27ab%27%27c%27&$top=50&$orderby=receivedDateTime%20desc"
            "&$select=id,conversationId,subject,bodyPreview,receivedDateTime,from");
  // Listing returns the link to page two without following it. This check has to stand before the
  // count below, which does fetch that page.
  EXPECT_EQ(graph_->seen("/v1.0/me/messages/page2").size(), 0u);

  // Counting is called directly and starts again from the first page, then follows the links until
  // a page has none: 50 + 50 + 7.
  auto counted = count_microsoft_conversation_messages(kAccount, "ab'c");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 107u);
  EXPECT_EQ(graph_->seen("/v1.0/me/messages/page3").size(), 1u);
}

TEST_F(OutlookTest, CountingStopsAtALinkToAnotherHostOrBackToACountedPage) {
  FakeGraph elsewhere;
  // The link's path is a normal one; only the server differs. The count must fail with the
  // page-token text and not return the 1 message it already has.
  reply_json("/v1.0/me/messages", page({message("a")}, elsewhere.base() + "/v1.0/me/messages"));
  auto away = count_microsoft_conversation_messages(kAccount, "c");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error(), "Invalid Microsoft messages page token (expected full nextLink URL)");
  EXPECT_EQ(elsewhere.total(), 0u);

  reply_json("/v1.0/me/messages", page({message("a")}, "{base}/v1.0/me/messages/loop"));
  // This page names itself as the next one. Counting on would never end, so the repeated link must
  // be noticed before it is requested again: the page is read once and the result is an error, not
  // 2.
  reply_json("/v1.0/me/messages/loop", page({message("b")}, "{base}/v1.0/me/messages/loop"));
  auto loop = count_microsoft_conversation_messages(kAccount, "c");
  ASSERT_FALSE(loop);
  EXPECT_EQ(graph_->seen("/v1.0/me/messages/loop").size(), 1u);
}

// The pack build's road through a conversation: its pages with HTML bodies, each message mapped,
// then a message's attachment list, one attachment's base64 content and another's raw bytes.
TEST_F(OutlookTest, AConversationWithAttachmentsAsThePackBuildFetchesIt) {
  json with_body = message("m1", "conv-9");
  with_body["toRecipients"] = {{{"emailAddress", {{"name", "Bo"}, {"address", "bo@x.org"}}}},
                               {{"emailAddress", json::object()}},
                               {{"emailAddress", {{"address", "cy@x.org"}}}}};
  with_body["ccRecipients"] = {{{"emailAddress", {{"name", "Di"}}}}};
  with_body["body"] = {{"contentType", "html"}, {"content", "<p>Hello</p>"}};
  with_body["hasAttachments"] = true;
  // A message with nothing but an id is still valid; it tests the fallbacks for the conversation,
  // the body and the recipients.
  json bare = {{"id", "m2"}};
  reply_json("/v1.0/me/messages", page({with_body}, "{base}/v1.0/me/messages/p2?$skip=1"));
  reply_json("/v1.0/me/messages/p2", page({bare}));
  reply_json("/v1.0/me/messages/m1/attachments",
             {{"value",
               {{{"@odata.type", "#microsoft.graph.fileAttachment"},
                 {"id", "att/1"},
                 {"name", "notes.txt"},
                 {"contentType", "text/plain"},
                 {"size", 5},
                 {"isInline", false}},
                {{"@odata.type", "#microsoft.graph.referenceAttachment"},
                 {"id", "att-2"},
                 {"sourceUrl", "https://files.example/doc"}}}},
              {"@odata.nextLink", "ignored"}});
  // The slash in the attachment's id is encoded in the path, as in folder ids. The base64 text has
  // spaces around it, which decoding must tolerate to yield the 5 bytes of "hello".
  reply_json("/v1.0/me/messages/m1/attachments/att%2F1",
             {{"contentBytes", " aGVsbG8= "}, {"size", 5}});
  graph_->reply("/v1.0/me/messages/m1/attachments/att%2F1/$value",
                GraphReply{200, "hello", "application/octet-stream", {}});

  const GraphClient client = make_graph_client();
  auto token = ensure_fresh_microsoft_access_token(kAccount);
  ASSERT_TRUE(token) << token.error();
  std::vector<convert::MailMessage> thread;
  // Unlike the listing command's query, this one also selects recipients, body and hasAttachments,
  // and it carries no $orderby.
  std::string url = conversation_list_initial_url("conv-9");
  EXPECT_EQ(url, graph_->base() +
                     "/v1.0/me/messages?$filter=conversationId%20eq%20%27conv-9%27&$top=50"
                     "&$select=id,conversationId,subject,bodyPreview,receivedDateTime,from,"
                     "toRecipients,ccRecipients,body,hasAttachments");
  // Each round reads one page, maps its messages and moves on to the next link. The link passes
  // through graph_page_address first, so one that is refused ends the test instead of being
  // requested.
  for (;;) {
    auto body = graph_request_text_with_headers(client, *token, url, {prefer_html_body()});
    ASSERT_TRUE(body) << body.error();
    auto page = read_thread_message_list(*body);
    ASSERT_TRUE(page) << page.error();
    for (const auto& item : page->value) {
      // A body without content gives empty text, but only a missing body sets the last argument,
      // which marks the body as unavailable. That keeps an empty message apart from one whose body
      // did not come.
      std::string text = item.body && item.body->content ? *item.body->content : "";
      thread.push_back(graph_message_to_thread_message(item, "conv-9", text, !item.body));
    }
    if (!page->next_link)
      break;
    auto next = graph_page_address(*page->next_link, "bad link");
    ASSERT_TRUE(next);
    url = *next;
  }
  // This looks at every request so far, so it must stay ahead of the attachment requests, to which
  // the test passes no such header.
  for (const auto& seen : graph_->seen())
    EXPECT_EQ(seen.header("prefer"), "outlook.body-content-type=\"html\"");
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0].thread_id, "conv-9");
  EXPECT_EQ(thread[0].from, "Ann <ann@example.org>");
  EXPECT_EQ(thread[0].to, "Bo <bo@x.org>, cy@x.org");
  EXPECT_EQ(thread[0].cc, "Di");
  EXPECT_EQ(thread[0].body, "<p>Hello</p>");
  EXPECT_EQ(thread[0].internal_date, 1709280000123);
  EXPECT_TRUE(thread[0].has_attachments);
  // Mapping a message only carries over the flag. The attachment list stays empty until it is
  // fetched separately, as below.
  EXPECT_TRUE(thread[0].attachments.empty());
  EXPECT_EQ(thread[1].thread_id, "conv-9") << "a message without its own conversation";
  EXPECT_FALSE(thread[1].has_attachments);
  EXPECT_TRUE(thread[1].body_unavailable);
  EXPECT_FALSE(thread[1].to.has_value());

  auto list_body = graph_request_text(client, *token, attachment_list_url("m1"));
  ASSERT_TRUE(list_body) << list_body.error();
  EXPECT_EQ(graph_->seen("/v1.0/me/messages/m1/attachments")[0].query,
            "$select=id,name,contentType,size,isInline,sourceUrl");
  auto attachments = read_attachment_list(*list_body);
  ASSERT_TRUE(attachments) << attachments.error();
  ASSERT_EQ(attachments->value.size(), 2u);
  EXPECT_EQ(attachments->value[0].id, "att/1");
  EXPECT_EQ(attachments->value[1].source_url, "https://files.example/doc");

  auto detail_body = graph_request_text(client, *token, attachment_detail_url("m1", "att/1"));
  ASSERT_TRUE(detail_body) << detail_body.error();
  auto detail = read_file_attachment_detail(*detail_body);
  // Both the record and its content are asserted, since content_bytes is optional and is
  // dereferenced on the next line.
  ASSERT_TRUE(detail && detail->content_bytes);
  EXPECT_EQ(decode_attachment_content_bytes(*detail->content_bytes).value(), "hello");
  auto raw = graph_request_bytes(client, *token, attachment_value_url("m1", "att/1"));
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(*raw, "hello");
  // Only the URL is checked here and nothing is sent. The slash in the id is encoded as it is for
  // attachments.
  EXPECT_EQ(message_body_url("m/1"), graph_->base() + "/v1.0/me/messages/m%2F1?$select=id,body");
}

// ---- One message

TEST_F(OutlookTest, AMessageOpensWithItsToRecipientsAndAPlainSnippet) {
  json m = message("id/1");
  m["toRecipients"] = {{{"emailAddress", {{"name", "Bo"}, {"address", "bo@x.org"}}}},
                       {{"emailAddress", {{"address", "cy@x.org"}}}}};
  // The Cc recipient is in the reply, but the expected record below has no field for it, so it
  // must not turn up in "to" either.
  m["ccRecipients"] = {{{"emailAddress", {{"name", "Hidden Cc"}, {"address", "cc@x.org"}}}}};
  // A tag broken over two lines is still removed and leaves a space, so "one" and "two" stay
  // apart. The entity is not decoded, and "<>" and a lone "<" are kept because they are not tags.
  m["body"] = {{"contentType", "text/html"}, {"content", "<p>one<br\n/>two</p> &amp; <> < x"}};
  m["hasAttachments"] = true;
  reply_json("/v1.0/me/messages/id%2F1", m);
  auto r = run("get_microsoft_message", {{"messageId", "id/1"}});
  ASSERT_TRUE(r) << r.error();
  // The snippet comes from the body and not from bodyPreview, which would read "Preview id/1". The
  // attachments stay empty although hasAttachments is true.
  EXPECT_EQ(r->dump(), ojson({{"id", "id/1"},
                              {"thread_id", "conv-1"},
                              {"snippet", "one two &amp; <> < x"},
                              {"subject", "Subject id/1"},
                              {"from", "Ann <ann@example.org>"},
                              {"to", "Bo <bo@x.org>, cy@x.org"},
                              {"date", "2024-03-01T10:00:00.123+02:00"},
                              {"internal_date", 1709280000123},
                              {"label_ids", ojson::array()},
                              {"attachments", ojson::array()}})
                           .dump());
  EXPECT_EQ(graph_->seen("/v1.0/me/messages/id%2F1")[0].query,
            "$select=id,conversationId,subject,bodyPreview,receivedDateTime,from,toRecipients,"
            "ccRecipients,body,hasAttachments");
  EXPECT_EQ(graph_->seen("/v1.0/me/messages/id%2F1")[0].header("prefer"), "");

  // With the optional keys gone, the snippet is empty text while the sender and the date are null;
  // callers have to expect both forms.
  reply_json("/v1.0/me/messages/bare", {{"id", "bare"}});
  auto bare = run("get_microsoft_message", {{"messageId", "bare"}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["snippet"], "");
  EXPECT_TRUE((*bare)["from"].is_null());
  EXPECT_TRUE((*bare)["internal_date"].is_null());

  graph_->reply("/v1.0/me/messages/gone",
                GraphReply{404, R"({"error":"nf"})", "application/json", {}});
  auto gone = run("get_microsoft_message", {{"messageId", "gone"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), R"(Microsoft Graph HTTP 404 Not Found: {"error":"nf"})");

  // The id is the one key a message cannot lack. The id in the request does not stand in for it,
  // so the read fails.
  reply_json("/v1.0/me/messages/broken", {{"subject", "no id"}});
  auto broken = run("get_microsoft_message", {{"messageId", "broken"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Parse message: missing field `id` at line 1 column"))
      << broken.error();
}

TEST(SnippetTest, HtmlIsStrippedAndTextTrimmed) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> content;
    std::string snippet;
  };
  // In HTML each tag counts as a space and runs of white space, the no-break space included,
  // shrink to one. Any other type, or none, is taken as plain text: only its ends are trimmed, so
  // the inner line break and indent survive. The type is compared without regard to case.
  const std::vector<Case> cases = {
      {"html", "<p>word<br/>second</p>", "word second"},
      {"HTML", "<div>\n  <b>a</b>\u00a0 b\n</div>", "a b"},
      {"html", "  <p> </p> <br> ", ""},
      {"text", "  line one\n  line two  ", "line one\n  line two"},
      {std::nullopt, " plain ", "plain"},
      {"html", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(none)"));
    EXPECT_EQ(body_to_snippet(GraphBody{c.type, c.content}), c.snippet);
  }
}

TEST(SenderTextTest, NamesAndAddressesAreTrimmedAndJoined) {
  // The wrapper always holds an address record here, even when both parts are missing; the two
  // cases without one are written out separately below.
  auto who = [](std::optional<std::string> name, std::optional<std::string> address) {
    return GraphFromWrapper{GraphEmailAddress{std::move(name), std::move(address)}};
  };
  EXPECT_EQ(format_from_ref(who(" Ann ", "ann@x.org")), "Ann <ann@x.org>");
  EXPECT_EQ(format_from_ref(who(std::nullopt, "ann@x.org")), "ann@x.org");
  EXPECT_EQ(format_from_ref(who("Ann", "  ")), "Ann");
  EXPECT_EQ(format_from_ref(who(" ", std::nullopt)), std::nullopt);
  EXPECT_EQ(format_from_ref(GraphFromWrapper{}), std::nullopt);
  EXPECT_EQ(format_from_ref(std::nullopt), std::nullopt);
  // Blank entries are skipped before joining. When none is left the result is nullopt and not an
  // empty string, so a missing recipient line has one form only.
  EXPECT_EQ(recipients_to_string(std::vector<GraphFromWrapper>{who("A", "a@x"), who("", ""),
                                                               who(std::nullopt, "c@x")}),
            "A <a@x>, c@x");
  EXPECT_EQ(recipients_to_string(std::vector<GraphFromWrapper>{who("", "")}), std::nullopt);
  EXPECT_EQ(recipients_to_string(std::vector<GraphFromWrapper>{}), std::nullopt);
  // The same instant in UTC and with an offset must give the same number, or messages from
  // different zones would sort wrongly. A text that is no date gives nullopt, not zero.
  EXPECT_EQ(received_millis("2024-03-01T08:00:00.123Z"), 1709280000123);
  EXPECT_EQ(received_millis("2024-03-01T10:00:00.123+02:00"), 1709280000123);
  EXPECT_EQ(received_millis("yesterday"), std::nullopt);
}

} // namespace
} // namespace vellumark::microsoft
