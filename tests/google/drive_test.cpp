// Google Drive through the command table against the fake: folder pages over several pages,
// the queries that name a folder, shared items, one file's metadata, and a file's content
// written to disk as the pack build fetches it (an exported Google document, a stored binary).

#include "google/drive.hpp"

#include "google_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace vellumark::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

json drive_file(const std::string& id, const std::string& name, const std::string& parent,
                const std::string& mime = "application/pdf") {
  // The inner braces around parent make a JSON array with one string, the form in which Drive
  // reports parents.
  return {{"id", id}, {"name", name}, {"mimeType", mime}, {"parents", {parent}}};
}

std::string read_all(const fs::path& path) {
  // Binary mode keeps the bytes unchanged for the comparisons. A file that cannot be opened reads
  // as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The "q" value a listing sent, decoded.
std::string sent_q(const SeenRequest& seen) {
  // This works because q is the first parameter: the value ends at the first ampersand of the
  // whole query, and an ampersand inside the value would arrive encoded.
  const auto start = seen.query.find("q=") + 2;
  // The false keeps a plus sign as a plus. The client sends blanks as %20, so a plus turned into a
  // blank would hide a wrong encoding.
  return httplib::detail::decode_url(seen.query.substr(start, seen.query.find('&') - start), false);
}

class DriveTest : public GoogleApiTest {};

TEST_F(DriveTest, FolderPagesFollowOneAnotherByTheirToken) {
  // Five files at two a page give pages of 2, 2 and 1, so the loop below needs exactly three
  // calls.
  google_->page_size = 2;
  for (int i = 1; i <= 5; ++i)
    google_->files.push_back(drive_file(fmt::format("f{}", i), fmt::format("n{}", i), "root"));
  // Lies in another folder and must not appear, which shows that the folder condition is applied.
  google_->files.push_back(drive_file("elsewhere", "x", "other-folder"));
  std::vector<std::string> ids;
  std::vector<ordered_json> tokens;
  json args = {{"accountId", kAccount}};
  for (int page = 0; page < 3; ++page) {
    auto reply = call("list_drive_files", args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->contains("omitted_count"));
    for (const auto& f : (*reply)["files"])
      ids.push_back(f["id"].get<std::string>());
    tokens.push_back((*reply)["next_page_token"]);
    // Only a real token is sent back. The last page returns null, and that is how a caller learns
    // that the listing is finished.
    if (!tokens.back().is_null())
      args["pageToken"] = tokens.back();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}));
  EXPECT_TRUE(tokens[2].is_null());
  const auto seen = google_->seen(FakeGoogle::kFiles);
  ASSERT_EQ(seen.size(), 3u);
  // The client asks for 100 entries while the fake returns 2, so following the pages must rest on
  // the token and never on a page that looks short.
  EXPECT_EQ(seen[0].query,
            "q=%27root%27%20in%20parents%20and%20trashed%20%3D%20false"
            "&fields=files(id,name,mimeType,size,modifiedTime,parents,webViewLink,iconLink,"
            "thumbnailLink),nextPageToken&orderBy=folder,name&pageSize=100");
  // The token holds a plus, a slash and an equals sign. Sent without encoding, the plus could be
  // read as a blank and the next page would not be found.
  EXPECT_EQ(seen[2].query.substr(seen[2].query.find("&pageToken=")), "&pageToken=p%2B4%2F%3D");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer access-1");
}

TEST_F(DriveTest, QueriesNameTheFolderAsALiteral) {
  struct Case {
    json args;
    std::string q;
  };
  // A folder that is absent, null or "root" means the root, while "ROOT" is passed on as an
  // ordinary identifier. Quotes and backslashes get a backslash in front. A query given by the
  // caller replaces the folder condition completely, even when it is empty.
  const std::vector<Case> cases = {
      {json::object(), "'root' in parents and trashed = false"},
      {{{"folderId", "root"}}, "'root' in parents and trashed = false"},
      {{{"folderId", nullptr}}, "'root' in parents and trashed = false"},
      {{{"folderId", "ROOT"}}, "'ROOT' in parents and trashed = false"},
      {{{"folderId", "it's\\here"}}, "'it\\'s\\\\here' in parents and trashed = false"},
      {{{"folderId", "x"}, {"query", "name contains 'plan'"}}, "name contains 'plan'"},
      {{{"query", ""}}, ""},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["accountId"] = kAccount;
    ASSERT_TRUE(call("list_drive_files", args)) << args.dump();
    EXPECT_EQ(sent_q(google_->seen(FakeGoogle::kFiles).back()), c.q) << args.dump();
  }
  // A folder identifier with a quote cannot end the literal: the fake finds that very folder.
  google_->files.push_back(drive_file("in-odd", "odd", "a' or 'b"));
  auto odd = call("list_drive_files", {{"accountId", kAccount}, {"folderId", "a' or 'b"}});
  ASSERT_TRUE(odd) << odd.error();
  // Without the escaping, the quote would close the literal and the rest would be read as a
  // further condition.
  ASSERT_EQ((*odd)["files"].size(), 1u);
  EXPECT_EQ((*odd)["files"][0]["id"], "in-odd");
}

