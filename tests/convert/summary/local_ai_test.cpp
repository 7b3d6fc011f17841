/*
 * Tests the Ollama client against a local HTTP server whose path prefixes each stand for one
 * behaviour: a good answer, an error status, a malformed body or a stall. A test picks a behaviour
 * by putting the prefix in the base address, either on a client directly or through the scoped
 * override that code without a client argument reads. Handlers count requests and keep the last
 * generate body, so tests can check what was sent as well as what came back.
 */
#include "convert/summary/local_ai.hpp"

#include "support/http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vellumark::convert {
namespace {

using testing::TestHttpServer;

// An Ollama stand-in: every behaviour lives under its own path prefix, which the tests put in
// the client's base address.
class OllamaStandIn : public ::testing::Test {
protected:
  void SetUp() override {
    auto& srv = s.server();
    // The lambdas run only during SetUp, but the handlers they register run later, so those copy
    // the status and body instead of referring to them.
    const auto tags = [&](const std::string& prefix, int status) {
      srv.Get(prefix + "/api/tags",
              [this, status](const httplib::Request&, httplib::Response& res) {
                ++s.hits;
                res.status = status;
                res.set_content(R"({"models":[]})", "application/json");
              });
    };
    const auto generate = [&](const std::string& prefix, int status, std::string body) {
      srv.Post(prefix + "/api/generate",
               [this, status, body](const httplib::Request& req, httplib::Response& res) {
                 ++s.hits;
                 {
                   std::lock_guard lock(mutex);
                   last_body = req.body;
                   last_type = req.get_header_value("Content-Type");
                 }
                 res.status = status;
                 res.set_content(body, "application/json");
               });
    };
    // These prefixes pass the availability check, so the outcome of a summary depends on their
    // generate route alone.
    for (const char* prefix : {"/ok", "/empty", "/number", "/absent", "/array", "/error500",
                               "/badjson", "/stall-generate"}) {
      tags(prefix, 200);
    }
    tags("/missing", 404);
    tags("/broken", 500);
    srv.Get("/stall/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      s.stall();
      res.set_content("{}", "application/json");
    });
    generate("/ok", 200, R"({"model":"llama3.2","response":"  A short sentence.  ","done":true})");
    generate("/empty", 200, R"({"response":"   "})");
    generate("/number", 200, R"({"response":5})");
    generate("/absent", 200, R"({"done":true})");
    generate("/array", 200, R"(["response"])");
    generate("/error500", 500, R"({"error":"boom"})");
    generate("/badjson", 200, "not json");
    generate("/missing", 200, R"({"response":"never asked"})");
    srv.Post("/stall-generate/api/generate",
             [this](const httplib::Request&, httplib::Response& res) {
               s.stall();
               res.set_content(R"({"response":"late"})", "application/json");
             });
    s.start();
  }

  // One second replaces the default of 60, so a case that stalls ends quickly.
  OllamaClient client(const std::string& prefix) const {
    OllamaClient c;
    c.base_url = s.url(prefix);
    c.timeout_secs = 1;
    return c;
  }

  TestHttpServer s;
  // Guards the two strings below, which handlers write while serving and a test reads afterwards.
  std::mutex mutex;
  std::string last_body;
  std::string last_type;
};

TEST_F(OllamaStandIn, Availability) {
  struct Case {
    std::string base;
    bool available;
  };
  // Only a 200 from the tags route counts as available; trailing slashes on the base must still
  // lead to that route.
  const Case cases[] = {
      {s.url("/ok"), true},
      {s.url("/ok///"), true},
      {s.url("/missing"), false},
      {s.url("/broken"), false},
      {s.url("/stall"), false},
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()), false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    OllamaClient ollama;
    ollama.base_url = c.base;
    ollama.timeout_secs = 1;
    EXPECT_EQ(ollama.is_available(), c.available) << c.base;
  }
}

