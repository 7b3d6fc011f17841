// Cloud files and OneNote pages in a build, through the command table as the page drives it,
// against the fake Drive and the fake Graph, with real tokens in the keyring session of
// tests/support/with_keyring.sh.

#include "pack/build_state.hpp"
#include "pack/stages/cloud_items.hpp"
#include "store/metadata.hpp"
#include "support/docx_fixture.hpp"
#include "support/pdf_writer.hpp"
#include "support/remote_build.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kGoogle = kGoogleAccount;
constexpr const char* kMicrosoft = kMicrosoftAccount;
// Ends in the id that google_uri("big") selects, so the build's requests for that item land on the
// slow route.
constexpr const char* kBigFile = "/drive/v3/files/big";
// At 64 KiB a chunk this is 1600 chunks, and with a pause of 20 ms before each, a full send would
// take at least 32 seconds. That leaves a cancelled build ample room to stop early.
constexpr std::size_t kBigBytes = 100u * 1024 * 1024;

std::string google_uri(const std::string& id) {
  return std::string("cloud://google/") + kGoogle + "/" + id;
}
// The item may hold a slash of its own: a OneNote page is written as onenote/ and its identifier,
// which sets it apart from a OneDrive item.
std::string microsoft_uri(const std::string& item) {
  return std::string("cloud://microsoft/") + kMicrosoft + "/" + item;
}

// A file that cannot be read fails the test without stopping it; the caller goes on with an empty
// text.
std::string read(const fs::path& p) {
  auto text = utils::read_file(p);
  EXPECT_TRUE(text) << p;
  return text.value_or("");
}

// Makes a real one-page PDF, so a test can look for the text in the pack after the build has
// extracted it.
std::string pdf_with(const std::string& text) {
  return build_pdf({page(text_at(72, 700, text))});
}