TEST_F(DriveTest, FilesAreMappedOntoTheSharedRecord) {
  // Drive sends sizes as text, so "+7" has to become the number 7, and the unknown owners field is
  // ignored.
  google_->files.push_back({{"id", "d1"},
                            {"name", "Plan"},
                            {"mimeType", "application/vnd.google-apps.document"},
                            {"size", "+7"},
                            {"modifiedTime", "2024-05-01T10:00:00.000Z"},
                            {"parents", {"root"}},
                            {"webViewLink", "https://docs.example/d1"},
                            {"owners", {{{"x", 1}}}}});
  // No parents and a size that is not a number. The entry can be reached only through the shared
  // listing, so the root listing below must show d1 alone.
  google_->files.push_back(
      {{"id", "s1"}, {"name", "Shared"}, {"mimeType", "image/png"}, {"size", "12x"}});
  google_->shared.insert("s1");
  auto root = call("list_drive_files", {{"accountId", kAccount}});
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(
      root->dump(),
      R"({"files":[{"id":"d1","name":"Plan","mime_type":"application/vnd.google-apps.document",)"
      R"("size":7,"modified_time":"2024-05-01T10:00:00.000Z","parents":["root"],)"
      R"("web_view_link":"https://docs.example/d1","icon_link":null,"thumbnail_link":null}],)"
      R"("next_page_token":null})");
  auto shared = call("list_shared_drive_files", {{"accountId", kAccount}});
  ASSERT_TRUE(shared) << shared.error();
  // Missing values become null, except that missing parents become an empty list. The unreadable
  // size also becomes null instead of failing the entry.
  EXPECT_EQ((*shared)["files"].dump(),
            R"([{"id":"s1","name":"Shared","mime_type":"image/png","size":null,)"
            R"("modified_time":null,"parents":[],"web_view_link":null,"icon_link":null,)"
            R"("thumbnail_link":null}])");
  EXPECT_EQ(sent_q(google_->seen(FakeGoogle::kFiles).back()),
            "sharedWithMe = true and trashed = false");

  // One entry without its type spoils the whole page.
  google_->files.push_back({{"id", "bad"}, {"name", "no type"}, {"parents", {"root"}}});
  EXPECT_EQ(error_of(call("list_drive_files", {{"accountId", kAccount}})),
            "Failed to parse Drive file list: error decoding response body");
  // The scripted answer has status 200 but no file list, which counts as an empty page. The token
  // is kept, so a caller can still go on to the next page.
  google_->fail(FakeGoogle::kFiles, {200, R"({"nextPageToken":"n"})", {}});
  EXPECT_EQ(call("list_drive_files", {{"accountId", kAccount}})->dump(),
            R"({"files":[],"next_page_token":"n"})");
}

// Drive identifiers travel as one path segment, whatever they hold.
TEST_F(DriveTest, FileIdentifiersArePercentEncodedAsOnePathSegment) {
  // The slash, question mark and hash would each change the meaning of the URL if sent as they
  // are, and the last character takes two bytes in UTF-8, hence two escapes in the target.
  const std::string id = "a/b?c#d \xc3\xa9";
  google_->files.push_back(drive_file(id, "odd id", "root"));
  auto file = call("get_drive_file", {{"accountId", kAccount}, {"fileId", id}});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ((*file)["id"], id);
  EXPECT_EQ(google_->seen(FakeGoogle::kFile).back().target,
            "/drive/v3/files/a%2Fb%3Fc%23d%20%C3%A9?fields=id,name,mimeType,size,modifiedTime,"
            "parents,webViewLink,iconLink,thumbnailLink");

  google_->media[id] = "bytes";
  TempDir dir;
  // The download builds its own URL, so the encoding is checked here as well as for the metadata.
  auto saved = google::download_drive_file(recording_app(), kAccount, id, dir.path() / "out");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(google_->seen(FakeGoogle::kMedia).back().target,
            "/drive/v3/files/a%2Fb%3Fc%23d%20%C3%A9?alt=media");
  // The only unusual thing in this answer is the size, sent as a JSON number instead of text. That
  // fails the decoding, unlike text that does not parse, which gives null.
  google_->fail(FakeGoogle::kFile, {200, R"({"id":"x","name":"y","mimeType":"z","size":3})", {}});
  EXPECT_EQ(error_of(call("get_drive_file", {{"accountId", kAccount}, {"fileId", id}})),
            "Failed to parse Drive file: error decoding response body");
}

