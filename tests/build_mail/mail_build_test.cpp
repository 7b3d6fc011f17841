// Mail threads built through the command table, as the page builds them, against a fake Gmail
// and a fake Graph with real stored tokens.

#include "convert/sandbox/conversion_budget.hpp"
#include "pack/build_state.hpp"
#include "support/docx_fixture.hpp"
#include "support/gmail_messages.hpp"
#include "support/pdf_writer.hpp"
#include "support/remote_build.hpp"
#include "utils/base64.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::gmail_attachment;
using testing::gmail_b64;
using testing::gmail_message;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::payloads;
using testing::stages;

using testing::kGoogleAccount;
using testing::kMicrosoftAccount;
// The attachment whose download the cancel test holds open.
constexpr const char* kSlowAttachment = "slow";

// Builds one message in the shape of a Graph message listing. The conversation id is fixed to
// conv-1, the id kConversation asks for, so each message made here belongs to that one thread.
// Passing true for has_attachments goes with an attachments reply registered for the same message
// id, as outlook_conversation does for o-2.
json outlook_message(const std::string& id, const std::string& received, const std::string& body,
                     bool has_attachments) {
  return {{"id", id},
          {"conversationId", "conv-1"},
          {"subject", "Outlook subject"},
          {"receivedDateTime", received},
          {"from", {{"emailAddress", {{"name", "Olga"}, {"address", "olga@example.org"}}}}},
          {"toRecipients", json::array()},
          {"body", {{"contentType", "html"}, {"content", body}}},
          {"hasAttachments", has_attachments}};
}

// A test first fills the fakes google_ and graph_, then makes a project from thread addresses,
// runs vellumark_project through the command table and reads the result from the pack folder, the
// logs and the events. The fakes must hold their replies before the build starts, because the
// build fetches from them while it runs.
class MailBuild : public testing::RemoteBuild {
protected:
  // The pattern leaves the message id open and fixes only the attachment id, so a thread reaches
  // the slow handler just by listing an attachment under kSlowAttachment. The handler captures the
  // fixture and runs on the fake server's thread while the test's own thread is inside the build
  // call.
  void add_routes(testing::FakeRemote& remote) override {
    remote.server().Get(std::string(R"(/gmail/v1/users/me/messages/[^/]+/attachments/)") +
                            kSlowAttachment,
                        [this](const httplib::Request&, httplib::Response& res) { slow(res); });
  }

  // Cancels the build through the command table, then sends the body a little at a time until
  // the client goes away.
  void slow(httplib::Response& res) {
    // The cancel is requested before a byte of the body goes out, so the build is certainly
    // waiting on this download when it arrives. EXPECT rather than ASSERT lets the handler carry
    // on after a failure and still give the client a body.
    auto cancelled = call("cancel_vellumark", json::object());
    EXPECT_TRUE(cancelled);
    // httplib calls this provider again and again until it returns false or the sink is done. The
    // first call opens the JSON string with its 9 characters, and each call adds one whole base64
    // group of four, so the data would still be well-formed JSON and base64 if the download ran to
    // the end.
    res.set_chunked_content_provider("application/json",
                                     [this](std::size_t, httplib::DataSink& sink) {
                                       if (slow_chunks_ == 0 && !sink.write("{\"data\":\"", 9))
                                         return false;
                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                       if (!sink.write("QUFB", 4))
                                         return false;
                                       // The counter goes up only after a chunk was written, so a
                                       // client that disconnects leaves it below kSlowChunks. The
                                       // cancel test relies on that to tell a download that was
                                       // stopped from one that finished.
                                       if (++slow_chunks_ >= kSlowChunks) {
                                         sink.write("\"}", 2);
                                         sink.done();
                                       }
                                       return true;
                                     });
  }

  // Stores the reply under the pair of message id and attachment id, since the same attachment id
  // may occur in several messages. The bytes are wrapped as JSON with their size and Gmail's
  // base64 form. An attachment that a thread lists but that is not stored here is one the fake
  // cannot deliver, as with att-gone.
  void attach(const std::string& message, const std::string& id, const std::string& bytes) {
    google_->attachments[{message, id}] =
        json{{"size", bytes.size()}, {"data", gmail_b64(bytes)}}.dump();
  }

