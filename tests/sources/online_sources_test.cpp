/*
 * Drives the online source commands through the command table, from adding an address to
 * refreshing its metadata and removing it. The fixture seeds one project for the tests that touch
 * the store, and `upsert` and `list` wrap the calls they share. Refreshes run against a local HTTP
 * server; the command answers null on success, so the outcome is read back with `list`. The
 * helpers for meta tags, image addresses and status texts are tested directly, without a store.
 */
#include "sources/online_sources.hpp"
#include "store/database.hpp"
#include "support/home_fixture.hpp"
#include "support/http_server.hpp"
#include "support/store_fixture.hpp"
#include "support/table_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumark::sources {
namespace {

using nlohmann::json;
using testing::call_error;
using testing::call_ok;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class OnlineSources : public testing::HomeTest {
protected:
  void SetUp() override {
    // The base set-up has to come first, so that the project is seeded into the home prepared for
    // this test.
    HomeTest::SetUp();
    store::store_testing::seed_project(kProject);
  }
  json upsert(const std::string& url) {
    return call_ok("upsert_online_source", {{"projectId", kProject}, {"url", url}});
  }
  json list() { return call_ok("list_online_sources", {{"projectId", kProject}}); }
  static constexpr const char* kProject = "p1";
};

TEST_F(OnlineSources, AddingListingAndRemovingThroughTheTable) {
  const nlohmann::ordered_json reply = call_ok(
      "upsert_online_source", {{"projectId", kProject}, {"url", "https://Example.COM/a#part"}});
  // A plain json object sorts its keys, so this copy serves for looking up values, while `reply`
  // keeps the order in which the command wrote them for the key check below.
  const json first = reply;
  EXPECT_EQ(first["normalized_url"], "https://example.com/a");
  EXPECT_EQ(first["og_title"], nullptr);
  EXPECT_EQ(first["last_error"], nullptr);
  EXPECT_EQ(first["paywall_status"], "unknown");
  EXPECT_EQ(first["last_fetch_status"], "never");
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items())
    keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("id", "url", "normalized_url", "created_at", "updated_at",
                                     "og_title", "og_author", "og_description", "og_image_url",
                                     "paywall_status", "last_fetch_status", "last_error"));

  // The same page by another spelling: one row, the address as last given.
  const json again = upsert("https://example.com/a#other");
  // Rows are matched by normalized address, which has no fragment, so `#other` finds the row made
  // with `#part`. The id and creation time stay; only the address as typed is replaced.
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["url"], "https://example.com/a#other");
  EXPECT_EQ(again["created_at"], first["created_at"]);

  // The typed address is stored with its blanks, while the normalized one is trimmed, loses port
  // 80 as the default of http, and gains the slash of an empty path.
  const json second = upsert("  http://example.com:80  ");
  EXPECT_EQ(second["url"], "  http://example.com:80  ");
  EXPECT_EQ(second["normalized_url"], "http://example.com/");
  EXPECT_EQ(list().size(), 2u);

  EXPECT_EQ(call_ok("delete_online_source", {{"projectId", kProject}, {"sourceId", first["id"]}}),
            true);
  // Deleting a source that is already gone is no error: the reply is false instead of true.
  EXPECT_EQ(call_ok("delete_online_source", {{"projectId", kProject}, {"sourceId", first["id"]}}),
            false);
  const json rest = list();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], second["id"]);
}

TEST_F(OnlineSources, AddressesThatAreNoWebPageAreRefused) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"example.com", "Invalid URL: relative URL without a base"},
      // A source is fetched: other schemes are refused, not stored.
      {"mailto:someone@example.com", "Invalid URL: unsupported scheme \"mailto\""},
      {"file:///etc/passwd", "Invalid URL: unsupported scheme \"file\""},
      {"javascript:alert(1)", "Invalid URL: unsupported scheme \"javascript\""},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call_error("upsert_online_source", {{"projectId", kProject}, {"url", c.url}}),
                StartsWith(c.error))
        << c.url;
  }
  // A refused address must leave no row behind, so the check has to come before the insert.
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(call_error("upsert_online_source", {{"projectId", kProject}}),
            "invalid args `url` for command `upsert_online_source`: command "
            "upsert_online_source missing required key url");
}

