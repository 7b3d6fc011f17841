/*
 * Checks what a fetch hands back for one page at a time: decoded body, title or one-line error
 * text. A local HTTP server gives each edge case its own path, and the tests pair those paths with
 * expected results in small tables. The routes are registered before the server starts, and gtest
 * builds a new fixture for each test, so no server or fetcher is shared between tests. Waiting on
 * the returned task is what makes a fetch synchronous here.
 */
#include "convert/web/fetch.hpp"

#include "support/http_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vellumark::convert {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;

// The server is declared before the fetcher, so it is destroyed after it and outlives the
// fetcher's own teardown.
class Fetcher : public ::testing::Test {
protected:
  void SetUp() override {
    auto& srv = s.server();
    // The handler runs long after this lambda has returned, so it holds its own copy of the body.
    // The type is a pointer to a string literal, which lives as long as the program.
    const auto page = [&srv](const char* path, std::string body, const char* type) {
      srv.Get(path, [body, type](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, type);
      });
    };
    page("/upper", "<html><HEAD><TITLE>  Quarterly Report  </TITLE></HEAD><body>x</body></html>",
         "text/html");
    page("/empty-title", "<title></title>", "text/html");
    page("/space-title", "<title>   </title>", "text/html");
    page("/reversed", "</title><title>x", "text/html");
    page("/attr-title", "<title id=\"t\">x</title>", "text/html");
    page("/markup-title", "<Title>A &amp; <b>B</b></TITLE>", "text/html");
    // Byte 0x80 is a control character in true Latin-1 but the euro sign in windows-1252, so this
    // body shows which of the two tables was used.
    page("/latin1", "<title>caf\xe9 \x80</title>", "text/html; charset=ISO-8859-1");
    // The parameter name has a capital and its value is quoted, so reading the header must cope
    // with both.
    page("/sjis", "\x93\xfa\x96\x7b", "text/html; Charset=\"Shift_JIS\"");
    page("/no-charset", "caf\xe9", "text/html");
    page("/unknown-charset", "caf\xc3\xa9", "text/html; charset=x-no-such-thing");
    // The length is given because the text holds zero bytes: built from the bare literal, the
    // string would end after three bytes instead of six.
    page("/utf16", std::string("\xff\xfeh\0i\0", 6), "text/html; charset=utf-8");
    // Header and byte-order mark disagree here. If the header won, the three mark bytes would show
    // up as Latin letters before the title.
    page("/bom", "\xef\xbb\xbf<title>t</title>", "text/html; charset=iso-8859-1");
    srv.Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv.Get("/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<title>gone</title>", "text/html");
    });
    srv.Get("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    srv.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/upper", 301);
    });
    srv.Get("/moved-to-error",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/500", 302); });
    // A redirect from HTTP to a local file must end in an error, not in the file's text.
    srv.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname", 302);
    });
    srv.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      s.stall();
      res.set_content("late", "text/html");
    });
    srv.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        // The 16 is the exact length of the literal. Sending it first lets the status and part of
        // the body arrive before the stall.
        sink.write("<title>t</title>", 16);
        s.stall(60s);
        sink.done();
        return true;
      });
    });
    // 5000 bytes are more than the 4096 the fixture's fetcher accepts.
    page("/huge", std::string(5000, 'x'), "text/html");
    s.start();
  }

  FetchResult fetch(const std::string& path) { return fetcher.fetch(s.url(path)).get(); }

  TestHttpServer s;
  HttpFetcher fetcher{HttpFetcherOptions{1000ms, 500ms, 4096}};
};

TEST_F(Fetcher, TitlesFollowTheFirstTags) {
  struct Case {
    const char* path;
    std::optional<std::string> title;
  };
  // An empty element gives no title, yet one of blanks gives an empty title, so the two must stay
  // distinct. Tag case is ignored, but a tag with an attribute does not count, and the text
  // between the tags keeps its entities and inner markup.
  const Case cases[] = {
      {"/upper", "Quarterly Report"}, {"/empty-title", std::nullopt},
      {"/space-title", ""},           {"/reversed", std::nullopt},
      {"/attr-title", std::nullopt},  {"/markup-title", "A &amp; <b>B</b>"},
  };
  for (const auto& c : cases) {
    const auto r = fetch(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->title, c.title) << c.path;
  }
  EXPECT_EQ(fetch("/upper")->body,
            "<html><HEAD><TITLE>  Quarterly Report  </TITLE></HEAD><body>x</body></html>");
}