  // Thread th-1: a PDF and a DOCX in its first message, the same PDF again in the second, and a
  // small image; thread th-2: an attachment the service cannot deliver.
  void gmail_threads(const std::string& pdf_id = "att-pdf") {
    pdf_ = testing::build_pdf({testing::page(testing::text_at(72, 720, "Quarterly revenue rose"))});
    docx_ = testing::docx_package(
        testing::docx_document_xml(testing::w_para(testing::w_run("Budget notes for the board"))));
    // Assigning the whole thread means a second call replaces the first version. The copy in m-2
    // has another id and another file name than the PDF in m-1 but the same bytes, so neither id
    // nor name gives the duplicate away. The first name carries a Windows path, of which the built
    // document is expected to show only report.pdf.
    google_->threads["th-1"] = {
        {"id", "th-1"},
        {"messages",
         {gmail_message(
              "m-1", "th-1", 1000, "Quarterly plan", "<p>See the report.</p>",
              {gmail_attachment("..\\drafts\\report.pdf", "application/pdf", pdf_id, pdf_.size()),
               gmail_attachment("budget.docx",
                                "application/vnd.openxmlformats-officedocument."
                                "wordprocessingml.document",
                                "att-docx", docx_.size()),
               gmail_attachment("logo.png", "image/png", "att-logo", 2000)}),
          gmail_message(
              "m-2", "th-1", 2000, "Re: Quarterly plan", "<p>Again.</p>",
              {gmail_attachment("copy.pdf", "application/pdf", "att-copy", pdf_.size())})}}};
    // The bytes stay under att-pdf whatever pdf_id is. With kSlowAttachment the thread lists the
    // slow id instead, and the request goes to the slow route rather than to these bytes. The logo
    // gets no bytes because it is to be skipped as a small image.
    attach("m-1", "att-pdf", pdf_);
    attach("m-1", "att-docx", docx_);
    attach("m-2", "att-copy", pdf_);
    google_->threads["th-2"] = {
        {"id", "th-2"},
        {"messages",
         {gmail_message("m-3", "th-2", 3000, "Broken attachment", "<p>Notes attached.</p>",
                        {gmail_attachment("notes.txt", "text/plain", "att-gone", 50)})}}};
  }

  // One conversation of two messages listed newest first; the older one's listed body is blank,
  // the newer one carries a file, an item, a reference and an inline image.
  void outlook_conversation() {
    // The body of o-1 is three spaces, which must count as no body at all and cause a request for
    // that message alone; the next reply answers it. The listing is newest first so that the test
    // can tell whether the build sorts by date.
    graph_->reply("/v1.0/me/messages",
                  {200,
                   json{{"value",
                         {outlook_message("o-2", "2024-01-02T10:00:00Z",
                                          "<p>Second Outlook message</p>", true),
                          outlook_message("o-1", "2024-01-01T10:00:00Z", "   ", false)}}}
                       .dump(),
                   "application/json",
                   {}});
    graph_->reply(
        "/v1.0/me/messages/o-1",
        {200,
         json{{"id", "o-1"},
              {"body", {{"contentType", "html"}, {"content", "<p>First Outlook message</p>"}}}}
             .dump(),
         "application/json",
         {}});
    // Only att-txt has a content reply, because the other three are to be listed as skipped
    // without a download. The item is also marked inline, yet the test expects the reason for an
    // embedded item, so the kind has to be looked at before the inline flag. The item and the
    // reference have no content type, which tests the default type in their rows.
    const json list = {{"value",
                        {{{"@odata.type", "#microsoft.graph.fileAttachment"},
                          {"id", "att-txt"},
                          {"name", "minutes.txt"},
                          {"contentType", "text/plain"},
                          {"size", 40}},
                         {{"@odata.type", "#microsoft.graph.itemAttachment"},
                          {"id", "att-item"},
                          {"name", "Invitation"},
                          {"isInline", true}},
                         {{"@odata.type", "#microsoft.graph.referenceAttachment"},
                          {"id", "att-ref"},
                          {"name", "deck.pptx"},
                          {"sourceUrl", "https://files.example/deck"}},
                         {{"@odata.type", "#microsoft.graph.fileAttachment"},
                          {"id", "att-inline"},
                          {"name", "sig.png"},
                          {"contentType", "image/png"},
                          {"size", 900},
                          {"isInline", true}}}}};
    graph_->reply("/v1.0/me/messages/o-2/attachments", {200, list.dump(), "application/json", {}});
    // The base64 text ends in a line break, which the decoding has to tolerate. The declared size
    // of 40 is not the real length either: the decoded sentence has 31 bytes, and the build is
    // still expected to take it.
    graph_->reply(
        "/v1.0/me/messages/o-2/attachments/att-txt",
        {200,
         json{{"contentBytes", utils::base64_encode("Minutes of the Outlook meeting\n") + "\n"},
              {"size", 40}}
             .dump(),
         "application/json",
         {}});
  }