// Runs whole builds against both fakes. The helpers that add items are called before a build;
// those that count requests or list temporary files are for checking what it did and what it left
// behind.
class CloudBuildTest : public RemoteBuild {
protected:
  void add_routes(FakeRemote& remote) override {
    // Ahead of the fake Drive's own routes: a large file sent slowly, for the cancel test.
    remote.server().Get(kBigFile, [this](const httplib::Request& req, httplib::Response& res) {
      // One path answers two requests: without alt=media it gives the metadata that names the item
      // as a text file, and with it the body.
      if (req.get_param_value("alt") != "media") {
        res.set_content(R"({"id":"big","name":"big.txt","mimeType":"text/plain",)"
                        R"("modifiedTime":"2026-03-01T00:00:00.000Z"})",
                        "application/json");
        return;
      }
      // The server calls this again with the offset reached so far, until the announced length has
      // been sent or the provider returns false.
      res.set_content_provider(kBigBytes, "text/plain",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The offset is zero only at the start of the body, so the cancel
                                 // is sent once and at a moment when the download is certainly
                                 // under way. It comes from the server's thread while the test's
                                 // thread is waiting in build().
                                 if (offset == 0) {
                                   EXPECT_TRUE(call("cancel_vellumark", json::object()));
                                 }
                                 const std::string chunk(64 * 1024, 'x');
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 // Fails once the client has dropped the connection; returning
                                 // false then ends the body early.
                                 if (!sink.write(chunk.data(), chunk.size()))
                                   return false;
                                 // Added only after a successful write, so chunks that could not
                                 // be sent do not count.
                                 big_sent_ += chunk.size();
                                 return true;
                               });
    });
  }

  // Only lists the file. A test that expects it to be fetched adds the content itself, under
  // exports or media. The fixed default time makes the file look unchanged from one build to the
  // next.
  void drive_file(const std::string& id, const std::string& name, const std::string& mime,
                  const std::string& modified = "2026-01-05T10:00:00.000Z") {
    google_->files.push_back(
        {{"id", id}, {"name", name}, {"mimeType", mime}, {"modifiedTime", modified}});
  }
  // Sets the metadata answer only; the content needs its own reply. Calling it again for the same
  // id with a later time plays an edit of the item, as the first test does with od-1.
  void onedrive_item(const std::string& id, const std::string& name, const std::string& mime,
                     const std::string& modified = "2026-02-01T08:00:00Z") {
    graph_->reply("/v1.0/me/drive/items/" + id, {200,
                                                 json({{"id", id},
                                                       {"name", name},
                                                       {"size", 10},
                                                       {"lastModifiedDateTime", modified},
                                                       {"file", {{"mimeType", mime}}}})
                                                     .dump(),
                                                 "application/json",
                                                 {}});
  }
  // A page takes two answers, its details and, under /content, its HTML. The identifier is given
  // as the item has it, still encoded: 0-abc%211 for the page whose own id is 0-abc!1.
  void onenote_page(const std::string& raw_id, const json& detail, const std::string& html) {
    graph_->reply("/v1.0/me/onenote/pages/" + raw_id, {200, detail.dump(), "application/json", {}});
    graph_->reply("/v1.0/me/onenote/pages/" + raw_id + "/content",
                  {200, html, "text/html; charset=utf-8", {}});
  }

  // Counts requests for content and leaves out those for metadata: Drive exports, Drive downloads
  // and Graph paths that end in /content. The sum covers all builds so far, so a test compares it
  // before and after one.
  std::size_t content_requests() const {
    std::size_t n =
        google_->seen(FakeGoogle::kExport).size() + google_->seen(FakeGoogle::kMedia).size();
    for (const auto& r : graph_->seen()) {
      if (r.path.ends_with("/content"))
        ++n;
    }
    return n;
  }

  app::CommandResult build(const std::string& id) {
    return call("vellumark_project", {{"projectId", id}});
  }

  // With an error code the iterator does not throw, so a tmp folder that is missing gives an empty
  // list, just as one that was emptied does.
  std::vector<std::string> temp_entries(const std::string& id) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pack_folder(id) / "tmp", ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  // Written on the fake server's thread and read on the test's, so it has to be atomic.
  std::atomic<std::size_t> big_sent_{0};
};

