#pragma once
// One source of every kind a person can select, each with a sentence of its own that its
// document must carry: local files and a folder, a Gmail thread with an attachment, an Outlook
// conversation, a Drive file, a OneDrive file, a OneNote page, an EPUB book in the Digital
// Editions folder and a web page. The remote ones are served by the fakes of `RemoteBuild`.

#include "support/book_fixtures.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/gmail_messages.hpp"
#include "support/http_server.hpp"
#include "support/remote_build.hpp"
#include "support/table_call.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vellumark::testing {

struct MixedSource {
  std::string item;     // the selected-item string
  std::string sentence; // text only this source's document holds
};

class MixedSources {
public:
  // Local files under `home`/notes; the remote sources on the fakes; the web page on `web`.
  // Web pages and books are known per project, so `project_id` is the project they are for.
  MixedSources(const std::filesystem::path& home, FakeGoogle& google, FakeGraph& graph,
               TestHttpServer& web)
      : home_(home), google_(google), graph_(graph), web_(web) {}

  // Writes and registers every source; call once the project exists.
  void add_all(const std::string& project_id) {
    namespace fs = std::filesystem;
    const fs::path notes = home_ / "notes";
    local("alpha", notes / "alpha.txt", "Alpha notes about the harbour wall.");
    local("bravo", notes / "bravo.md", "# Bravo\n\nBravo minutes of the tide board.");
    local("charlie", notes / "charlie.csv", "name,role\nCharlie keeper,lighthouse\n");
    local("delta", notes / "sub" / "delta.txt", "Delta log from the pier folder.");
    sources_["sub"] = {(notes / "sub").string(), "Delta log from the pier folder."};
    sentences_["charlie"] = "Charlie keeper";

    const std::string gmail_item = std::string("email-thread://google/") + kGoogleAccount + "/th-9";
    google_.threads["th-9"] = {
        {"id", "th-9"},
        {"messages",
         {gmail_message("m-9", "th-9", 1000, "Ferry timetable",
                        "<p>Gmail thread about the ferry timetable.</p>",
                        {{{"mimeType", "text/plain"},
                          {"filename", "fares.txt"},
                          {"body", {{"attachmentId", "att-fares"}, {"size", 40}}}}})}}};
    const std::string fares = "Attached fares for the winter ferry.\n";
    google_.attachments[{"m-9", "att-fares"}] =
        nlohmann::json{{"size", fares.size()}, {"data", gmail_b64(fares)}}.dump();
    sources_["gmail"] = {gmail_item, "Gmail thread about the ferry timetable."};
    sources_["gmail_attachment"] = {"", "Attached fares for the winter ferry."};

    const std::string outlook_item =
        std::string("email-thread://microsoft/") + kMicrosoftAccount + "/conv-9";
    graph_.reply(
        "/v1.0/me/messages",
        {200,
         nlohmann::json{{"value",
                         {{{"id", "o-9"},
                           {"conversationId", "conv-9"},
                           {"subject", "Dredging schedule"},
                           {"receivedDateTime", "2024-01-02T10:00:00Z"},
                           {"from", {{"emailAddress", {{"name", "Olga"}, {"address", "o@x.org"}}}}},
                           {"toRecipients", nlohmann::json::array()},
                           {"body",
                            {{"contentType", "html"},
                             {"content", "<p>Outlook conversation on the dredging schedule.</p>"}}},
                           {"hasAttachments", false}}}}}
             .dump(),
         "application/json",
         {}});
    sources_["outlook"] = {outlook_item, "Outlook conversation on the dredging schedule."};

    google_.files.push_back({{"id", "drv-9"},
                             {"name", "berths.txt"},
                             {"mimeType", "text/plain"},
                             {"modifiedTime", "2026-01-05T10:00:00.000Z"}});
    google_.media["drv-9"] = "Drive file listing the winter berths.";
    sources_["drive"] = {std::string("cloud://google/") + kGoogleAccount + "/drv-9",
                         "Drive file listing the winter berths."};

    graph_.reply("/v1.0/me/drive/items/od-9",
                 {200,
                  nlohmann::json{{"id", "od-9"},
                                 {"name", "tides.txt"},
                                 {"size", 30},
                                 {"lastModifiedDateTime", "2026-02-01T08:00:00Z"},
                                 {"file", {{"mimeType", "text/plain"}}}}
                      .dump(),
                  "application/json",
                  {}});
    graph_.reply("/v1.0/me/drive/items/od-9/content",
                 {200, "OneDrive table of the spring tides.", "application/octet-stream", {}});
    sources_["onedrive"] = {std::string("cloud://microsoft/") + kMicrosoftAccount + "/od-9",
                            "OneDrive table of the spring tides."};

    graph_.reply("/v1.0/me/onenote/pages/page-9",
                 {200,
                  nlohmann::json{{"id", "page-9"},
                                 {"title", "Buoys"},
                                 {"lastModifiedDateTime", "2026-02-03T09:00:00Z"}}
                      .dump(),
                  "application/json",
                  {}});
    graph_.reply("/v1.0/me/onenote/pages/page-9/content",
                 {200,
                  "<html><body><p>OneNote page on the channel buoys.</p></body></html>",
                  "text/html; charset=utf-8",
                  {}});
    sources_["onenote"] = {std::string("cloud://microsoft/") + kMicrosoftAccount +
                               "/onenote/page-9",
                           "OneNote page on the channel buoys."};

    EpubSpec book;
    book.title = "Gull Island";
    book.creators = {"Ed Heron"};
    book.chapter_text = "Book chapter on the gulls of the island.";
    write_bytes(home_ / "Documents" / "Digital Editions" / "gull.epub", epub_bytes(book));
    const auto books = call_ok("list_epub_books", {{"projectId", project_id}});
    EXPECT_EQ(books.size(), 1u);
    if (books.size() == 1)
      sources_["book"] = {"epub://" + books[0]["library_fingerprint"].get<std::string>() + "/" +
                              books[0]["epub_id"].get<std::string>(),
                          "Book chapter on the gulls of the island."};

    web_.server().Get("/pilot", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Pilot Notes</title></head>"
                      "<body><p>Web page of the harbour pilot.</p></body></html>",
                      "text/html");
    });
    const auto page =
        call_ok("upsert_online_source", {{"projectId", project_id}, {"url", web_.url("/pilot")}});
    sources_["web"] = {"web://" + page["id"].get<std::string>(), "Web page of the harbour pilot."};
  }

  // The names of the sources one can select, in a fixed order.
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> all = {"alpha",   "bravo",   "charlie", "sub",
                                                 "gmail",   "outlook", "drive",   "onedrive",
                                                 "onenote", "book",    "web"};
    return all;
  }

  const MixedSource& operator[](const std::string& name) const { return sources_.at(name); }

  std::vector<std::string> items(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names)
      out.push_back(sources_.at(n).item);
    return out;
  }

  // The sentences an export of the selection must hold, and those it must not.
  std::vector<std::string> sentences(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names) {
      out.push_back(sentence_of(n));
      if (n == "gmail")
        out.push_back(sources_.at("gmail_attachment").sentence);
    }
    return out;
  }
  std::vector<std::string> absent_sentences(const std::vector<std::string>& selected) const {
    std::vector<std::string> out;
    for (const auto& n : names()) {
      if (std::find(selected.begin(), selected.end(), n) == selected.end())
        out.push_back(sentence_of(n));
    }
    return out;
  }

  // Gives a local file new text; the sentence it must show changes with it.
  void rewrite(const std::string& name, const std::string& text) {
    write_bytes(sources_.at(name).item, text);
    sources_[name].sentence = text;
    sentences_.erase(name);
  }

private:
  std::string sentence_of(const std::string& name) const {
    const auto it = sentences_.find(name);
    return it != sentences_.end() ? it->second : sources_.at(name).sentence;
  }

  void local(const std::string& name, const std::filesystem::path& path, const std::string& text) {
    write_bytes(path, text);
    sources_[name] = {path.string(), text.substr(text.find_first_not_of("# \n"))};
    if (name == "bravo")
      sentences_[name] = "Bravo minutes of the tide board.";
  }

  std::filesystem::path home_;
  FakeGoogle& google_;
  FakeGraph& graph_;
  TestHttpServer& web_;
  std::map<std::string, MixedSource> sources_;
  std::map<std::string, std::string> sentences_; // where the sentence is not the whole text
};

} // namespace vellumark::testing