  // A missing file reads as empty text. A check that some text is absent would then pass by
  // itself, so the tests pair such checks with one for text that must be present.
  std::string combined_emails(const std::string& id) {
    return utils::read_file(pack_folder(id) / "combined" / "emails.md").value_or("");
  }
  // The error code overloads keep a missing tmp folder from throwing: the iterator then starts at
  // its end and the list is empty. A folder that was removed and one that was emptied therefore
  // both count as cleaned up.
  std::vector<std::string> temp_files(const std::string& id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(pack_folder(id) / "tmp", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }

  // At 100 ms a chunk, 300 chunks make a download of at least 30 seconds, which leaves plenty of
  // time for the cancel to take effect before the body could end.
  static constexpr int kSlowChunks = 300;
  // Atomic because the server's thread counts up while the test's thread reads it after the build
  // call returns.
  std::atomic<int> slow_chunks_{0};
  std::string pdf_;
  std::string docx_;
};

const std::string kThread1 = std::string("email-thread://google/") + kGoogleAccount + "/th-1";
const std::string kThread2 = std::string("gmail-thread://") + kGoogleAccount + "/th-2";
const std::string kConversation =
    std::string("email-thread://microsoft/") + kMicrosoftAccount + "/conv-1";

TEST_F(MailBuild, ThreadsAndAttachmentsBuildIntoDocumentsAndTheEmailsDocument) {
  gmail_threads();
  outlook_conversation();
  // A stale temporary file of an earlier build is swept before the threads.
  const std::string id = new_project({kThread1, kThread2, kConversation});
  fs::create_directories(pack_folder(id) / "tmp");
  ASSERT_TRUE(utils::write_file(pack_folder(id) / "tmp" / "email_att_google_old_x.pdf", "stale"));

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  // The seven converted files are the three threads plus report.pdf, budget.docx, notes.txt and
  // minutes.txt. The second copy of the PDF, the small logo, the Outlook item, the reference and
  // the inline image add no document of their own.
  const auto events = app_.take();
  // Three threads and four attachment documents (the failed download's note among them).
  EXPECT_THAT(stages(events), ::testing::Contains("finalizing|Converted 7 files (0 skipped)"));
  EXPECT_THAT(
      individual_names(id),
      ::testing::IsSupersetOf({"quarterly-plan.md", "broken-attachment.md", "outlook-subject.md"}));
  // Empty covers two things: the stale file written above is gone, and the build removed whatever
  // temporary files it made for its own downloads.
  EXPECT_TRUE(temp_files(id).empty());

  const std::string thread =
      utils::read_file(pack_folder(id) / "individual" / "quarterly-plan.md").value_or("");
  EXPECT_THAT(thread, HasSubstr("- report.pdf (application/pdf"));
  // The thread's own document keeps the raw placeholder with the attachment's address. In the
  // combined emails document the same link must have become a [ref: ctx_ reference, with no
  // placeholder left, which the checks on emails below confirm.
  EXPECT_THAT(thread, HasSubstr("{{ctx:email-attachment://google/g-account-1/m-1/att-pdf}}"));
  EXPECT_THAT(thread, HasSubstr("(same attachment as message 1)"));
  EXPECT_THAT(thread, HasSubstr("skipped (small image (likely signature or tracking pixel))"));

  const std::string emails = combined_emails(id);
  EXPECT_THAT(emails, HasSubstr("Quarterly revenue rose"));
  EXPECT_THAT(emails, HasSubstr("Budget notes for the board"));
  EXPECT_THAT(emails, HasSubstr("- budget.docx ("));
  EXPECT_THAT(emails, HasSubstr("[ref: ctx_"));
  EXPECT_THAT(emails, Not(HasSubstr("{{ctx:")));
  // The download that failed leaves a note in the attachment's place.
  EXPECT_THAT(emails, HasSubstr("# notes.txt\n\nAttachment conversion failed: Could not download "
                                "attachment \"notes.txt\" from the mail provider"));
  EXPECT_THAT(logs_containing("[WARN] [vellumark] Attachment download failed notes.txt: "),
              ::testing::SizeIs(1));
  // Outlook: the blank body fetched on its own, messages in date order, rows for every kind.
  const auto first = emails.find("First Outlook message");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, emails.find("Second Outlook message"));
  EXPECT_THAT(emails, HasSubstr("Minutes of the Outlook meeting"));
  // The three escaped bytes are the UTF-8 form of the dash between the type and the status. They
  // are written as escapes so that the comparison does not depend on the encoding of the source.
  EXPECT_THAT(emails, HasSubstr("- Invitation (application/octet-stream) \xE2\x80\x94 skipped "
                                "(embedded item (not a file))"));
  EXPECT_THAT(emails, HasSubstr("- deck.pptx (application/octet-stream) \xE2\x80\x94 skipped "
                                "(cloud reference (no downloadable bytes))"));
  EXPECT_THAT(emails, HasSubstr("skipped (inline attachment)"));
  // Exactly one request shows that the blank body was fetched once and not again. The Prefer
  // header asks Graph for the HTML form of the body.
  ASSERT_EQ(graph_->seen("/v1.0/me/messages/o-1").size(), 1u);
  EXPECT_EQ(graph_->seen("/v1.0/me/messages/o-1")[0].header("prefer"),
            "outlook.body-content-type=\"html\"");