TEST_F(Fetcher, BodiesAreDecodedWithTheDeclaredCharset) {
  struct Case {
    const char* path;
    std::string body;
  };
  // Without a charset the lone byte 0xE9 is not valid UTF-8 and becomes U+FFFD; with an unknown
  // charset, valid UTF-8 passes unchanged. The byte-order marks are gone from the results.
  const Case cases[] = {
      {"/latin1", "<title>caf\u00e9 \u20ac</title>"}, // Latin-1 labels read as windows-1252
      {"/sjis", "\u65e5\u672c"},
      {"/no-charset", "caf\ufffd"},
      {"/unknown-charset", "caf\u00e9"},
      {"/utf16", "hi"}, // a byte-order mark decides over the header
      {"/bom", "<title>t</title>"},
  };
  for (const auto& c : cases) {
    const auto r = fetch(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  // The title has to come from the decoded text, not from the raw bytes.
  EXPECT_EQ(fetch("/latin1")->title, "caf\u00e9 \u20ac");
}

TEST_F(Fetcher, StatusCodesAndRedirects) {
  const auto empty = fetch("/204");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->body, "");
  EXPECT_FALSE(empty->title);

  const auto moved = fetch("/moved");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->title, "Quarterly Report");

  struct Case {
    const char* path;
    const char* message;
  };
  // After a redirect the final status is the one reported, so the 302 never shows. The 404 page
  // has a title of its own, but the result is still an error.
  const Case cases[] = {
      {"/404", "curl returned HTTP 404 Not Found"},
      {"/500", "curl returned HTTP 500 Internal Server Error"},
      {"/moved-to-error", "curl returned HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    const auto r = fetch(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST_F(Fetcher, TransportAndBodyFailures) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {s.url("/stall"), "curl fetch failed: "},
      {s.url("/to-file"), "curl fetch failed: "},
      {"file:///etc/hostname", "curl fetch failed: "},
      {"http://", "curl fetch failed: "},
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", "curl fetch failed: "},
      {s.url("/huge"), "failed to read response body: response body exceeds the limit of 4096"},
  };
  for (const auto& c : cases) {
    const auto r = fetcher.fetch(c.url).get();
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.url << ": " << r.error();
    // Messages must stay on one line.
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  }
  // A body that stops after the status has come is a failure to read the body. The status must
  // arrive before the fetch's time runs out, which on a busy machine can take longer than the
  // half second above: this fetch has seconds, and the body stalls until the test ends.
  const HttpFetcher patient(HttpFetcherOptions{5000ms, 3000ms, 4096});
  const auto stalled = patient.fetch(s.url("/stall-body")).get();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("failed to read response body: ")) << stalled.error();
}

TEST_F(Fetcher, FetchesRunAtOnceAndFuturesMoveBetweenThreads) {
  // The test server's listen backlog is small: keep to a few fetches, with time for a
  // retried connection.
  const HttpFetcher patient(HttpFetcherOptions{5000ms, 5000ms, 4096});
  std::vector<utils::Task<FetchResult>> pending;
  for (int i = 0; i < 6; ++i)
    pending.push_back(patient.fetch(s.url(i % 2 ? "/upper" : "/sjis")));
  std::vector<std::thread> waiters;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and nothing is reallocated.
  std::vector<std::string> bodies(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // The index is copied because the loop changes it, and the task is moved in because the
    // waiting thread takes it over.
    waiters.emplace_back([&, i, f = std::move(pending[i])]() mutable {
      auto r = f.get();
      // On failure the error text takes the body's place, so the comparison below prints the
      // cause.
      bodies[i] = r ? r->body : r.error();
    });
  }
  // Joining comes before the bodies are read, and a thread destroyed while still joinable would
  // terminate the program.
  for (auto& t : waiters)
    t.join();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i], i % 2 ? fetch("/upper")->body : "\u65e5\u672c");
  }
}

TEST(FetchHelpers, DynamicRenderError) {
  const auto [code, message] = dynamic_js_render_required_error();
  EXPECT_EQ(code, "dynamic_js_render_required");
  EXPECT_EQ(message, "This page appears to rely on JavaScript for content rendering and is not "
                     "supported in static mode.");
}

} // namespace
} // namespace vellumark::convert
