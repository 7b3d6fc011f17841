// The Graph client: status errors and their log line, the bearer token and where it may go,
// page links that lead elsewhere, downloads behind a redirect, and token freshness.
#include "microsoft/graph_client.hpp"
#include "microsoft_fixture.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

namespace vellumark::microsoft {
namespace {

using nlohmann::json;
using testing::FakeGraph;
using testing::GraphReply;
using testing::kAccount;
using testing::kToken;

// Two fakes are at work in these tests: graph_ answers for Graph itself, and fake_ answers the
// token requests.
class GraphClientTest : public testing::MicrosoftTest {};

TEST_F(GraphClientTest, StatusRepliesGiveTheBodyOrTheStatusErrorWithItsLogLine) {
  struct Case {
    int status;
    std::string body;
    std::string reply; // the command's reply text or error
    bool ok;
  };
  // The cases sit on the edges of success: 204 with an empty body and 299 still succeed, and 300
  // is the first error. 599 has no standard reason phrase, so a placeholder stands in its place.
  const std::vector<Case> cases = {
      {200, R"({"id":"me"})", R"({"id":"me"})", true},
      {204, "", "", true},
      {299, "edge", "edge", true},
      {300, "many", "Microsoft Graph HTTP 300 Multiple Choices: many", false},
      {401, R"({"error":{"code":"InvalidAuthenticationToken"}})",
       R"(Microsoft Graph HTTP 401 Unauthorized: {"error":{"code":"InvalidAuthenticationToken"}})",
       false},
      {403, "no", "Microsoft Graph HTTP 403 Forbidden: no", false},
      {404, R"({"error":{"code":"ItemNotFound"}})",
       R"(Microsoft Graph HTTP 404 Not Found: {"error":{"code":"ItemNotFound"}})", false},
      {429, "slow down", "Microsoft Graph HTTP 429 Too Many Requests: slow down", false},
      {500, "boom", "Microsoft Graph HTTP 500 Internal Server Error: boom", false},
      {599, "odd", "Microsoft Graph HTTP 599 <unknown status code>: odd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    graph_->reply("/v1.0/me", GraphReply{c.status, c.body, "application/json", {}});
    auto r = run("microsoft_graph_me");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error());
    if (c.ok) {
      // The body is handed over as one JSON string, not parsed.
      EXPECT_EQ(*r, json(c.reply));
      continue;
    }
    EXPECT_EQ(r.error(), c.reply);
    // "Microsoft Graph HTTP " is 21 characters long, so this takes what lies between it and the
    // first colon. For the 404 case the colon is at 34, and the 13 characters "404 Not Found"
    // remain. Colons inside the body come later and do not matter.
    const std::string status = c.reply.substr(21, c.reply.find(':') - 21);
    // The log line names the address that was asked, which the error given to the caller leaves
    // out.
    EXPECT_NE(log_text().find(fmt::format("[ERROR] Microsoft Graph HTTP {} URL={}/v1.0/me body={}",
                                          status, graph_->base(), c.body)),
              std::string::npos)
        << log_text();
  }
  // Failed requests count here too: the token is sent whatever the status of the reply turns out
  // to be.
  for (const auto& seen : graph_->seen())
    EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + kToken);
}

TEST(TruncateBodyTest, CutsAtMost4000BytesOnACharacterBoundary) {
  const std::string mark = "\u2026 (truncated)";
  // Exactly 4000 bytes pass unchanged; one more and the text is cut and marked. The mark comes on
  // top of the 4000 bytes.
  EXPECT_EQ(truncate_body(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(truncate_body(std::string(4001, 'a')), std::string(4000, 'a') + mark);
  // Bytes 4000 and 4001 are the first two of a three-byte character.
  const std::string straddling = std::string(3999, 'a') + "\u20AC" + "tail";
  // The euro sign would fill bytes 4000 to 4002. Cutting inside it would leave invalid UTF-8, so
  // the whole character goes and 3999 bytes stay.
  EXPECT_EQ(truncate_body(straddling), std::string(3999, 'a') + mark);
  EXPECT_EQ(truncate_body(""), "");
}

TEST_F(GraphClientTest, ErrorBodiesInRepliesAreShortenedButLoggedWhole) {
  const std::string big(5000, 'x');
  graph_->reply("/v1.0/me", GraphReply{500, big, "text/plain", {}});
  auto r = run("microsoft_graph_me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Microsoft Graph HTTP 500 Internal Server Error: " + std::string(4000, 'x') +
                           "\u2026 (truncated)");
  // All 5000 characters must follow "body=" in the log, so a shortened body there would not match.
  EXPECT_NE(log_text().find("body=" + big), std::string::npos);
}

TEST_F(GraphClientTest, AddressesOutsideTheGraphRootAreRefusedBeforeAnyRequest) {
  // A second live server, so that a request sent to the wrong place would be counted instead of
  // merely failing to connect.
  FakeGraph elsewhere;
  const std::string root = graph_->base();
  const std::string other_port = elsewhere.base();
  const std::vector<std::string> refused = {
      other_port + "/v1.0/me/messages",                                   // same host, other port
      "http://localhost:" + std::to_string(graph_->port()) + "/v1.0/me",  // other host name
      "https://127.0.0.1:" + std::to_string(graph_->port()) + "/v1.0/me", // other scheme
      root + "/v2.0/me",                                                  // not under /v1.0/
      root + "/v1.0/../beta/me",                                          // leads out of /v1.0/
      root + "/v1.0",                                                     // the version alone
      "http://user@127.0.0.1:" + std::to_string(graph_->port()) + "/v1.0/me", // user information
      "http://127.0.0.1:" + std::to_string(graph_->port()) + "@" + other_port.substr(7) +
          "/v1.0/me", // the Graph root dressed as user information
  };
  const GraphClient client = make_graph_client();
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(is_graph_address(url));
    auto text = graph_request_text(client, kToken, url);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(),
              "Microsoft Graph request failed: the address is not under the Microsoft Graph root");
    auto bytes = graph_request_bytes(client, kToken, url);
    ASSERT_FALSE(bytes);
  }
  // Both counts at zero show that the refusal comes before any connection, so the token never left
  // the client.
  EXPECT_EQ(graph_->total(), 0u);
  EXPECT_EQ(elsewhere.total(), 0u);
  EXPECT_TRUE(is_graph_address(root + "/v1.0/me/messages?$top=1"));
  // The scheme is compared without regard to case, as URLs require.
  EXPECT_TRUE(is_graph_address("HTTP://127.0.0.1:" + std::to_string(graph_->port()) + "/v1.0/x"));
}

TEST_F(GraphClientTest, ADownloadRedirectedToAnotherHostArrivesWithoutTheBearerToken) {
  // OneDrive answers a content request with a redirect to a pre-authorised download address.
  FakeGraph storage;
  // The length 6 is given because the data holds a zero byte, at which a plain C string would end.
  storage.reply(
      "/download/blob",
      GraphReply{200, std::string("PK\x03\x04\x00\xff", 6), "application/octet-stream", {}});
  // The last field of the reply is the address to redirect to; replies that do not redirect leave
  // it empty.
  graph_->reply("/v1.0/me/drive/items/item-1/content",
                GraphReply{302, "", "text/plain", storage.base() + "/download/blob"});
  auto bytes = graph_request_bytes(make_graph_client(), kToken,
                                   graph_url("/v1.0/me/drive/items/item-1/content"));
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(*bytes, std::string("PK\x03\x04\x00\xff", 6));
  ASSERT_EQ(graph_->seen().size(), 1u);
  EXPECT_EQ(graph_->seen()[0].header("authorization"), std::string("Bearer ") + kToken);
  ASSERT_EQ(storage.seen().size(), 1u);
  // An absent header reads as an empty string. The two fakes differ only in their port, so
  // comparing host names alone would have let the token through.
  EXPECT_EQ(storage.seen()[0].header("authorization"), "");
}

TEST_F(GraphClientTest, BytesRequestsWordA403AsPermissionDenied) {
  graph_->reply("/v1.0/me/drive/items/x/content", GraphReply{403, "denied", "text/plain", {}});
  // The body mentions 403 while the status is 404, so the kind of failure must come from the
  // status and not from the text.
  graph_->reply("/v1.0/me/drive/items/y/content", GraphReply{404, "gone 403", "text/plain", {}});
  const GraphClient client = make_graph_client();
  auto denied = graph_request_bytes(client, kToken, graph_url("/v1.0/me/drive/items/x/content"));
  ASSERT_FALSE(denied);
  // Requests for bytes word a 403 in their own way, while the log line keeps the full status.
  EXPECT_EQ(denied.error().text, "Permission denied (403). denied");
  EXPECT_EQ(denied.error().kind, utils::FailureKind::Forbidden);
  EXPECT_NE(log_text().find("[ERROR] Microsoft Graph HTTP 403 Forbidden URL="), std::string::npos);
  auto gone = graph_request_bytes(client, kToken, graph_url("/v1.0/me/drive/items/y/content"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "Microsoft Graph HTTP 404 Not Found: gone 403");
  EXPECT_EQ(gone.error().kind, utils::FailureKind::Other);
}

TEST_F(GraphClientTest, ABodyCutOffIsAReadFailureExceptForARefusalOfBytes) {
  // Each reply announces 100 bytes and the connection ends after 10.
  testing::TestHttpServer cut;
  cut.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path.ends_with("/refused") ? 500 : 200;
    // The announced length is 100, but the provider writes 10 bytes and returns false, which makes
    // httplib end the connection early.
    res.set_content_provider(100, "text/plain",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("0123456789", 10);
                               return false;
                             });
  });
  cut.start();
  // Only the Graph address changes in this copy; the other services stay at the fake. It has to be
  // set before graph_url is called, so that the paths below lead to the cut-off server.
  auto e = accounts::remote_endpoints();
  e.microsoft_graph = cut.base();
  accounts::set_remote_endpoints(e);
  const GraphClient client = make_graph_client();
  // A request for text fails on the broken body even when the status is 500, so the status is not
  // reported.
  for (const char* path : {"/v1.0/ok", "/v1.0/refused"}) {
    SCOPED_TRACE(path);
    auto text = graph_request_text(client, kToken, graph_url(path));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("Microsoft Graph read body: ")) << text.error();
  }
  auto ok = graph_request_bytes(client, kToken, graph_url("/v1.0/ok"));
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().text.starts_with("Microsoft Graph read body: ")) << ok.error().text;
  // For bytes the status of a refusal counts for more than its body: the 500 is reported, the
  // partial text is dropped, and both the error and the log say "(no body)".
  auto refused = graph_request_bytes(client, kToken, graph_url("/v1.0/refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Microsoft Graph HTTP 500 Internal Server Error: (no body)");
  EXPECT_NE(log_text().find("/v1.0/refused body=(no body)"), std::string::npos);
}

