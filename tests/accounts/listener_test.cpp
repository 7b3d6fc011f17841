// The loopback listener, spoken to over a raw TCP connection: every reply byte for byte, the
// events it sends, and the requests it refuses.
#include "accounts/callback_pages.hpp"
#include "accounts_fixture.hpp"

#include <fmt/format.h>

namespace vellumark::accounts {
namespace {

using testing::call;
using testing::local_request;
using testing::raw_exchange;
using namespace std::chrono_literals;

// Starts the loopback listener through its command, sends it hand-written requests and compares
// the bytes that come back, while a recording app collects the events it forwards to the
// interface. The Microsoft callback also depends on a pending flow, which the tests put in place
// first. The parsing helpers are called directly, without a connection. The last test ends the
// accept loop, occupies the port and then starts the listener again, so it relies on the
// listener's shared started flag.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";

class ListenerTest : public testing::AccountsTest {
protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip in the base set-up returns only from that function, so without this check the
    // listener would be started for a skipped test.
    if (IsSkipped())
      return;
    // Asking again while the listener runs succeeds, so each test can do so without knowing
    // whether an earlier one started it.
    auto started = call("ensure_supabase_oauth_listener");
    ASSERT_TRUE(started) << started.error();
    port_ = testing::listener_port();
  }

  std::string send(const std::string& request) { return raw_exchange(port_, {request}); }
  std::vector<testing::SeenEvent> events() const { return testing::recording_app().events(); }
  // Makes a Microsoft sign-in pending from now on. The listener compares the state in a callback
  // with it, so a test that expects forwarding calls this first.
  void pending_microsoft(const std::string& state) {
    start_provider_flow(OAuthProvider::Microsoft, {state, "verifier", microsoft_redirect_uri(),
                                                   std::chrono::steady_clock::now()});
  }

  int port_ = 0;
};

TEST_F(ListenerTest, FixedRepliesAreExactToTheByte) {
  EXPECT_EQ(kNotFound.size(), 151u);
  // Paths and methods match exactly: a trailing slash, a lower-case "get" or HEAD gets the 404. In
  // the last row the charset parameter and the two blanks after the JSON are accepted; 13
  // characters and the blanks make the 15 declared.
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {local_request("GET /supabase/callback/ HTTP/1.1"), std::string(kNotFound)},
      {local_request("get /callback?code=x&state=y HTTP/1.1"), std::string(kNotFound)},
      {local_request("HEAD /callback?code=x&state=y HTTP/1.1"), std::string(kNotFound)},
      {local_request("GET /callback/?code=x&state=y HTTP/1.1"), std::string(kNotFound)},
      {"GARBAGE\r\n\r\n", std::string(kNotFound)},
      {local_request("POST /supabase/callback/complete HTTP/1.1",
                     "Content-Type: application/json\r\nContent-Length: 7\r\n",
                     "not-js"
                     "n"),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nbad json"},
      {local_request("POST /supabase/callback/complete HTTP/1.1",
                     "Content-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n",
                     "{\"a\":\"b c+d\"}  "),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
       "11\r\n\r\n{\"ok\":true}"},
  };
  for (const auto& c : cases) {
    const std::string reply = send(c.request);
    EXPECT_EQ(reply, c.reply) << c.request;
  }
  // Index 5 is the "bad json" row, so a row added before it would move this check.
  EXPECT_EQ(cases[5].reply.size(), 62u);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u) << "only the accepted completion is forwarded";
  EXPECT_EQ(seen[0].name, "supabase_oauth_callback");
  // The body is passed on as parsed JSON, so its blank and its plus sign stay as they were.
  EXPECT_EQ(seen[0].payload, nlohmann::json({{"a", "b c+d"}}));
}