  // The navigation names each attachment document after its file.
  const auto nav = json::parse(
      utils::read_file(pack_folder(id) / "combined" / "vellumark_pack_navigation.json").value());
  // Indexing a map inserts a missing name with an empty type, so an absent report.pdf fails its
  // comparison. The absence of copy.pdf is asked with count, which inserts nothing. The duplicate
  // must have no navigation entry, since it shares the document of report.pdf.
  std::map<std::string, std::string> types;
  for (const auto& e : nav["entries"])
    types[e["name"]] = e["doc_type"];
  EXPECT_EQ(types["report.pdf"], "pdf");
  // A text attachment's type is one the navigation keeps as a document.
  EXPECT_EQ(types["minutes.txt"], "document");
  EXPECT_EQ(types.count("copy.pdf"), 0u);

  // Each attachment is announced under its thread's position.
  std::vector<std::string> announced;
  // The number after the @ is the thread's place in the project, not the attachment's place in the
  // thread. Skipped attachments such as copy.pdf, logo.png and sig.png are announced as well, and
  // within a thread the order is that of its messages and their attachments.
  for (const auto& f : payloads(events, "sv://progress-file")) {
    if (f.value("file_type", "") == "email-attachment")
      announced.push_back(f["file_name"].get<std::string>() + "@" + f["current"].dump());
  }
  EXPECT_THAT(announced, ::testing::ElementsAre("report.pdf@1", "budget.docx@1", "logo.png@1",
                                                "copy.pdf@1", "notes.txt@2", "minutes.txt@3",
                                                "Invitation@3", "deck.pptx@3", "sig.png@3"));
}

// An attachment the converters cannot read leaves a sentence in its place, under a heading that is
// its name alone; what the converter said goes to the log.
TEST_F(MailBuild, AnAttachmentThatCannotBeConvertedLeavesASentence) {
  const std::string docx_mime = "application/vnd.openxmlformats-officedocument."
                                "wordprocessingml.document";
  // Both attachments carry the same unreadable bytes under different types. Each must still be
  // tried and reported by itself, so the loop below expects one note and one log line for each
  // name.
  const std::string junk(20000, 'x');
  google_->threads["th-9"] = {
      {"id", "th-9"},
      {"messages",
       {gmail_message(
           "m-9", "th-9", 9000, "Broken files", "<p>Two files.</p>",
           {gmail_attachment("broken.docx", docx_mime, "att-docx", junk.size()),
            gmail_attachment("broken.pdf", "application/pdf", "att-pdf", junk.size())})}}};
  attach("m-9", "att-docx", junk);
  attach("m-9", "att-pdf", junk);
  const std::string id = new_project({std::string("gmail-thread://") + kGoogleAccount + "/th-9"});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));

  const std::string emails = combined_emails(id);
  for (const std::string name : {"broken.docx", "broken.pdf"}) {
    EXPECT_THAT(emails, HasSubstr("# " + name + "\n\nAttachment conversion failed: Attachment \"" +
                                  name + "\" could not be converted to text"));
    EXPECT_THAT(logs_containing("[WARN] [vellumark] Attachment conversion failed " + name + ": "),
                ::testing::SizeIs(1));
  }
  // The converter's error code must not reach the reader in either spelling, while the log lines
  // checked above may carry the details.
  EXPECT_THAT(emails, Not(HasSubstr("corrupt_document")));
  EXPECT_THAT(emails, Not(HasSubstr("CorruptDocument")));
}

// A plain-text attachment is held to the conversion's time limit like every other: past it (here a
// limit already spent) the attachment fails as timed out and the thread goes on. The message body
// is held to the same limit, so its text is not looked for here.
TEST_F(MailBuild, APlainTextAttachmentIsHeldToTheConversionTimeLimit) {
  // The default budget is shared by the whole process, so it has to be put back for the tests that
  // follow. The member initializer saves the old value before the constructor body sets the limit
  // to zero, and the destructor restores it even when an ASSERT leaves the test early.
  struct SpentLimit {
    convert::ConversionBudget before = convert::default_conversion_budget();
    SpentLimit() {
      convert::set_default_conversion_budget({std::chrono::milliseconds(0), 96u << 20});
    }
    ~SpentLimit() { convert::set_default_conversion_budget(before); }
  } spent;
  const std::string text = "Plain notes of the meeting.\n";
  google_->threads["th-8"] = {
      {"id", "th-8"},
      {"messages",
       {gmail_message("m-8", "th-8", 8000, "Notes", "<p>Notes attached.</p>",
                      {gmail_attachment("notes.txt", "text/plain", "att-notes", text.size())})}}};
  attach("m-8", "att-notes", text);
  const std::string id = new_project({std::string("gmail-thread://") + kGoogleAccount + "/th-8"});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  const std::string emails = combined_emails(id);
  EXPECT_THAT(emails, HasSubstr("# notes.txt\n\nAttachment conversion failed: Downloading or "
                                "converting attachment \"notes.txt\" timed out"));
  EXPECT_THAT(emails, Not(HasSubstr("Plain notes of the meeting.")));
}

