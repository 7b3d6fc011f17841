// OneDrive folders and the flat OneNote page list through the command table against the fake
// Graph, and the status errors of every listing command.
#include "microsoft/drive_listings.hpp"
#include "microsoft/graph_client.hpp"
#include "microsoft/graph_records.hpp"
#include "microsoft_fixture.hpp"

#include <fmt/format.h>

namespace vellumark::microsoft {
namespace {

using nlohmann::json;
// Records are written in their own key order.
using ojson = nlohmann::ordered_json;
using testing::GraphReply;
using testing::kToken;

// The tests compare this whole string with the query the fake recorded, so a change in the order
// of the selected fields fails them as much as a missing field does.
constexpr const char* kSelect =
    "$top=200&$select=id,name,size,lastModifiedDateTime,file,folder,package,parentReference";

// Each test sets the fake Graph's replies first, runs a command, and then checks both the
// command's value and the request the fake saw.
class DriveTest : public testing::MicrosoftTest {
protected:
  // Builds a file record as Graph lists it. Its parentReference says "p", yet no test expects "p"
  // back: the parents of a listed file come from the folder the caller asked for.
  static json file(const std::string& id, const std::string& name,
                   const char* mime = "text/plain") {
    return {{"id", id},
            {"name", name},
            {"size", 12},
            {"lastModifiedDateTime", "2024-01-02T03:04:05Z"},
            {"file", {{"mimeType", mime}}},
            {"parentReference", {{"id", "p"}}}};
  }
};

TEST_F(DriveTest, TheRootListsItsFilesAndCountsTheNotebooksLeftOut) {
  std::vector<json> items;
  // 197 files and the three notebooks below make 200 items, a full page at the $top=200 of the
  // request.
  for (int i = 0; i < 197; ++i)
    items.push_back(file(fmt::format("f{}", i), fmt::format("file{}.txt", i)));
  // The three are recognised in different ways: an upper-case .ONE name with a OneNote mime type,
  // a package of type OneNote with a plain name, and a .one name on a record that is also a
  // folder.
  items.push_back(file("nb1", "Work.ONE", "application/msonenote"));
  items.push_back({{"id", "nb2"}, {"name", "Notebook"}, {"package", {{"type", "OneNote"}}}});
  items.push_back({{"id", "nb3"}, {"name", "Folder.one"}, {"folder", {{"childCount", 2}}}});
  // The fake's own address takes the place of {base}, so the next link passes for one under the
  // Graph root and can be followed.
  reply_json(
      "/v1.0/me/drive/root/children",
      {{"value", items}, {"@odata.nextLink", "{base}/v1.0/me/drive/root/children?$skiptoken=x"}});
  auto r = run("list_microsoft_drive_children", {{"folderId", "root"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(graph_->seen("/v1.0/me/drive/root/children")[0].query, kSelect);
  EXPECT_EQ((*r)["files"].size(), 197u);
  EXPECT_EQ((*r)["omitted_count"], 3);
  // Comparing the dumped text pins the key order as well as the values, and shows that the links
  // are written as null instead of being left out.
  EXPECT_EQ((*r)["files"][0].dump(), ojson({{"id", "f0"},
                                            {"name", "file0.txt"},
                                            {"mime_type", "text/plain"},
                                            {"size", 12},
                                            {"modified_time", "2024-01-02T03:04:05Z"},
                                            {"parents", {"root"}},
                                            {"web_view_link", nullptr},
                                            {"icon_link", nullptr},
                                            {"thumbnail_link", nullptr}})
                                         .dump());
  // The conversion to a string throws on null, so a listing that lost its next link ends the test
  // here.
  const std::string next = (*r)["next_page_token"];

  // The next page is the link itself, whatever folder the call names; files keep that folder.
  reply_json("/v1.0/me/drive/root/children", {{"value", {file("g", "g.md")}}});
  auto second = run("list_microsoft_drive_children", {{"folderId", "other"}, {"pageToken", next}});
  ASSERT_TRUE(second) << second.error();
  // The query holds only what the link carried. Adding the usual $top and $select to a page link
  // would show up here.
  EXPECT_EQ(graph_->seen("/v1.0/me/drive/root/children")[1].query, "$skiptoken=x");
  EXPECT_EQ((*second)["files"][0]["parents"], json({"other"}));
  EXPECT_TRUE((*second)["next_page_token"].is_null());
  EXPECT_EQ((*second)["omitted_count"], 0);
}

TEST_F(DriveTest, OtherFoldersAreItemsByEncodedIdentifier) {
  // In the path "!" becomes %21 and "/" becomes %2F; a bare slash would split the identifier into
  // two segments. In the records, a folder value of false still makes a folder and wins over the
  // file entry, while null means no folder. With no mime type to be had, the type falls back to
  // application/octet-stream.
  reply_json("/v1.0/me/drive/items/A%21b%2Fc/children",
             {{"value",
               {{{"id", "d"}, {"name", "Both"}, {"folder", false}, {"file", {{"mimeType", "x/y"}}}},
                {{"id", "n"}, {"name", "NullFolder"}, {"folder", nullptr}},
                {{"id", "s"}, {"name", "NoSize"}, {"size", nullptr}, {"file", json::object()}}}}});
  // Only the lower-case "root" is the alias for the drive's root; "ROOT" is requested like any
  // other item identifier.
  reply_json("/v1.0/me/drive/items/ROOT/children", {{"value", json::array()}});
  // An empty folder identifier is requested as it stands, which leaves an empty path segment, but
  // the files it lists are given the parent "root".
  reply_json("/v1.0/me/drive/items//children", {{"value", {file("e", "e.txt")}}});

  auto r = run("list_microsoft_drive_children", {{"folderId", "A!b/c"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(graph_->seen("/v1.0/me/drive/items/A%21b%2Fc/children")[0].query, kSelect);
  const json& files = (*r)["files"];
  EXPECT_EQ(files[0]["mime_type"], "application/vnd.microsoft.graph.folder");
  EXPECT_EQ(files[1]["mime_type"], "application/octet-stream");
  EXPECT_TRUE(files[2]["size"].is_null());
  EXPECT_EQ(files[2]["mime_type"], "application/octet-stream");
  EXPECT_EQ(files[0]["parents"], json({"A!b/c"}));

  ASSERT_TRUE(run("list_microsoft_drive_children", {{"folderId", "ROOT"}}));
  EXPECT_EQ(graph_->seen("/v1.0/me/drive/items/ROOT/children").size(), 1u);
  auto empty = run("list_microsoft_drive_children", {{"folderId", ""}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["files"][0]["parents"], json({"root"}));

  // The extra pair of braces makes "value" an array holding one object. A size of 12.5 is no
  // integer, and one such record fails the whole listing instead of being skipped.
  reply_json("/v1.0/me/drive/root/children", {{"value", {{{"id", "x"}, {"size", 12.5}}}}});
  auto bad = run("list_microsoft_drive_children", {{"folderId", "root"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Parse OneDrive children: invalid type: floating point "))
      << bad.error();
}

TEST_F(DriveTest, OneNotePagesAreOneFlatListLabelledBySection) {
  // The four pages cover the label's fallbacks. A missing title becomes "Untitled page" and a null
  // section becomes "Section", but strings that are present and empty are kept, so p4 is labelled
  // with the bare dash and its spaces.
  reply_json("/v1.0/me/onenote/pages",
             {{"value",
               {{{"id", "p1"}, {"title", "Plan"}, {"parentSection", {{"displayName", "Work"}}}},
                {{"id", "p2"}, {"parentSection", {{"displayName", "Home"}}}},
                {{"id", "p3"}, {"title", "Loose"}, {"parentSection", nullptr}},
                {{"id", "p4"}, {"title", ""}, {"parentSection", {{"displayName", ""}}}}}},
              {"@odata.nextLink", "{base}/v1.0/me/onenote/pages?$skip=100"}});
  auto r = run("list_microsoft_onenote_pages_flat");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(graph_->seen("/v1.0/me/onenote/pages")[0].query,
            "$top=100&$select=id,title&$expand=parentSection");
  EXPECT_EQ(r->dump(),
            ojson({{"pages",
                    {{{"id", "p1"}, {"title", "Plan"}, {"display_label", "Work \u2014 Plan"}},
                     {{"id", "p2"},
                      {"title", "Untitled page"},
                      {"display_label", "Home \u2014 Untitled page"}},
                     {{"id", "p3"}, {"title", "Loose"}, {"display_label", "Section \u2014 Loose"}},
                     {{"id", "p4"}, {"title", ""}, {"display_label", " \u2014 "}}}},
                   {"next_page_token", graph_->base() + "/v1.0/me/onenote/pages?$skip=100"}})
                .dump());

  reply_json("/v1.0/me/onenote/pages", {{"value", json::array()}});
  // The token goes back exactly as it was handed out, a full address, and the request that follows
  // carries only that address's own query.
  auto last = run("list_microsoft_onenote_pages_flat", {{"pageToken", (*r)["next_page_token"]}});
  ASSERT_TRUE(last) << last.error();
  // The text shows that the last page still has the next_page_token key, with null as its value.
  EXPECT_EQ(last->dump(), R"({"pages":[],"next_page_token":null})");
  EXPECT_EQ(graph_->seen("/v1.0/me/onenote/pages")[1].query, "$skip=100");
}

TEST_F(DriveTest, OneNoteWithoutItsPermissionSaysSo) {
  graph_->reply("/v1.0/me/onenote/pages", GraphReply{403, "no notes", "text/plain", {}});
  auto denied = run("list_microsoft_onenote_pages_flat");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "OneNote permission denied (403). Ensure Notes.Read is granted and "
                            "re-connect the account. Microsoft Graph HTTP 403 Forbidden: no notes");
  // Another status is no refusal, whatever its body says.
  graph_->reply("/v1.0/me/onenote/pages", GraphReply{503, "retry in 403 s", "text/plain", {}});
  auto busy = run("list_microsoft_onenote_pages_flat");
  ASSERT_FALSE(busy);
  // The body is quoted in the error, so a check that searched the finished text for 403 would
  // wrongly give the permission advice here.
  EXPECT_EQ(busy.error(), "Microsoft Graph HTTP 503 Service Unavailable: retry in 403 s");
}

// Every listing answers Graph's refusals with the status and the body, and writes no partial
// page; the OneNote list's 403 is worded above.
TEST_F(DriveTest, StatusErrorsOfEveryListingCommand) {
  // The path is the one whose reply is turned into an error while the command runs.
  struct Command {
    std::string name;
    json args;
    std::string path;
  };
  // Some commands share a path, such as /v1.0/me/messages. That works because a new reply for a
  // path replaces the one before it.
  const std::vector<Command> commands = {
      {"list_microsoft_mail_folders", json::object(), "/v1.0/me/mailFolders"},
      {"get_microsoft_inbox_folder", json::object(), "/v1.0/me/mailFolders/inbox"},
      {"list_microsoft_messages", {{"folderId", "f"}}, "/v1.0/me/mailFolders/f/messages"},
      {"search_microsoft_messages", {{"folderId", "f"}, {"searchQuery", "q"}}, "/v1.0/me/messages"},
      {"list_microsoft_messages_for_conversation", {{"conversationId", "c"}}, "/v1.0/me/messages"},
      {"get_microsoft_message", {{"messageId", "m"}}, "/v1.0/me/messages/m"},
      {"microsoft_graph_messages", json::object(), "/v1.0/me/messages"},
      {"microsoft_graph_drive_root_children", json::object(), "/v1.0/me/drive/root/children"},
      {"list_microsoft_drive_children", {{"folderId", "root"}}, "/v1.0/me/drive/root/children"},
      {"list_microsoft_onenote_pages_flat", json::object(), "/v1.0/me/onenote/pages"},
  };
  const std::vector<std::pair<int, std::string>> statuses = {{401, "401 Unauthorized"},
                                                             {404, "404 Not Found"},
                                                             {429, "429 Too Many Requests"},
                                                             {500, "500 Internal Server Error"}};
  // Both folder paths get a good reply before the loop, so a command that asks for both meets an
  // error only at the path under test.
  reply_json("/v1.0/me/mailFolders/inbox", {{"id", "in"}});
  reply_json("/v1.0/me/mailFolders", {{"value", json::array()}});
  for (const auto& command : commands) {
    for (const auto& [status, text] : statuses) {
      SCOPED_TRACE(command.name + " " + text);
      // Doubled braces are fmt's escape for single ones, so status 404 gives
      // {"error":{"code":"E404"}}.
      const std::string body = fmt::format(R"({{"error":{{"code":"E{}"}}}})", status);
      graph_->reply(command.path, GraphReply{status, body, "application/json", {}});
      auto r = run(command.name, command.args);
      // The message is evaluated only when the assertion fails, which is just when r holds a value
      // to dump.
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), "Microsoft Graph HTTP " + text + ": " + body);
    }
    // Puts a good reply back so that the last status, 500, does not leak into a later command that
    // also uses this path. The inbox is answered as a single record, the other paths as an empty
    // list.
    reply_json(command.path, command.path == "/v1.0/me/mailFolders/inbox"
                                 ? json({{"id", "in"}})
                                 : json({{"value", json::array()}}));
  }
}

// These checks call the functions directly and need neither a server nor an account.
TEST(DriveItemTest, NotebooksAndFoldersAreToldApart) {
  auto item = [](std::string name) {
    GraphDriveItem i;
    i.id = "x";
    i.name = std::move(name);
    return i;
  };
  // The .one ending counts in any letter case, but only at the very end of the name, so
  // "Notes.one.txt" is an ordinary file.
  EXPECT_TRUE(graph_item_has_onenote_package(item("Notes.One")));
  EXPECT_FALSE(graph_item_has_onenote_package(item("Notes.one.txt")));
  auto packaged = item("Notebook");
  // The package type is compared without regard to case, and a package that names no type does not
  // make a notebook.
  packaged.package = GraphPackage{"ONENOTE"};
  EXPECT_TRUE(graph_item_has_onenote_package(packaged));
  packaged.package = GraphPackage{std::nullopt};
  EXPECT_FALSE(graph_item_has_onenote_package(packaged));

  // An item read alone converts and maps as a listed one, with the parent "root".
  auto single = read_drive_item_single(
      R"({"id":"i1","name":"deck.pptx","size":0,"folder":null,"file":{"mimeType":"a/b"}})");
  ASSERT_TRUE(single) << single.error();
  auto mapped = graph_drive_item_to_drive_file(single->item, "root");
  EXPECT_EQ(mapped.parents, std::vector<std::string>{"root"});
  // The null folder does not count as one, so the file's own mime type is used.
  EXPECT_EQ(mapped.mime_type, "a/b");
  // An empty file keeps its size of 0, unlike the null that stands for an unknown size in the
  // listings.
  EXPECT_EQ(mapped.size, 0);
}

} // namespace
} // namespace vellumark::microsoft