// Builds one project three times: first everything is fetched, then nothing but metadata, and at
// last only the one item whose modification time has moved.
TEST_F(CloudBuildTest, EachProviderBuildsItsDocumentsThenUnchangedItemsAreReused) {
  drive_file("doc1", "Quarterly Plan", "application/vnd.google-apps.document");
  // Exports are keyed by file and requested format. A Google document is fetched as a Word file
  // and a Google presentation as a PDF, so the content is stored under just those types.
  google_->exports[{"doc1",
                    "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}] =
      docx_package(docx_document_xml(w_para(w_run("Goals for the quarter from Drive."))));
  drive_file("slides1", "Board Deck", "application/vnd.google-apps.presentation");
  google_->exports[{"slides1", "application/pdf"}] = pdf_with("Board slides exported by Drive");
  // The capital extension must not keep the file from being converted as a PDF.
  drive_file("pdf1", "Report.PDF", "application/pdf");
  google_->media["pdf1"] = pdf_with("Annual report text from Drive");
  onedrive_item("od-1", "notes.txt", "text/plain");
  // Sent as a plain byte stream, so this answer does not tell the build that it is text; the
  // item's name and metadata do.
  graph_->reply("/v1.0/me/drive/items/od-1/content",
                {200, "Meeting notes kept in OneDrive.", "application/octet-stream", {}});
  onedrive_item("od-2", "deck.pptx",
                "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  graph_->reply("/v1.0/me/drive/items/od-2/content",
                {200, pdf_with("Slides rendered by the service"), "application/pdf", {}});
  // The page identifier is percent-encoded in the item and again in the request.
  onenote_page(
      "0-abc%211",
      {{"id", "0-abc!1"}, {"title", "Q3 Plan"}, {"lastModifiedDateTime", "2026-02-03T09:00:00Z"}},
      "<html><head><title>Q3 Plan</title></head><body><p>Roadmap written in "
      "OneNote.</p></body></html>");
  const std::vector<std::string> uris = {google_uri("doc1"),    google_uri("slides1"),
                                         google_uri("pdf1"),    microsoft_uri("od-1"),
                                         microsoft_uri("od-2"), microsoft_uri("onenote/0-abc%211")};
  const std::string id = new_project(uris);

  auto built = build(id);
  ASSERT_TRUE(built) << built.error();
  auto events = app_.take();
  EXPECT_THAT(stages(events), ::testing::Contains("finalizing|Converted 6 files (0 skipped)"));
  std::vector<std::string> shown;
  // Other events on this channel carry no file_type and are passed over. The number in current
  // starts at 1 and follows the order of selection across both providers.
  for (const auto& f : payloads(events, "sv://progress-file")) {
    if (f.contains("file_type"))
      shown.push_back(f["file_name"].get<std::string>() + "|" + f["file_type"].get<std::string>() +
                      "|" + std::to_string(f["current"].get<int>()));
  }
  // Files keep the names their provider gave them, while the OneNote page gets one made from its
  // title: "Q3 Plan" becomes q3-plan.html.
  EXPECT_THAT(shown,
              ElementsAre("Quarterly Plan|cloud|1", "Board Deck|cloud|2", "Report.PDF|cloud|3",
                          "notes.txt|cloud|4", "deck.pptx|cloud|5", "q3-plan.html|cloud|6"));
  // The old extension becomes part of the name, so notes.txt gives notes-txt.md. "Quarterly Plan"
  // has none and gives quarterly-plan.md.
  const std::vector<std::string> documents = {"board-deck.md",     "deck-pptx.md",
                                              "notes-txt.md",      "q3-plan-html.md",
                                              "quarterly-plan.md", "report-pdf.md"};
  EXPECT_EQ(individual_names(id), documents);
  const fs::path pack = pack_folder(id);
  EXPECT_THAT(read(pack / "individual/quarterly-plan.md"),
              HasSubstr("Goals for the quarter from Drive."));
  EXPECT_THAT(read(pack / "individual/quarterly-plan.md"),
              HasSubstr("uri: \"" + google_uri("doc1") + "\""));
  const std::string files = read(pack / "combined/files.md");
  for (const char* text : {"Goals for the quarter from Drive.", "Board slides exported by Drive",
                           "Annual report text from Drive", "Meeting notes kept in OneDrive.",
                           "Slides rendered by the service", "Roadmap written in OneNote."})
    EXPECT_THAT(files, HasSubstr(text));
  // The presentation came as the service's PDF rendition.
  const auto deck = graph_->seen("/v1.0/me/drive/items/od-2/content");
  ASSERT_EQ(deck.size(), 1u);
  EXPECT_EQ(deck[0].query, "format=pdf");
  EXPECT_EQ(deck[0].header("authorization"), "Bearer graph-token-1");

  auto nav = json::parse(read(pack / "combined/vellumark_pack_navigation.json"));
  std::map<std::string, std::string> sources;
  for (const auto& entry : nav["entries"])
    sources[entry["name"].get<std::string>()] = entry["source"].get<std::string>();
  // OneDrive and OneNote items share the microsoft provider in their addresses, yet must be shown
  // as different sources.
  EXPECT_EQ(sources, (std::map<std::string, std::string>{{"Quarterly Plan", "Google Drive"},
                                                         {"Board Deck", "Google Drive"},
                                                         {"Report.PDF", "Google Drive"},
                                                         {"notes.txt", "OneDrive"},
                                                         {"deck.pptx", "OneDrive"},
                                                         {"q3-plan.html", "OneNote"}}));
  EXPECT_THAT(temp_entries(id), ::testing::IsEmpty());
  auto record = store::read_project_metadata(id);
  ASSERT_TRUE(record);
  // Both maps are keyed by the item's full cloud address. The name is kept without its .md ending,
  // and the time is the provider's own text, unchanged.
  EXPECT_EQ(record->output_filenames.at(microsoft_uri("od-1")), "notes-txt");
  EXPECT_EQ(record->file_modified_timestamps.at(google_uri("pdf1")), "2026-01-05T10:00:00.000Z");

  // Unchanged modification times: metadata only, the same documents under the same names.
  const std::size_t fetched = content_requests();
  built = build(id);
  ASSERT_TRUE(built) << built.error();
  events = app_.take();
  // The count has not moved, so no content was fetched again, yet the reused items still count as
  // converted and not as skipped.
  EXPECT_EQ(content_requests(), fetched);
  EXPECT_THAT(stages(events), ::testing::Contains("finalizing|Converted 6 files (0 skipped)"));
  EXPECT_EQ(individual_names(id), documents);
  EXPECT_EQ(read(pack / "combined/files.md").find("Meeting notes kept in OneDrive.") !=
                std::string::npos,
            true);

  // A changed item is fetched again and keeps its name (no "-2" beside it).
  onedrive_item("od-1", "notes.txt", "text/plain", "2026-04-01T00:00:00Z");
  graph_->reply("/v1.0/me/drive/items/od-1/content",
                {200, "Revised notes kept in OneDrive.", "application/octet-stream", {}});
  built = build(id);
  ASSERT_TRUE(built) << built.error();
  // One more request, for od-1 alone; the other five items are still reused.
  EXPECT_EQ(content_requests(), fetched + 1);
  EXPECT_EQ(individual_names(id), documents);
  EXPECT_THAT(read(pack / "individual/notes-txt.md"), HasSubstr("Revised notes kept in OneDrive."));
  // The old text must be replaced in the combined file, not left there beside the new one.
  EXPECT_THAT(read(pack / "combined/files.md"), Not(HasSubstr("Meeting notes kept")));
}

// Selects one item that converts, nine that fail in different ways and a folder. The good item
// must still reach the pack, and each failure must leave a line that tells its own cause.
TEST_F(CloudBuildTest, EachFailingItemFailsAloneWithItsLine) {
  onedrive_item("od-ok", "keep.txt", "text/plain");
  graph_->reply("/v1.0/me/drive/items/od-ok/content",
                {200, "This one converts.", "application/octet-stream", {}});
  graph_->reply(
      "/v1.0/me/onenote/pages/p-denied",
      {403, R"({"error":{"code":"40004","message":"no access"}})", "application/json", {}});
  // Only the details given here matter, since the next line sets another answer for the page's
  // content.
  onenote_page("p-closed", {{"title", "Closed"}, {"lastModifiedDateTime", "2026-02-03T09:00:00Z"}},
               "");
  graph_->reply("/v1.0/me/onenote/pages/p-closed/content", {403, "page locked", "text/plain", {}});
  // Not a refusal, only a body that names the number.
  onenote_page("p-busy", {{"title", "Busy"}, {"lastModifiedDateTime", "2026-02-03T09:00:00Z"}}, "");
  graph_->reply("/v1.0/me/onenote/pages/p-busy/content",
                {500, "retry after 403 seconds", "text/plain", {}});
  onedrive_item("od-blob", "blob", "application/octet-stream");
  onedrive_item("od-nb", "Notebook.one", "application/octet-stream");
  onedrive_item("od-deck", "deck.pptx", "application/vnd.ms-powerpoint");
  graph_->reply("/v1.0/me/drive/items/od-deck/content", {403, "no rendition", "text/plain", {}});
  drive_file("sec1", "secret.txt", "text/plain");
  // Set for the download route as a whole, not for one file. Of the Drive items here, only sec1
  // gets as far as a download.
  google_->fail(FakeGoogle::kMedia, {403, R"({"error":{"code":403}})", {}});
  drive_file("noext", "notes", "text/plain");
  drive_file("zip1", "archive.zip", "application/zip");
  drive_file("fold", "Projects", "application/vnd.google-apps.folder");

  struct Case {
    std::string uri;
    std::string line; // a part of the item's warning line; empty: no line, not failed
  };
  // The log lines show the account cut to eight characters, ms-accou. A Graph refusal adds its own
  // "forbidden (403)" wording in front, which the p-busy case must not get: its status is 500, and
  // 403 appears only in the body.
  const std::vector<Case> cases = {
      {microsoft_uri("onenote/p-denied"),
       "Failed to fetch OneNote page metadata for cloud://microsoft/ms-accou/onenote/p-denied: "
       "OneNote page metadata forbidden (403). Microsoft Graph HTTP 403 Forbidden: "},
      {microsoft_uri("onenote/p-closed"),
       "Failed to fetch OneNote page HTML for cloud://microsoft/ms-accou/onenote/p-closed: "
       "OneNote page content forbidden (403). Microsoft Graph HTTP 403 Forbidden: page locked"},
      {microsoft_uri("onenote/p-busy"),
       "Failed to fetch OneNote page HTML for cloud://microsoft/ms-accou/onenote/p-busy: "
       "Microsoft Graph HTTP 500 Internal Server Error: retry after 403 seconds"},
      {microsoft_uri("od-blob"),
       "Unsupported OneDrive item for conversion (mime=application/octet-stream, name=blob)."},
      {microsoft_uri("od-nb"), "This item is a OneNote package (.one)."},
      {microsoft_uri("od-deck"),
       "Microsoft Graph export to PDF failed for this presentation (Permission denied (403). no "
       "rendition). No partial PPTX support in V1."},
      {google_uri("sec1"), "Failed to download Google Drive file secret.txt: Download Drive "
                           "file failed: 403 Forbidden - {\"error\":{\"code\":403}}"},
      {google_uri("noext"), "Cloud file has no extension and is not exportable: notes"},
      {google_uri("zip1"), "Unsupported cloud file type for archive.zip (.zip), skipping"},
      {google_uri("fold"), ""},
  };
  std::vector<std::string> selected = {microsoft_uri("od-ok")};
  for (const auto& c : cases)
    selected.push_back(c.uri);
  const std::string id = new_project(selected);

  auto built = build(id);
  ASSERT_TRUE(built) << built.error();
  const auto events = app_.take();
  // The folder is in neither number: eleven items were selected, one converted and nine were
  // skipped.
  EXPECT_THAT(stages(events), ::testing::Contains("finalizing|Converted 1 file (9 skipped)"));
  for (const auto& c : cases) {
    if (c.line.empty()) {
      // Searches for the last part of the address, here "/fold", so that a line with any wording
      // about the folder would be found.
      EXPECT_THAT(logs_containing(c.uri.substr(c.uri.rfind('/'))), ::testing::IsEmpty());
      continue;
    }
    // Exactly one line, so an item that is reported twice fails the test as well.
    EXPECT_THAT(logs_containing(c.line), ::testing::SizeIs(1)) << c.uri;
  }
  EXPECT_THAT(payloads(events, "sv://progress-unsupported"), ::testing::IsEmpty());
  // Nothing was fetched for the items whose names already told that they cannot convert.
  const auto media = google_->seen(FakeGoogle::kMedia);
  // Only sec1 was asked for. The file without an extension and the zip archive were turned down on
  // their metadata alone.
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].target, "/drive/v3/files/sec1?alt=media");
  EXPECT_EQ(individual_names(id), std::vector<std::string>{"keep-txt.md"});
  EXPECT_THAT(read(pack_folder(id) / "combined/files.md"), HasSubstr("This one converts."));
  EXPECT_THAT(temp_entries(id), ::testing::IsEmpty());
}