TEST_F(MailBuild, OutlookConversationsPastTheirLimitsFailAlone) {
  // Makes one page of the message listing. The bodies are not blank and no message has
  // attachments, so a conversation of thousands of messages needs no requests beyond its pages.
  // The {base} in the default link has to end up as the fake's own address, or following it would
  // fail like the foreign link in the last case.
  auto page = [](std::size_t count, bool next,
                 std::string link = "{base}/v1.0/me/messages?$skip=50") {
    json value = json::array();
    for (std::size_t i = 0; i < count; ++i)
      value.push_back(
          outlook_message("x" + std::to_string(i), "2024-01-01T10:00:00Z", "<p>m</p>", false));
    json body = {{"value", value}};
    if (next)
      body["@odata.nextLink"] = link;
    return testing::GraphReply{200, body.dump(), "application/json", {}};
  };
  // The queued replies serve one request each, in order. The endless one answers every request, so
  // its next link leads back to the same page and only the page limit can end the loop.
  struct Case {
    std::vector<testing::GraphReply> queued;
    std::optional<testing::GraphReply> endless;
    std::string error; // empty: the conversation converts
  };
  std::vector<Case> cases;
  // The message limit is on the sum over all pages. A single page of 5001 is over it, 50 + 4950 =
  // 5000 is exactly at it and converts, and 4999 + 2 = 5001 goes over on the second page. The
  // endless case has one message a page, so it meets the limit of 100 pages with only 100
  // messages.
  cases.push_back({{page(5001, false)}, std::nullopt, "exceeds maximum message count (5000"});
  cases.push_back({{page(50, true), page(4950, false)}, std::nullopt, ""});
  cases.push_back(
      {{page(4999, true), page(2, false)}, std::nullopt, "exceeds maximum message count (5000"});
  cases.push_back({{}, page(1, true), "exceeds maximum page count (100 pages, 50 messages"});
  // The token goes to the Graph root only: a next link elsewhere ends the conversation.
  cases.push_back({{page(1, true, "https://elsewhere.example/v1.0/me/messages")},
                   std::nullopt,
                   "Microsoft thread next page link is not a Graph address"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new fake for each case drops the replies and recorded requests of the one before. It has
    // its own address, so the Graph endpoint must be pointed at it before the build, or the build
    // would still call the fake that was just destroyed.
    graph_ = std::make_unique<testing::FakeGraph>();
    auto e = accounts::remote_endpoints();
    e.microsoft_graph = graph_->base();
    accounts::set_remote_endpoints(e);
    for (auto& r : cases[i].queued)
      graph_->queue("/v1.0/me/messages", r);
    if (cases[i].endless)
      graph_->reply("/v1.0/me/messages", *cases[i].endless);

    const std::string line = "Failed to fetch email thread conv-1: ";
    // The log keeps growing over the cases, so the lines already there are counted first and cut
    // off after the build. What remains in failed belongs to this case alone.
    const std::size_t earlier = logs_containing(line).size();
    const std::string id = new_project({kConversation});
    auto built = call("vellumark_project", {{"projectId", id}});
    // The build is expected to succeed even when its only thread fails. The failure shows as a
    // single error line in the log, not as an error of the command.
    ASSERT_TRUE(built) << built.error();
    auto failed = logs_containing(line);
    failed.erase(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(earlier));
    if (cases[i].error.empty()) {
      EXPECT_TRUE(failed.empty()) << i;
      EXPECT_THAT(combined_emails(id), HasSubstr("Outlook subject")) << i;
    } else {
      ASSERT_EQ(failed.size(), 1u) << i;
      EXPECT_THAT(failed[0], HasSubstr(cases[i].error)) << i;
      EXPECT_THAT(failed[0], ::testing::StartsWith("[ERROR] [vellumark]")) << i;
    }
    if (cases[i].endless) {
      // The build's pages (asked for with HTML bodies), apart from the count the inputs snapshot
      // makes afterwards.
      std::size_t pages = 0;
      for (const auto& seen : graph_->seen("/v1.0/me/messages"))
        pages += seen.header("prefer").empty() ? 0 : 1;
      EXPECT_EQ(pages, 100u);
    }
  }
}

TEST_F(MailBuild, OutlookBodiesThatCannotBeHadAreCountedAndTheThreadGoesOn) {
  graph_->reply("/v1.0/me/messages",
                {200,
                 json{{"value",
                       {outlook_message("o-1", "2024-01-01T10:00:00Z", " \n ", false),
                        outlook_message("o-2", "2024-01-02T10:00:00Z", "", false),
                        outlook_message("o-3", "2024-01-03T10:00:00Z", "<p>Readable</p>", false)}}}
                     .dump(),
                 "application/json",
                 {}});
  // A blank body on its own is unavailable without a warning; a refused one warns.
  graph_->reply("/v1.0/me/messages/o-1",
                {200, R"({"id":"o-1","body":{"content":"  "}})", "application/json", {}});
  graph_->reply("/v1.0/me/messages/o-2", {500, "down", "text/plain", {}});
  const std::string id = new_project({kConversation});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  // The two are o-1, whose own fetch succeeds but brings only blanks, and o-2, whose fetch is
  // refused. Both count as unavailable, but only o-2 gets the warning for a failed fetch, which
  // the next check confirms.
  EXPECT_THAT(logs_containing("[WARN] [vellumark] Thread conv-1 has 2 message(s) with unavailable "
                              "body content (out of 3 total)"),
              ::testing::SizeIs(1));
  EXPECT_THAT(logs_containing("[WARN] [microsoft][thread] per-message body fetch failed id="),
              ::testing::ElementsAre(HasSubstr("id=o-2: Microsoft Graph HTTP 500")));
  // A message whose listed body has text is not asked for again.
  EXPECT_TRUE(graph_->seen("/v1.0/me/messages/o-3").empty());
  EXPECT_THAT(combined_emails(id), HasSubstr("Readable"));
}

TEST_F(MailBuild, OutlookAttachmentBytesComeRawWhenLargeAndStayWithinTheCap) {
  outlook_conversation();
  // Without a size the key is left out altogether instead of being zero, so the build has to learn
  // the size from the attachment's detail. The name is the id plus .txt, which ties the log lines
  // and rows checked below to their entry.
  auto file_entry = [](const std::string& id, std::optional<int> size) {
    json e = {{"@odata.type", "#microsoft.graph.fileAttachment"},
              {"id", id},
              {"name", id + ".txt"},
              {"contentType", "text/plain"}};
    if (size)
      e["size"] = *size;
    return e;
  };
  const json list = {{"value",
                      {file_entry("big", 4'000'000), file_entry("huge", 4'000'000),
                       file_entry("nosize", std::nullopt), file_entry("tiny", std::nullopt),
                       file_entry("refused", 1000)}}};
  // Replaces the attachment list that outlook_conversation registered for o-2, and the messages
  // themselves stay as they were.
  graph_->reply("/v1.0/me/messages/o-2/attachments", {200, list.dump(), "application/json", {}});
  const std::string base = "/v1.0/me/messages/o-2/attachments/";
  graph_->reply(base + "big/$value", {200, "Raw bytes of the big file\n", "text/plain", {}});
  // Delivered larger than declared: the download stops at the cap.
  graph_->reply(base + "huge/$value",
                {200, std::string(26214401, 'h'), "application/octet-stream", {}});
  // The detail gives a large size and no contentBytes, so the bytes must then come from $value.
  // The tiny entry below also lacks contentBytes, but its size of 1000 is small, so the missing
  // field is an error and there is no raw download.
  graph_->reply(base + "nosize", {200, R"({"size":5000000})", "application/json", {}});
  graph_->reply(base + "nosize/$value", {200, "Fetched after the detail\n", "text/plain", {}});
  graph_->reply(base + "tiny", {200, R"({"size":1000})", "application/json", {}});
  // A refusal in the words of a cap is a failed download, not an attachment over the limit.
  graph_->reply(base + "refused", {500, "request exceeds the limit of 10 bytes", "text/plain", {}});

  const std::string id = new_project({kConversation});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  // For attachments declared large the detail is not requested at all; the build goes straight to
  // $value. These paths are matched exactly, so the $value requests do not count here.
  EXPECT_TRUE(graph_->seen(base + "big").empty());
  EXPECT_TRUE(graph_->seen(base + "huge").empty());
  EXPECT_EQ(graph_->seen(base + "nosize/$value").size(), 1u);
  const std::string emails = combined_emails(id);
  EXPECT_THAT(emails, HasSubstr("Raw bytes of the big file"));
  EXPECT_THAT(emails, HasSubstr("Fetched after the detail"));
  // The row shows the declared size, 4,000,000 / 1,048,576 = 3.8 MB, although the reason for
  // skipping is what was actually delivered.
  EXPECT_THAT(emails,
              HasSubstr("- huge.txt (text/plain, 3.8 MB) \xE2\x80\x94 skipped (exceeds 25 MB "
                        "size limit)"));
  EXPECT_THAT(logs_containing("Attachment download failed tiny.txt: Microsoft file attachment "
                              "missing contentBytes"),
              ::testing::SizeIs(1));
  EXPECT_THAT(logs_containing("Attachment download failed refused.txt: Microsoft Graph HTTP 500 "
                              "Internal Server Error: request exceeds the limit of 10 bytes"),
              ::testing::SizeIs(1));
  EXPECT_THAT(emails, HasSubstr("Could not download attachment \"refused.txt\""));
  EXPECT_THAT(emails, Not(HasSubstr("- refused.txt (text/plain, 1000 B) \xE2\x80\x94 skipped")));
}

TEST_F(MailBuild, AThreadGivesAtMostTwentyAttachmentsADocumentAndRetriesFailedCopies) {
  // Two copies of a file that does not convert, then 22 text files.
  std::vector<json> parts;
  // The two files have the same 17 bytes, so they would pass for duplicates if a failed conversion
  // were remembered as a document to refer back to.
  for (const char* id : {"bad-1", "bad-2"}) {
    parts.push_back(gmail_attachment(std::string(id) + ".pdf", "application/pdf", id, 17));
    attach("m-1", id, "not a pdf at all.");
  }
  // The number in each text makes the contents differ, so none of the 22 is taken for a copy of
  // another.
  for (int i = 0; i < 22; ++i) {
    const std::string id = "t" + std::to_string(i);
    const std::string text = "Attachment number " + std::to_string(i) + "\n";
    parts.push_back(gmail_attachment(id + ".txt", "text/plain", id, text.size()));
    attach("m-1", id, text);
  }
  google_->threads["th-9"] = {
      {"id", "th-9"},
      {"messages",
       {gmail_message("m-1", "th-9", 1000, "Many files", "<p>All of them.</p>", parts)}}};
  const std::string id =
      new_project({std::string("email-thread://google/") + kGoogleAccount + "/th-9"});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));

  const std::string thread =
      utils::read_file(pack_folder(id) / "individual" / "many-files.md").value_or("");
  // Counts the places where the text occurs in the thread's document, so that the number of rows
  // with each status can be compared exactly.
  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (auto at = thread.find(part); at != std::string::npos; at = thread.find(part, at + 1))
      ++n;
    return n;
  };
  // Failed copies are not duplicates of each other: each was downloaded and tried.
  EXPECT_EQ(count("(conversion failed)"), 2u);
  // The limit counts attempts, not successes: the 2 failed files and t0 to t17 make 20, and t18 to
  // t21 are the 4 skipped. Raising the limit or the number of files changes all these figures
  // together.
  EXPECT_EQ(count(" converted\n"), 18u);
  EXPECT_EQ(count("skipped (thread attachment conversion limit reached)"), 4u);
  EXPECT_THAT(thread, HasSubstr("- t17.txt (text/plain, 21 B)"));
  EXPECT_THAT(combined_emails(id), HasSubstr("Attachment number 17"));
  EXPECT_THAT(combined_emails(id), Not(HasSubstr("Attachment number 18")));
  // One download for each attempt shows that attachments past the limit are not fetched at all.
  EXPECT_EQ(google_->seen(testing::FakeGoogle::kAttachment).size(), 20u);
}