TEST_F(GraphClientTest, AGraphThatCannotBeReachedIsARequestFailure) {
  auto e = accounts::remote_endpoints();
  // Nothing listens on this port, so the connection itself fails and no status ever exists.
  e.microsoft_graph = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  accounts::set_remote_endpoints(e);
  auto r = run("microsoft_graph_drive_root_children");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Microsoft Graph request failed: ")) << r.error();
}

TEST_F(GraphClientTest, AnExpiredTokenIsRefreshedOnceAndAFreshOneIsUsedAsStored) {
  namespace secure_storage = store::secure_storage;
  const auto now = utils::parse_rfc3339("2030-06-01T12:00:00+00:00").value();
  // With the clock held still, expiry can be tested to the second.
  utils::ScopedFixedClock clock(now);
  fake_->reply(testing::FakeRemote::kMicrosoftToken,
               {200, R"({"access_token":"renewed","expires_in":3600})"});
  graph_->reply("/v1.0/me", GraphReply{200, "{}", "application/json", {}});
  struct Case {
    std::string expiry;
    bool refreshes;
  };
  // A token is fresh only if its expiry lies after now. 13:00 at +02:00 is 11:00 UTC, an hour
  // past, although as text it sorts after 12:00; the times must be parsed and not compared as
  // strings. An expiry that cannot be read counts as expired.
  const std::vector<Case> cases = {
      {"2030-06-01T12:00:00+00:00", true}, // expiring this very instant
      {"2030-06-01T13:00:00+02:00", true}, // an hour ago, written with an offset
      {"not a time", true},
      {"2030-06-01T12:00:01+00:00", false}, // one second left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    // Stored anew for each case, since a refresh in an earlier case would otherwise leave its
    // renewed token behind.
    ASSERT_TRUE(secure_storage::store_microsoft_tokens(kAccount, "m@example.org", "stored",
                                                       "refresh-1", c.expiry, {}));
    // The counters run on through the loop, so each case looks at the difference from here.
    const std::size_t refreshes = fake_->count(testing::FakeRemote::kMicrosoftToken);
    const std::size_t before = graph_->total();
    ASSERT_TRUE(run("microsoft_graph_me"));
    EXPECT_EQ(fake_->count(testing::FakeRemote::kMicrosoftToken) - refreshes,
              c.refreshes ? 1u : 0u);
    ASSERT_EQ(graph_->total(), before + 1);
    EXPECT_EQ(graph_->seen().back().header("authorization"),
              c.refreshes ? "Bearer renewed" : "Bearer stored");
  }
}