// The first build leaves a finished pack. The second adds the large file, whose route sends the
// cancel from inside the download, and must then leave that pack as it was.
TEST_F(CloudBuildTest, CancelDuringALargeDownloadKeepsTheLastPack) {
  onedrive_item("od-ok", "keep.txt", "text/plain");
  graph_->reply("/v1.0/me/drive/items/od-ok/content",
                {200, "Kept from the first build.", "application/octet-stream", {}});
  const std::string id = new_project({microsoft_uri("od-ok")});
  ASSERT_TRUE(build(id));
  const fs::path pack = pack_folder(id);
  const std::string files_before = read(pack / "combined/files.md");
  // Clears the first build's events, so that the cancelled stage found later can only come from
  // the second.
  app_.take();

  auto updated =
      call("update_project",
           {{"projectId", id},
            {"updates", {{"selected_paths", {microsoft_uri("od-ok"), google_uri("big")}}}}});
  ASSERT_TRUE(updated) << updated.error();
  auto built = build(id);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Conversion cancelled by user");
  EXPECT_THAT(stages(app_.take()), ::testing::Contains("cancelled|Conversion cancelled by user"));
  // The download stopped well before the whole body was sent.
  EXPECT_LT(big_sent_.load(), kBigBytes);
  // The combined file must be the same to the last character, even though the build had already
  // started on a changed selection.
  EXPECT_EQ(read(pack / "combined/files.md"), files_before);
  EXPECT_EQ(individual_names(id), std::vector<std::string>{"keep-txt.md"});
  EXPECT_THAT(temp_entries(id), ::testing::IsEmpty());
  // A download that was stopped on purpose must not be logged as one that failed.
  EXPECT_THAT(logs_containing("Failed to download Google Drive file"), ::testing::IsEmpty());
  auto record = store::read_project_metadata(id);
  ASSERT_TRUE(record);
  // The record keeps the status of the last finished build, since its pack is still whole.
  EXPECT_EQ(record->vellumark_status, "complete");
}

} // namespace
} // namespace vellumark::testing

