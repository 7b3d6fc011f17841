// Pending sign-ins, PKCE pairs, the percent-encoding of sent values, and the result pages.
#include "accounts/callback_pages.hpp"
#include "accounts/oauth_flows.hpp"
#include "accounts/oauth_pkce.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace vellumark::accounts {
namespace {

using namespace std::chrono_literals;

// Exercises the parts of a sign-in that need no remote service: the pending flow of each provider,
// the PKCE pair, percent-encoding and the HTML result page with its response head. The flow tests
// share one process-wide record of pending flows, so their fixture empties it before and after
// each test and collects log lines in its own vector. flow() sets the start back by the given age
// on the steady clock, which tests expiry without waiting: 599 seconds is inside the limit, 601 is
// past it. The other tests compare results with fixed text or with a digest computed by OpenSSL.
OAuthFlowState flow(const std::string& state, std::chrono::steady_clock::duration age = 0s) {
  return {state, "verifier-" + state, "https://app.example/cb",
          std::chrono::steady_clock::now() - age};
}

class FlowTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A flow left by an earlier test would make the first start log a replacement warning and
    // upset the log checks.
    clear_provider_flows_for_tests();
    utils::set_log_sink_for_tests([this](std::string_view l) { logs.emplace_back(l); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to be taken out before the fixture is
    // destroyed.
    utils::set_log_sink_for_tests(nullptr);
    clear_provider_flows_for_tests();
  }
  std::vector<std::string> logs;
};

TEST_F(FlowTest, AFlowIsUsedOnceWithItsOwnStateAndWithinTenMinutes) {
  start_provider_flow(OAuthProvider::Google, flow("s1", 599s));
  // The wrong state is tried first, because a successful consume removes the flow and would hide
  // whether a mismatch had done so.
  EXPECT_EQ(consume_provider_flow(OAuthProvider::Google, "other").error(), kInvalidOAuthState);
  auto taken = consume_provider_flow(OAuthProvider::Google, "s1");
  ASSERT_TRUE(taken) << "a wrong state leaves the flow pending";
  EXPECT_EQ(taken->code_verifier, "verifier-s1");
  // A used, an expired, a mismatched and an absent flow give the same error, so the caller cannot
  // tell them apart.
  EXPECT_EQ(consume_provider_flow(OAuthProvider::Google, "s1").error(), kInvalidOAuthState);

  start_provider_flow(OAuthProvider::Google, flow("old", 601s));
  EXPECT_FALSE(provider_flow_pending(OAuthProvider::Google, "old"));
  EXPECT_EQ(consume_provider_flow(OAuthProvider::Google, "old").error(), kInvalidOAuthState);
  EXPECT_FALSE(any_provider_flow_pending(OAuthProvider::Google)) << "an expired flow is gone";
  EXPECT_EQ(consume_provider_flow(OAuthProvider::Microsoft, "never").error(), kInvalidOAuthState);
}

TEST_F(FlowTest, ProvidersAreApartAndANewStartReplacesTheOldWithoutLoggingItsState) {
  start_provider_flow(OAuthProvider::Microsoft, flow("ms"));
  start_provider_flow(OAuthProvider::Google, flow("first-google-state", 5s));
  // Each provider has a slot of its own: starting Google while Microsoft is pending replaces
  // nothing and logs nothing.
  EXPECT_TRUE(logs.empty());
  start_provider_flow(OAuthProvider::Google, flow("second"));
  ASSERT_EQ(logs.size(), 1u);
  // Comparing the whole line also proves that neither the old nor the new state is in it.
  EXPECT_EQ(logs[0], "[WARN] [oauth] replacing active flow for provider Google (previous age=5s)");
  EXPECT_EQ(consume_provider_flow(OAuthProvider::Google, "first-google-state").error(),
            kInvalidOAuthState);
  EXPECT_TRUE(consume_provider_flow(OAuthProvider::Google, "second"));
  EXPECT_TRUE(provider_flow_pending(OAuthProvider::Microsoft, "ms"));
  EXPECT_TRUE(consume_provider_flow(OAuthProvider::Microsoft, "ms"));
}

TEST(PkceTest, VerifierAndChallengeAreUrlSafeBase64OfTheRightBytes) {
  const PkcePair a = generate_pkce();
  const PkcePair b = generate_pkce();
  EXPECT_NE(a.code_verifier, b.code_verifier);
  for (const auto& text : {a.code_verifier, a.code_challenge}) {
    // 32 bytes are 256 bits; at six bits a character that takes 43 characters once the padding is
    // dropped.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789-_"),
              std::string::npos)
        << text;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The challenge is the digest of the verifier's characters as sent, not of the bytes they
  // encode.
  SHA256(reinterpret_cast<const unsigned char*>(a.code_verifier.data()), a.code_verifier.size(),
         digest);
  EXPECT_EQ(a.code_challenge,
            base64url_no_pad(std::string(reinterpret_cast<char*>(digest), sizeof digest)));
  // RFC 7636, appendix B.
  const std::string example = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The check above uses base64url_no_pad on both sides, so an encoding mistake could cancel out
  // there. This fixed pair catches it.
  SHA256(reinterpret_cast<const unsigned char*>(example.data()), example.size(), digest);
  EXPECT_EQ(base64url_no_pad(std::string(reinterpret_cast<char*>(digest), sizeof digest)),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PercentEncodeTest, KeepsOnlyUnreservedCharacters) {
  // Encoding works on UTF-8 bytes with capital hex digits, so "é" becomes %C3%A9. A space becomes
  // %20 and not a plus sign.
  struct Case {
    std::string in, out;
  } cases[] = {{"AZaz09-._~", "AZaz09-._~"},
               {"a b", "a%20b"},
               {"http://127.0.0.1:1420/callback", "http%3A%2F%2F127.0.0.1%3A1420%2Fcallback"},
               {"r+/=", "r%2B%2F%3D"},
               {"é", "%C3%A9"},
               {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(CallbackPageTest, FailureDetailIsEscapedAndOnlyFailurePagesCarryIt) {
  const std::string failure = render_oauth_callback_page(true, R"(<b> & "q" 'a')");
  EXPECT_NE(failure.find(
                R"(<p class="callback-detail" role="note">&lt;b&gt; &amp; &quot;q&quot; 'a'</p>)"),
            std::string::npos);
  EXPECT_NE(failure.find("<title>Authorization failed</title>"), std::string::npos);
  EXPECT_NE(failure.find("<h1 id=\"oauth-title\">Connection failed</h1>"), std::string::npos);
  // The longer search text matches the paragraph itself, not a mere mention of its class name
  // elsewhere in the page.
  EXPECT_EQ(render_oauth_callback_page(true, std::nullopt).find("callback-detail\" role"),
            std::string::npos);
  // A detail handed in with a success is dropped, so callers need not clear it first.
  const std::string success = render_oauth_callback_page(false, "ignored <detail>");
  EXPECT_EQ(success.find("ignored"), std::string::npos);
  EXPECT_NE(success.find("<title>Authorization successful</title>"), std::string::npos);
  EXPECT_NE(success.find(R"(<a href="vellumark://auth" class="cta">Return to Vellumark</a>)"),
            std::string::npos);
  EXPECT_TRUE(success.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  // The wordmark's opening tag gets its class once.
  const auto first = success.find("<svg class=\"logo\" ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(success.find("<svg class=\"logo\" ", first + 1), std::string::npos);
}

TEST(CallbackPageTest, ResponseHeadCountsBodyBytes) {
  // "é" is one character but two bytes in UTF-8, hence the length 2; counting characters would cut
  // the page short in the browser.
  EXPECT_EQ(http_html_response(200, "OK", "é"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\né");
  // An apostrophe passes unchanged, so the result suits element text and double-quoted attributes.
  EXPECT_EQ(html_escape("a'b"), "a'b");
}

} // namespace
} // namespace vellumark::accounts