TEST_F(MailBuild, CancelDuringADownloadStopsItAndLeavesTheLastPack) {
  gmail_threads();
  const std::string id = new_project({kThread1, kThread2});
  ASSERT_TRUE(call("vellumark_project", {{"projectId", id}}));
  const std::string before = combined_emails(id);
  // Stops here if the first build left no text, because the comparison after the cancel would
  // otherwise be between two empty strings.
  ASSERT_THAT(before, HasSubstr("Quarterly revenue rose"));
  app_.take();

  // The same threads again, but the PDF is now listed under the slow id. The second build
  // therefore has to download it anew and meets the handler that cancels.
  gmail_threads(kSlowAttachment);
  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Conversion cancelled by user");
  EXPECT_LT(slow_chunks_.load(), kSlowChunks) << "the download ran to its end";
  const auto events = app_.take();
  EXPECT_THAT(stages(events), ::testing::Contains("cancelled|Conversion cancelled by user"));
  EXPECT_EQ(combined_emails(id), before);
  EXPECT_TRUE(temp_files(id).empty());
  // The cancel ended the attachments of the first thread and the build before the second.
  std::vector<std::string> announced;
  // The first event has neither a name nor a path and gives a bare separator. The thread and its
  // first attachment follow, and nothing after that: budget.docx comes after report.pdf in the
  // same message and must not be announced once the cancel has arrived.
  for (const auto& f : payloads(events, "sv://progress-file"))
    announced.push_back(f.value("file_name", "") + "|" + f.value("file_path", ""));
  EXPECT_THAT(announced, ::testing::ElementsAre("|", "Email Thread th-1|" + kThread1,
                                                "report.pdf|" + kThread1));
}