TEST_F(ListenerTest, HostedAccountCallbackWithACodeIsForwardedAndWithoutOneGetsTheBridge) {
  EXPECT_EQ(send(local_request("GET /supabase/callback?code=abc HTTP/1.1")),
            http_html_response(200, "OK", render_oauth_callback_page(false, std::nullopt)));
  ASSERT_EQ(events().size(), 1u);
  // A callback without a state is still forwarded, with an empty string in its place.
  EXPECT_EQ(events()[0].payload.dump(), R"({"code":"abc","kind":"pkce","state":""})");

  // The page depends on the port because it holds the full address of the completion request.
  const std::string bridge = http_html_response(200, "OK", render_supabase_bridge_page(port_));
  EXPECT_EQ(send(local_request("GET /supabase/callback HTTP/1.1")), bridge);
  EXPECT_EQ(send(local_request("GET /supabase/callback?error=x HTTP/1.1")), bridge);
  EXPECT_NE(bridge.find(fmt::format("\"http://127.0.0.1:{}/supabase/callback/complete\"", port_)),
            std::string::npos);
  // Still the one event from the first request: serving the bridge sends none, not even for
  // error=x.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ListenerTest, MicrosoftCallbackIsForwardedOnlyForThePendingSignIn) {
  pending_microsoft("s+1");
  const std::string success =
      http_html_response(200, "OK", render_oauth_callback_page(false, std::nullopt));
  const std::string failure = http_html_response(
      400, "Bad Request",
      render_oauth_callback_page(true, "Missing code or state in the callback URL."));

  // %2B is decoded to a plus sign, while the bare plus in the state stays one and is not read as a
  // blank; otherwise "s+1" would not match.
  EXPECT_EQ(send(local_request("GET /callback?code=a%2Bb&state=s+1 HTTP/1.1")), success);
  // The same state is accepted again, so the listener checks the flow without consuming it. Of two
  // codes the last one counts.
  EXPECT_EQ(send(local_request("GET /callback?code=x&code=y&state=s+1 HTTP/1.1")), success);
  // While a sign-in is pending, an incomplete callback is also reported to the interface as an
  // error, besides the page shown in the browser.
  EXPECT_EQ(send(local_request("GET /callback?code=x HTTP/1.1")), failure);
  EXPECT_EQ(send(local_request("GET /callback HTTP/1.1")), failure);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "oauth_callback_received");
  EXPECT_EQ(seen[0].payload.dump(), R"({"code":"a+b","provider":"microsoft","state":"s+1"})");
  EXPECT_EQ(seen[1].payload["code"], "y");
  EXPECT_EQ(seen[2].name, "oauth_callback_error");
  EXPECT_EQ(seen[2].payload.dump(), R"({"error":"Missing code or state in callback"})");
  EXPECT_EQ(seen[3].name, "oauth_callback_error");

  // Another state, or no sign-in at all: a page says so and the interface hears nothing.
  testing::recording_app().clear();
  const std::string reply = send(local_request("GET /callback?code=x&state=forged HTTP/1.1"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  clear_provider_flows_for_tests();
  // The same request as before gets the same page, but with no sign-in pending there is no event.
  EXPECT_EQ(send(local_request("GET /callback?code=x HTTP/1.1")), failure);
  EXPECT_TRUE(events().empty());
  // The address carries the code, so the request line must not be logged as it came.
  EXPECT_EQ(log_text().find("code=x"), std::string::npos);
}

TEST_F(ListenerTest, ForeignHostOriginAndBodyTypeAreRefused) {
  // With this flow pending, the callbacks below would be accepted if their Host header were right,
  // so the header alone causes the refusal.
  pending_microsoft("st");
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  // Left without its closing blank line, so that a row can add an Origin header before the body.
  const std::string json_post = "POST /supabase/callback/complete HTTP/1.1\r\n" + host +
                                "Content-Length: 2\r\nContent-Type: application/json\r\n";
  // A missing Host header is refused like a foreign one, even when the port is right, and a
  // missing content type like a wrong one.
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /callback?code=c&state=st HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
           "\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nwrong host"},
      {"GET /callback?code=c&state=st HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nwrong host"},
      {json_post + "Origin: https://evil.example\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nforeign origin"},
      {"POST /supabase/callback/complete HTTP/1.1\r\n" + host +
           "Content-Length: 2\r\nContent-Type: text/plain\r\n\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type\r\nContent-Type: text/plain\r\n\r\n"
       "expected application/json"},
      {"POST /supabase/callback/complete HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type\r\nContent-Type: text/plain\r\n\r\n"
       "expected application/json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send(c.request), c.reply) << c.request;
  // The refusals come before forwarding, so the interface hears of none of these requests.
  EXPECT_TRUE(events().empty());

  // The page's own origin is welcome.
  EXPECT_TRUE(send(json_post + fmt::format("Origin: http://127.0.0.1:{}\r\n\r\n{{}}", port_))
                  .starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ListenerTest, BodiesAreReadToTheirDeclaredLengthAndStalledOrHugeRequestsGetNoReply) {
  const std::string head = local_request("POST /supabase/callback/complete HTTP/1.1",
                                         "Content-Type: application/json\r\nContent-Length: 9\r\n");
  // The body comes in two pieces of 5 and 4 bytes, which fill the declared 9. What follows is not
  // part of it; read along, it would break the JSON.
  const std::string reply =
      raw_exchange(port_, {head, "{\"k\":", "\"v\"}", "ignored after the body"}, 50ms);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, nlohmann::json({{"k", "v"}}));

  // Declared but never sent: the read gives up after its time-out.
  const std::string stalled = raw_exchange(
      port_, {local_request("POST /supabase/callback/complete HTTP/1.1", "Content-Length: 5\r\n")});
  // This request also lacks a content type but gets no 415, so the body is read in full before the
  // request is judged.
  EXPECT_EQ(stalled, "");
  EXPECT_NE(log_text().find("[ERROR] [oauth-1420] read request: timed out"), std::string::npos);

  // There is no line end in these 300,000 bytes, so a size limit has to stop the reading. The
  // connection then closes without a reply.
  EXPECT_EQ(raw_exchange(port_, {std::string(300'000, 'a')}), "");
  EXPECT_NE(log_text().find("[ERROR] [oauth-1420] read request: request too large"),
            std::string::npos);
}

TEST(ListenerParsingTest, ContentLengthQueryAndCallbackLine) {
  using detail::parse_content_length;
  // The header name matches in any letter case, and blanks around the number are ignored.
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\r\ncontent-LENGTH:  7 \r\n\r\n"), 7u);
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\r\nContent-Length: +12\r\n\r\n"), 12u);
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"), std::nullopt);
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\r\n\r\n"), std::nullopt);
  // The number does not fit in 64 bits and counts as no length at all, instead of wrapping to a
  // smaller one.
  EXPECT_EQ(parse_content_length("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n"),
            std::nullopt);

  // Empty pieces and a name without '=' are dropped, and the last "a" wins. %ZZ is not hex and %FF
  // is not valid UTF-8, so both stay as written; lower-case %c3%a9 is decoded.
  const auto q = detail::parse_query_params("a=1&&b&c=%ZZ&d=%FF&e=x+y&a=2&f=%c3%a9");
  EXPECT_EQ(q, (std::map<std::string, std::string>{
                   {"a", "2"}, {"c", "%ZZ"}, {"d", "%FF"}, {"e", "x+y"}, {"f", "é"}}));
  EXPECT_EQ(detail::extract_http_body("H\r\n\r\n  {} \n"), "{}");
  // Without the blank line that ends the headers there is no body.
  EXPECT_EQ(detail::extract_http_body("no body"), "");

  EXPECT_TRUE(detail::is_microsoft_oauth_callback_get("GET /callback?x HTTP/1.1\r\n"));
  EXPECT_TRUE(detail::is_microsoft_oauth_callback_get("GET /callback HTTP/1.1\r\n"));
  EXPECT_TRUE(detail::is_microsoft_oauth_callback_get("GET /callback\r\n"));
  EXPECT_FALSE(detail::is_microsoft_oauth_callback_get("GET /callbacks HTTP/1.1\r\n"));
  // The path must be followed by '?', a blank or a carriage return. The text ending right after it
  // is no match, just as the longer "/callbacks" is not.
  EXPECT_FALSE(detail::is_microsoft_oauth_callback_get("GET /callback"));
}

TEST_F(ListenerTest, StartsOnceAndBindsAgainAfterItsLoopEnded) {
  EXPECT_TRUE(call("ensure_supabase_oauth_listener"));
  EXPECT_TRUE(detail::listener_started());

  detail::break_listener_for_tests();
  // The loop ends on its own thread, so the flag is polled, for at most 100 times 20 ms, or two
  // seconds.
  for (int i = 0; i < 100 && detail::listener_started(); ++i)
    std::this_thread::sleep_for(20ms);
  // While the flag is set, the start command takes the listener to be running and would not bind
  // again.
  ASSERT_FALSE(detail::listener_started()) << "a dead accept loop clears its flag";
  EXPECT_NE(log_text().find("[ERROR] [microsoft-oauth] error accepting connection: "),
            std::string::npos);

  // Someone else holds the port meanwhile: a clear error, and nothing started.
  {
    const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets the bind succeed even if closed connections of the earlier listener still linger on the
    // port.
    const int one = 1;
    ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening matters: on Linux two sockets with address reuse may share a port as long as
    // neither listens.
    ASSERT_EQ(::listen(squatter, 1), 0);
    auto taken = call("ensure_supabase_oauth_listener");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with(fmt::format(
        "Microsoft OAuth requires TCP port {} on 127.0.0.1 for the callback server, but it is "
        "already in use.",
        port_)))
        << taken.error();
    // A failed bind must leave the flag clear, or the attempt below would report success with
    // nothing listening.
    EXPECT_FALSE(detail::listener_started());
    ::close(squatter);
  }
  ASSERT_TRUE(call("ensure_supabase_oauth_listener"));
  // A real request shows that the new listener serves, which the flag alone would not prove.
  EXPECT_EQ(send(local_request("GET /nowhere HTTP/1.1")), kNotFound);
}

} // namespace
} // namespace vellumark::accounts