TEST_F(OllamaStandIn, SummariesAndMarkers) {
  // Shared by four bodies: a response of blanks only, one that is a number, an object without the
  // field, and an array.
  const std::string missing = "[summary_unavailable: missing response field]";
  struct Case {
    std::string base;
    std::string result;
  };
  const Case cases[] = {
      {s.url("/ok"), "A short sentence."},
      {s.url("/ok/"), "A short sentence."},
      {s.url("/empty"), missing},
      {s.url("/number"), missing},
      {s.url("/absent"), missing},
      {s.url("/array"), missing},
      {s.url("/error500"), "[summary_unavailable: http 500 Internal Server Error]"},
      {s.url("/stall-generate"), "[summary_unavailable: ollama not running]"},
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()),
       "[summary_unavailable: ollama not running]"},
  };
  for (const auto& c : cases) {
    OllamaClient ollama;
    ollama.base_url = c.base;
    ollama.timeout_secs = 1;
    EXPECT_EQ(ollama.summarize("doc"), c.result) << c.base;
  }
  // The parser's own message sits in the middle of the marker, so only its two ends are compared.
  const auto bad = client("/badjson").summarize("doc");
  EXPECT_TRUE(bad.starts_with("[summary_unavailable: error decoding response body: ")) << bad;
  EXPECT_TRUE(bad.ends_with("]"));
}

TEST_F(OllamaStandIn, SendsTheFirst3000Characters) {
  struct Case {
    std::string text;
    std::string excerpt;
  };
  // Two bytes in UTF-8, so 3000 of them take 6000 bytes; a limit counted in bytes would keep only
  // 1500 and fail the second case.
  const std::string e = "\u00e9";
  std::string many_e, excerpt_e;
  for (int i = 0; i < 5000; ++i)
    many_e += e;
  for (int i = 0; i < 3000; ++i)
    excerpt_e += e;
  const Case cases[] = {
      {std::string(5000, 'a'), std::string(3000, 'a')},
      {many_e, excerpt_e},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(client("/ok").summarize(c.text), "A short sentence.");
    std::lock_guard lock(mutex);
    // The ordered type keeps the keys as they were sent, which lets the check on the first key
    // below mean something.
    const auto sent = nlohmann::ordered_json::parse(last_body);
    const nlohmann::ordered_json expected = {
        {"model", "llama3.2"},
        {"prompt", std::string(kSummarySystemPrompt) + "\n\n" + c.excerpt},
        {"stream", false}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(sent.begin().key(), "model");
    EXPECT_EQ(last_type, "application/json");
  }
}

TEST_F(OllamaStandIn, MaybeGenerateSummary) {
  {
    ScopedOllamaBaseUrl base(s.url("/ok"));
    EXPECT_EQ(maybe_generate_summary("doc", true, true), "A short sentence.");
    // The call above has already counted its requests, so the counter starts again before the
    // switched-off calls.
    s.hits = 0;
    EXPECT_EQ(maybe_generate_summary("doc", false, true), std::nullopt);
    EXPECT_EQ(maybe_generate_summary("doc", true, false), std::nullopt);
    EXPECT_EQ(s.hits, 0); // no request at all with a switch off
  }
  // Here summarize returns a marker text; the caller must get no summary instead of that marker.
  for (const char* prefix : {"/error500", "/empty", "/badjson"}) {
    ScopedOllamaBaseUrl base(s.url(prefix));
    EXPECT_EQ(maybe_generate_summary("doc", true, true), std::nullopt) << prefix;
  }
  // The tags route answers 404 while the generate route would return a usable text, so skipping
  // the check would show both in the value and in the count.
  ScopedOllamaBaseUrl base(s.url("/missing"));
  s.hits = 0;
  EXPECT_EQ(maybe_generate_summary("doc", true, true), std::nullopt);
  EXPECT_EQ(s.hits, 1); // only the availability check; no summary is asked for
}

TEST(OllamaClientDefaults, ValuesAndOverride) {
  const OllamaClient c;
  EXPECT_EQ(c.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(c.model, "llama3.2");
  EXPECT_EQ(c.timeout_secs, 60u);
  EXPECT_EQ(c.endpoint("/api/tags"), "http://127.0.0.1:11434/api/tags");
  {
    // Overrides nest: when the inner one ends, the outer address is back, not the default. Its
    // trailing slash must not double the one that starts the endpoint path.
    ScopedOllamaBaseUrl outer("http://127.0.0.1:1/");
    {
      ScopedOllamaBaseUrl inner("http://127.0.0.1:2");
      EXPECT_EQ(OllamaClient::default_client().base_url, "http://127.0.0.1:2");
    }
    EXPECT_EQ(OllamaClient::default_client().endpoint("/api/tags"), "http://127.0.0.1:1/api/tags");
  }
  EXPECT_EQ(OllamaClient::default_client().base_url, "http://127.0.0.1:11434");
}

} // namespace
} // namespace vellumark::convert