TEST_F(GraphClientTest, TokenFailuresAreTheCommandsReply) {
  auto missing = run("microsoft_graph_messages", {{"accountId", "nobody"}});
  ASSERT_FALSE(missing);
  // The expected text is taken from the store itself, so the test checks that the command passes
  // it on unchanged, whatever its wording.
  EXPECT_EQ(missing.error(), store::secure_storage::retrieve_microsoft_tokens("nobody").error());
  // A refresh refused for good removes the account and is the reply.
  ASSERT_TRUE(store::secure_storage::store_microsoft_tokens(
      kAccount, "m@example.org", "old", "refresh-1", "2000-01-01T00:00:00Z", {}));
  fake_->reply(testing::FakeRemote::kMicrosoftToken, {400, R"({"error":"invalid_grant"})"});
  auto refused = run("microsoft_graph_messages");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(Microsoft refresh failed: {"error":"invalid_grant"})");
  // Neither failure got as far as Graph: without a usable token no request is made.
  EXPECT_EQ(graph_->total(), 0u);
}

TEST(AttachmentBytesTest, DecodesTrimmedBase64AndWordsAFault) {
  // The spaces in front and the newline behind are trimmed before decoding.
  EXPECT_EQ(decode_attachment_content_bytes("  aGVsbG8=\n").value(), "hello");
  // "*" is not in the base64 alphabet, and it must give an error instead of being skipped.
  auto bad = decode_attachment_content_bytes("aGV*bG8=");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Decode attachment contentBytes: ")) << bad.error();
}

} // namespace
} // namespace vellumark::microsoft