TEST(MetaContent, FindsTheFirstUsableTagOfTheKey) {
  struct Case {
    std::string page;
    std::optional<std::string> title;
  };
  // Attribute order and quote style do not matter, and `name` serves as well as `property`.
  // Content of blanks only is passed over for the next tag of the key; otherwise the first tag
  // wins. A tag written in capitals yields nothing, and entities such as `&amp;` come back
  // undecoded.
  const std::vector<Case> cases = {
      {R"(<meta property="og:title" content="Plain">)", "Plain"},
      {R"(<meta content="Before" property="og:title">)", "Before"},
      {R"(<meta property='og:title' content='Single'>)", "Single"},
      {R"(<meta name="og:title" content="By name">)", "By name"},
      {R"(<meta property="og:title" content="   "><meta name="og:title" content="Second">)",
       "Second"},
      {R"(<meta property="og:title" content="One"><meta property="og:title" content="Two">)",
       "One"},
      {R"(<META PROPERTY="og:title" CONTENT="Upper">)", std::nullopt},
      {R"(<meta property="og:title" content="Fish &amp; Chips">)", "Fish &amp; Chips"},
      {"<p>nothing</p>", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_meta_content(c.page, "og:title"), c.title) << c.page;
}

TEST(OgImage, IsMadeAbsoluteAndOnlyAWebAddress) {
  const std::string page = "https://example.com/blog/post.html";
  struct Case {
    std::string reference;
    std::optional<std::string> resolved;
  };
  // References resolve against the address of the page: `b.png` takes the place of `post.html` and
  // lands in `/blog/`, and a reference starting with `//` borrows only the scheme. The scheme is
  // tested after resolving, so anything but a web address gives no image.
  const std::vector<Case> cases = {
      {"/img/a.png", "https://example.com/img/a.png"},
      {"b.png", "https://example.com/blog/b.png"},
      {"//cdn.example.org/c.png", "https://cdn.example.org/c.png"},
      {"https://other.example/d.png", "https://other.example/d.png"},
      {"HTTPS://other.example/e.png", "https://other.example/e.png"},
      {"javascript:alert(1)", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_og_image(page, c.reference), c.resolved) << c.reference;
}

TEST_F(OnlineSources, RefreshStoresTheOpenGraphFieldsOrTheFailedStatus) {
  testing::TestHttpServer server;
  std::string page;
  int status = 200;
  std::string agent;
  // The handler holds references to `page` and `status` and reads them at each request, so the
  // test changes the next answer by assigning them before it calls the refresh.
  server.server().Get("/post", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.status = status;
    res.set_content(page, "text/html");
  });
  server.start();
  const json source = upsert(server.url("/post#frag"));
  const json args = {{"projectId", kProject}, {"sourceId", source["id"]}};

  page = R"(<html><head>
<meta property="og:title" content="Fish &amp; Chips <i">
<meta name="author" content="B">
<meta property="article:author" content="A">
<meta property="og:description" content="About it">
<meta property="og:image" content="/cover.png">
</head></html>)";
  EXPECT_EQ(call_ok("refresh_online_source_metadata", args), nullptr);
  json row = list()[0];
  EXPECT_THAT(agent, StartsWith("Vellumark/1.0 (+"));
  // Stored and handed on as plain text, exactly as the page wrote it.
  EXPECT_EQ(row["og_title"], "Fish &amp; Chips <i");
  // `article:author` is preferred to `author`, even though B comes first in the page. The last
  // refresh below has only `author` and falls back to B.
  EXPECT_EQ(row["og_author"], "A");
  EXPECT_EQ(row["og_description"], "About it");
  EXPECT_EQ(row["og_image_url"], server.url("/cover.png"));
  EXPECT_EQ(row["last_fetch_status"], "ok");

  // An HTTP error status is an answer from the server, so the command succeeds and records the
  // failure in the row. The fields found earlier are kept.
  status = 404;
  EXPECT_EQ(call_ok("refresh_online_source_metadata", args), nullptr);
  row = list()[0];
  EXPECT_EQ(row["last_fetch_status"], "failed");
  EXPECT_EQ(row["last_error"], "HTTP 404 Not Found");
  EXPECT_EQ(row["og_title"], "Fish &amp; Chips <i");

  // A page without tags erases what an earlier refresh found; a script image is not kept.
  status = 200;
  // The raw string needs the delimiter x because the script address ends in a parenthesis followed
  // by a quote, which would close a plain raw string early.
  page = R"x(<meta name="author" content="B"><meta property="og:image" content="javascript:x()">)x";
  EXPECT_EQ(call_ok("refresh_online_source_metadata", args), nullptr);
  row = list()[0];
  EXPECT_EQ(row["og_title"], nullptr);
  EXPECT_EQ(row["og_author"], "B");
  EXPECT_EQ(row["og_image_url"], nullptr);
  EXPECT_EQ(row["last_error"], nullptr);
}

TEST_F(OnlineSources, RefreshFailuresLeaveTheRowAsItWas) {
  const json source =
      upsert("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/gone");
  EXPECT_THAT(call_error("refresh_online_source_metadata",
                         {{"projectId", kProject}, {"sourceId", source["id"]}}),
              StartsWith("Failed to fetch URL: "));
  EXPECT_THAT(
      logs_containing("[knowledge] Web source could not be refreshed: Failed to fetch URL: "),
      ::testing::SizeIs(1));
  // No HTTP answer arrived, so the command returns an error and the whole row still equals the one
  // from the upsert, with its status and update time. This differs from a 404, which is written to
  // the row.
  EXPECT_EQ(list()[0], source);
  EXPECT_THAT(call_error("refresh_online_source_metadata",
                         {{"projectId", kProject}, {"sourceId", "no-such-id"}}),
              StartsWith("Failed to read online source: "));
}

TEST(HttpStatusError, NamesTheCodeAndItsPhrase) {
  EXPECT_EQ(http_status_error(503), "HTTP 503 Service Unavailable");
  // A code without a registered phrase gets a fixed placeholder, so the message keeps its shape.
  EXPECT_EQ(http_status_error(299), "HTTP 299 <unknown status code>");
}

} // namespace
} // namespace vellumark::sources