TEST_F(DriveTest, AGoogleDocumentIsExportedToDisk) {
  google_->files.push_back(
      drive_file("doc-1", "Notes", "root", "application/vnd.google-apps.document"));
  google_->exports[{"doc-1", "text/markdown"}] = "# Notes\n\nbody\n";
  auto listed = call("list_drive_files", {{"accountId", kAccount}});
  ASSERT_TRUE(listed) << listed.error();
  // The identifier is taken from the listing and not written out again, so the listed record must
  // be enough to start an export.
  const std::string id = (*listed)["files"][0]["id"].get<std::string>();

  TempDir dir;
  const fs::path out = dir.path() / "notes.md";
  auto exported = google::export_drive_file(recording_app(), kAccount, id, "text/markdown", out);
  ASSERT_TRUE(exported) << exported.error();
  // "# Notes" is 7 bytes, the two line ends bring it to 9, "body" to 13 and the last line end to
  // 14.
  EXPECT_EQ(exported->bytes, 14u);
  EXPECT_EQ(read_all(out), "# Notes\n\nbody\n");
  EXPECT_EQ(google_->seen(FakeGoogle::kExport).back().target,
            "/drive/v3/files/doc-1/export?mimeType=text%2Fmarkdown");

  // A refused export leaves what was there, and nothing beside it.
  google_->fail(FakeGoogle::kExport, {403, "export too large", {}});
  EXPECT_EQ(
      error_of(google::export_drive_file(recording_app(), kAccount, id, "text/markdown", out)),
      "Export Drive file failed: 403 Forbidden - export too large");
  EXPECT_EQ(read_all(out), "# Notes\n\nbody\n");
  // The data goes to a file with this ending first, which has to be removed when the export fails.
  EXPECT_FALSE(fs::exists(dir.path() / "notes.md.part"));
}

TEST_F(DriveTest, ABinaryFileIsStreamedToDiskWithinItsLimits) {
  // 3 MiB and 17 bytes, so the content does not end on a round block size and a lost tail would
  // show.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 131) % 251);
  google_->media["bin-1"] = content;
  TempDir dir;
  const fs::path out = dir.path() / "file.bin";
  auto saved = google::download_drive_file(recording_app(), kAccount, "bin-1", out);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->bytes, content.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(read_all(out) == content);

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next download starts.
  std::ofstream(out, std::ios::binary) << "older";
  google::DownloadLimits small;
  // The limit of 1048576 bytes is about a third of the content, so the download must stop partway,
  // and the error has to name the limit.
  small.max_bytes = 1024 * 1024;
  const auto capped = google::download_drive_file(recording_app(), kAccount, "bin-1", out, small);
  const std::string capped_error = error_of(capped);
  EXPECT_TRUE(capped_error.starts_with("Failed to ")) << capped_error;
  EXPECT_NE(capped_error.find("1048576"), std::string::npos) << capped_error;

  google::DownloadLimits stopped;
  // Asks to stop from the very first check, so the download cannot complete.
  stopped.cancelled = [] { return true; };
  EXPECT_EQ(error_of(google::download_drive_file(recording_app(), kAccount, "bin-1", out, stopped)),
            "Failed to download Drive file: the request was cancelled");
  // Read after both the capped and the cancelled download: neither may touch the existing file or
  // leave its partial file behind.
  EXPECT_EQ(read_all(out), "older");
  EXPECT_FALSE(fs::exists(dir.path() / "file.bin.part"));

  EXPECT_EQ(
      error_of(google::download_drive_file(recording_app(), kAccount, "missing", out)),
      R"(Download Drive file failed: 404 Not Found - {"error":{"code":404,"message":"Requested entity was not found."}})");
}

} // namespace
} // namespace vellumark::testing
