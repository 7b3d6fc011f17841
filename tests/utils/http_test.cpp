/*
 * Runs the HTTP client against real servers on the local machine and checks what it sends, what it
 * returns and how it names each failure. A test registers its routes, starts the server, then
 * builds requests with `get` and changes only the fields it is about. `http_send` returns the body
 * in memory, `http_download` puts it in a file, and both give either a response or an error with a
 * kind. A status such as 403 counts as a response; the error kinds are for transfers that were
 * refused, broken off or never made.
 */
#include "utils/http.hpp"

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vellumark::utils {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;

// The limits keep a hanging server from holding up the run: 1 second to connect and 2 seconds in
// all. Tests about time-outs or cancelling override the total.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.connect_timeout = 1000ms;
  r.total_timeout = 2000ms;
  return r;
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  TestHttpServer s;
  s.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Seen", "yes");
    res.set_content("hello", "text/plain");
  });
  s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body,
                    "text/plain");
  });
  s.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  s.server().Get("/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.server().Delete("/item", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " [" + req.get_header_value("Content-Type") + "]", "text/plain");
  });
  s.start();

  const auto page = http_send(get(s.url("/page")));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->ok());
  EXPECT_EQ(page->body, "hello");
  // The route set "X-Seen", so the lookup must ignore case; a header that was not sent gives an
  // empty optional rather than an empty string.
  EXPECT_EQ(page->header("x-seen"), "yes");
  EXPECT_EQ(page->header("Content-Type"), "text/plain");
  EXPECT_FALSE(page->header("x-missing"));

  auto post = get(s.url("/echo"));
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  const auto posted = http_send(post);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->body, R"(POST application/json {"a":1})");

  // The request is reused, so the JSON content type from the POST still goes along; the PUT route
  // does not echo it.
  post.method = "PUT";
  post.body = "x";
  const auto put = http_send(post);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->body, "PUT x");

  auto del = get(s.url("/item"));
  del.method = "DELETE";
  const auto deleted = http_send(del);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->body, "DELETE []"); // no body, so no form content type either

  const auto empty = http_send(get(s.url("/empty")));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

// Two servers are needed so that a redirect can leave the first one. Both echo the Authorization
// header, and a missing header reads as an empty string, so "auth=" means that the token was not
// sent.
TEST(HttpClient, BearerTokenStaysWithTheRequestedHost) {
  TestHttpServer other;
  other.server().Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  other.start();
  TestHttpServer s;
  s.server().Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  s.server().Get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/seen", 302);
  });
  // Read after `other` has started. The two redirect handlers capture this string by reference, so
  // it has to stay alive while requests are made.
  const std::string other_port = std::to_string(other.port());
  s.server().Get("/other-port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + other_port + "/seen", 302);
  });
  s.server().Get("/other-name", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + other_port + "/seen", 307);
  });
  s.start();

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/seen", "auth=Bearer sekret"},
      {"/same", "auth=Bearer sekret"},
      {"/other-port", "auth="},
      {"/other-name", "auth="},
  };
  for (const auto& c : cases) {
    auto r = get(s.url(c.path));
    r.bearer_token = "sekret";
    const auto response = http_send(r);
    ASSERT_TRUE(response) << c.path << ": " << response.error().message;
    EXPECT_EQ(response->body, c.expected) << c.path;
  }
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  TestHttpServer s;
  s.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  s.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/x", 302);
  });
  s.start();

  // The first three addresses are refused as given, the last two only when the server redirects to
  // them. Both ways must end in the same kind, so the scheme check has to cover redirect targets
  // as well as the first URL.
  for (const std::string& url :
       {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/"),
        std::string("gopher://127.0.0.1/"), s.url("/to-file"), s.url("/to-ftp")}) {
    const auto r = http_send(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest) << url << ": " << r.error().message;
  }
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  auto r = get("http://127.0.0.1:9/");
  // A line break in the value would end this header and make "X-Injected: 2" a header of its own.
  // InvalidRequest, rather than a connection error, is expected although no server is started
  // here.
  r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_EQ(http_send(r).error().kind, HttpErrorKind::InvalidRequest);
  // Cleared so that the next refusal can come only from the token, where a bare line feed is
  // enough.
  r.headers = {};
  r.bearer_token = "t\nX: y";
  EXPECT_EQ(http_send(r).error().kind, HttpErrorKind::InvalidRequest);
}

// A route whose headers arrive, then a first part of the body, and the rest never does while the
// test runs.
void stall_body(TestHttpServer& s, const std::string& path) {
  // The handler keeps a reference to the server and calls its `stall` later, while a request is
  // running, so the server must outlive the request.
  s.server().Get(path, [&s](const httplib::Request&, httplib::Response& res) {
    // Chunked sending needs no total length up front, so the status and "part" can go out before
    // the stall.
    res.set_chunked_content_provider("text/plain", [&s](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      s.stall();
      sink.done();
      return true;
    });
  });
}

TEST(HttpClient, TimeOutsBoundStalledServers) {
  TestHttpServer s;
  s.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    s.stall();
    res.set_content("late", "text/plain");
  });
  stall_body(s, "/stall-body");
  s.start();

  // One request serves both routes, with the limit lowered to 500 ms. "/stall" sends nothing, so
  // the error has no status; "/stall-body" has already answered 200 when time runs out, and the
  // error must carry that.
  auto r = get(s.url("/stall"));
  r.total_timeout = 500ms;
  const auto stalled = http_send(r);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout);
  EXPECT_FALSE(stalled.error().status);

  r.url = s.url("/stall-body");
  const auto mid_body = http_send(r);
  ASSERT_FALSE(mid_body);
  EXPECT_EQ(mid_body.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(mid_body.error().status, 200);
}