// Every remote kind in one project, through the commands the page uses: the build puts the mail
// into the emails document and the cloud items into the files document, the export passes its
// gate without a rebuild, and a thread that gains a message makes the next export rebuild once.
TEST_F(MailBuild, AMixedRemoteProjectBuildsExportsAndRebuildsOnceForANewMessage) {
  gmail_threads();
  outlook_conversation();
  google_->files.push_back({{"id", "doc-1"},
                            {"name", "Harbour Plan"},
                            {"mimeType", "application/vnd.google-apps.document"},
                            {"modifiedTime", "2026-01-05T10:00:00.000Z"}});
  // The export is stored under the pair of file id and target type, so the text arrives only if
  // the build asks for this Google document as a Word file.
  google_->exports[{"doc-1",
                    "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}] =
      testing::docx_package(testing::docx_document_xml(
          testing::w_para(testing::w_run("Berths for the winter season"))));
  graph_->reply("/v1.0/me/drive/items/od-1", {200,
                                              json{{"id", "od-1"},
                                                   {"name", "tides.txt"},
                                                   {"size", 30},
                                                   {"lastModifiedDateTime", "2026-02-01T08:00:00Z"},
                                                   {"file", {{"mimeType", "text/plain"}}}}
                                                  .dump(),
                                              "application/json",
                                              {}});
  graph_->reply("/v1.0/me/drive/items/od-1/content",
                {200, "High water at dawn, kept in OneDrive.", "application/octet-stream", {}});
  graph_->reply("/v1.0/me/onenote/pages/page-1",
                {200,
                 json{{"id", "page-1"},
                      {"title", "Dredging"},
                      {"lastModifiedDateTime", "2026-02-03T09:00:00Z"}}
                     .dump(),
                 "application/json",
                 {}});
  graph_->reply("/v1.0/me/onenote/pages/page-1/content",
                {200,
                 "<html><body><p>Dredging notes from OneNote.</p></body></html>",
                 "text/html; charset=utf-8",
                 {}});
  const std::string drive = std::string("cloud://google/") + kGoogleAccount + "/doc-1";
  const std::string onedrive = std::string("cloud://microsoft/") + kMicrosoftAccount + "/od-1";
  const std::string onenote =
      std::string("cloud://microsoft/") + kMicrosoftAccount + "/onenote/page-1";
  const std::string id = new_project({kThread1, kThread2, kConversation, drive, onedrive, onenote});

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  const std::string emails = combined_emails(id);
  for (const char* text :
       {"See the report.", "Quarterly revenue rose", "Budget notes for the board",
        "Notes attached.", "First Outlook message"})
    EXPECT_THAT(emails, HasSubstr(text));
  const std::string files =
      utils::read_file(pack_folder(id) / "combined" / "files.md").value_or("");
  for (const char* text :
       {"Berths for the winter season", "High water at dawn", "Dredging notes from OneNote."})
    EXPECT_THAT(files, HasSubstr(text));

  // Every document of one export, read together.
  int exports = 0;
  // Earlier events are taken out first, so the count of vellumark-complete events covers only
  // builds that the export itself started. Each call writes to a new folder, or the text of an
  // earlier export could satisfy a later check. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  auto export_text = [&](std::size_t& builds) {
    app_.take();
    const fs::path to = home_.path() / ("export-" + std::to_string(++exports));
    auto exported = call("export_llm_context", {{"projectId", id}, {"savePath", to.string()}});
    EXPECT_TRUE(exported) << exported.error();
    builds = payloads(app_.take(), "vellumark-complete").size();
    return markdown_under(to);
  };
  std::size_t builds = 0;
  std::string text = export_text(builds);
  EXPECT_EQ(builds, 0u) << "the pack just built passes the gate";
  for (const char* t : {"Quarterly revenue rose", "First Outlook message", "Berths for the winter",
                        "High water at dawn", "Dredging notes from OneNote."})
    EXPECT_THAT(text, HasSubstr(t));

  // Taken before the rebuild for the comparison at the end. The new message has a subject
  // beginning with Re:, and the thread's document must still keep the name it got from the first
  // one.
  const auto names = individual_names(id);
  // Only the fake mailbox changes; the project is not edited. The export has to notice the extra
  // message by itself, rebuild once and not find the new pack out of date again.
  google_->threads["th-2"]["messages"].push_back(gmail_message(
      "m-4", "th-2", 4000, "Re: Broken attachment", "<p>A late reply arrived.</p>", {}));
  text = export_text(builds);
  EXPECT_EQ(builds, 1u) << "one rebuild, then the counts hold";
  EXPECT_THAT(text, HasSubstr("A late reply arrived."));
  // The rebuild kept every thread's and cloud item's document under its name.
  EXPECT_EQ(individual_names(id), names);
}

} // namespace
} // namespace vellumark::pack