namespace vellumark::pack {
namespace {

// The name joins provider, account and item with underscores. The account is cut to eight
// characters, so 0f3c9d2e-5a1b-4c6d gives 0f3c9d2e. In the item, characters such as "-", "." and
// "/" turn into underscores, so 1Ab-x.y gives 1Ab_x_y.
TEST(CloudTempPath, NamesTheProviderAccountAndItemWithinTheirLengths) {
  struct Case {
    utils::CloudFileUriParts parts;
    std::string extension, name;
  };
  // In the long case "onenote/0-" takes ten characters, which leaves room for 38 of the 60 letters
  // before the cut at 48. The account there keeps its accented letter and hyphens and is cut after
  // eight characters, which are nine bytes; in an item, an accented letter becomes an underscore.
  const std::vector<Case> cases = {
      {{"google", "0f3c9d2e-5a1b-4c6d", "1Ab-x.y"}, "pdf", "cloud_google_0f3c9d2e_1Ab_x_y.pdf"},
      // A Drive name's extension as written.
      {{"google", "acct", "id1"}, "PDF", "cloud_google_acct_id1.PDF"},
      // One "_" for each character, however many bytes it takes; the item cut at 48.
      {{"microsoft", "m\xC3\xA9-acct-123", "onenote/0-" + std::string(60, 'a')},
       "html",
       "cloud_microsoft_m\xC3\xA9-acct-_onenote_0_" + std::string(38, 'a') + ".html"},
      {{"google", "acct", "\xC3\xA9t\xC3\xA9"}, "txt", "cloud_google_acct__t_.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_temp_path("/pack/tmp", c.parts, c.extension),
              std::filesystem::path("/pack/tmp") / c.name)
        << c.parts.item_id;
  }
}

} // namespace
} // namespace vellumark::pack