// The cap has to hold with and without a declared length. "/sized" announces 1000 bytes, while
// "/chunked" sends 10 pieces of 100, so its total is known only by counting what arrives.
TEST(HttpClient, CapsTheBody) {
  TestHttpServer s;
  s.server().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "text/plain");
  });
  s.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(100, 'y');
      for (int i = 0; i < 10; ++i)
        sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  s.start();

  for (const char* path : {"/sized", "/chunked"}) {
    auto r = get(s.url(path));
    // The limit is inclusive: 1000 bytes fail against 999 and pass against 1000.
    r.max_body_bytes = 999;
    const auto capped = http_send(r);
    ASSERT_FALSE(capped) << path;
    EXPECT_EQ(capped.error().kind, HttpErrorKind::BodyTooLarge) << path;
    EXPECT_EQ(capped.error().message, "response body exceeds the limit of 999 bytes");

    r.max_body_bytes = 1000;
    const auto fits = http_send(r);
    ASSERT_TRUE(fits) << path << ": " << fits.error().message;
    EXPECT_EQ(fits->body.size(), 1000u);
  }
}

// A download writes a success body to its file as it arrives, and on any failure leaves the
// file that was there untouched, with nothing beside it.
TEST(HttpClient, DownloadsStreamToDiskAndLeaveNothingOnFailure) {
  TestHttpServer s;
  s.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       std::string chunk(1000, '\0');
                                       for (int i = 0; i < 10; ++i) {
                                         // Each 1000-byte piece begins with its own letter and is
                                         // zero after that. The tenth starts at offset 9000 with
                                         // 'a' + 9 = 'j', so the checks below show both the order
                                         // of the pieces and that NUL bytes survive.
                                         chunk[0] = static_cast<char>('a' + i);
                                         sink.write(chunk.data(), chunk.size());
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  s.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  s.server().Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("no access", "text/plain");
  });
  stall_body(s, "/stall-body");
  s.start();
  testing::TempDir dir;
  const auto out = dir.path() / "file.bin";
  // The name a partial download would have beside its target; it must not exist after a failure.
  const auto part = dir.path() / "file.bin.part";
  // The fallback text keeps an absent file apart from an empty one, which matters for the "/empty"
  // download at the end.
  const auto content = [](const std::filesystem::path& p) {
    return utils::read_file(p).value_or("<missing>");
  };

  const auto whole = http_download(get(s.url("/chunked")), out);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->bytes, 10000u);
  const std::string written = content(out);
  ASSERT_EQ(written.size(), 10000u);
  EXPECT_EQ(written[9000], 'j');
  EXPECT_EQ(written[9001], '\0');

  // Known content goes in first, so each failing download below can be shown to have left it
  // alone.
  ASSERT_TRUE(utils::write_file(out, std::string_view("older")));
  auto capped = get(s.url("/chunked"));
  // One byte less than the 10000 the route sends, so the limit is passed only in the last piece,
  // after most of the body has arrived.
  capped.max_body_bytes = 9999;
  EXPECT_EQ(http_download(capped, out).error().kind, HttpErrorKind::BodyTooLarge);
  EXPECT_EQ(content(out), "older");

  // A refusal by the server is still a result, not an error: its text goes to `error_body` and
  // never to the file.
  const auto refused = http_download(get(s.url("/refused")), out);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->error_body, "no access");
  EXPECT_EQ(content(out), "older");

  // A cancel stops a transfer that would otherwise wait for its time-out.
  auto stalled = get(s.url("/stall-body"));
  // Far longer than the test should take, so that the cancel ends the transfer and not the clock.
  stalled.total_timeout = 20000ms;
  std::atomic<int> asked{0};
  // The client has to ask repeatedly: the first two calls answer no and the third answers yes.
  stalled.cancelled = [&] { return ++asked > 2; };
  const auto cancelled = http_download(stalled, out);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(content(out), "older");
  EXPECT_FALSE(std::filesystem::exists(part));

  // An empty success body is still a success and replaces "older" with an empty file.
  const auto empty = http_download(get(s.url("/empty")), out);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(content(out), "");

  auto unwritable = get(s.url("/chunked"));
  // The parent folder does not exist, so the failure is on the local side and gets a kind of its
  // own, apart from the network ones.
  const auto no_folder = http_download(unwritable, dir.path() / "missing" / "file.bin");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, HttpErrorKind::LocalFile);
}

TEST(HttpClient, ConnectionFailuresAndRedirectLoops) {
  const auto refused = http_send(get("http://127.0.0.1:" + std::to_string(testing::closed_port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_FALSE(refused.error().message.empty());

  TestHttpServer s;
  // The route redirects to itself, so following can end only when the client gives up, which is
  // reported as Transport.
  s.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  s.start();
  const auto loop = http_send(get(s.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::Transport);

  auto manual = get(s.url("/loop"));
  // With following turned off the 302 is itself the response, and its location is returned as
  // sent, not resolved to a full URL.
  manual.follow_redirects = false;
  const auto one = http_send(manual);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->status, 302);
  EXPECT_EQ(one->header("location"), "/loop");
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  // 299 has no standard reason phrase, so the number stands alone.
  EXPECT_EQ(http_status_text(299), "299");
}

} // namespace
} // namespace vellumark::utils
