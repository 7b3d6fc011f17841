// Graph's replies read into records: required and optional keys, null, types and ranges, skipped
// keys, trailing text; and the content kinds of OneDrive files.
#include "microsoft/content_kind.hpp"
#include "microsoft/graph_records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vellumark::microsoft {
namespace {

// The reader's error, or "" when the reply reads.
template <class Read> std::string error_of(Read read, const std::string& body) {
  // Works with any reader whose result tests true on success and otherwise has a text error(),
  // whatever record type it returns.
  auto r = read(body);
  return r ? std::string() : r.error();
}

// Each row gives one body to one reader and compares the start of the error, so wording and key
// names are fixed while most positions are left open.
TEST(GraphRecordsTest, FailuresNameTheKeyOrTheFaultWithItsPosition) {
  struct Case {
    std::string what;
    std::function<std::string(const std::string&)> read;
    std::string body;
    std::string error; // its start; "" when the body reads
  };
  // The readers return different record types. Wrapping each one in error_of gives them all the
  // same signature, which lets a single table hold them.
  auto messages = [](const std::string& b) { return error_of(read_message_list, b); };
  auto detail = [](const std::string& b) { return error_of(read_message_detail, b); };
  auto attachments = [](const std::string& b) { return error_of(read_attachment_list, b); };
  auto drive = [](const std::string& b) { return error_of(read_drive_item_list, b); };
  auto folder = [](const std::string& b) { return error_of(read_mail_folder, b); };
  // One bad item fails the whole page, as the null id shows. White space after the value is
  // accepted but other text is not. 3000000000 is above 2147483647, the largest signed 32-bit
  // number, though it would fit an unsigned one. When several required keys are missing, one is
  // named: @odata.type rather than id, and id rather than name.
  const std::vector<Case> cases = {
      {"empty page", messages, R"({"value":[]})", ""},
      {"no value", messages, R"({"@odata.nextLink":null})", "missing field `value` at line 1"},
      {"null value", messages, R"({"value":null})", "invalid type: null, expected a sequence"},
      {"null id fails the page", messages, R"({"value":[{"id":"a"},{"id":null}]})",
       "invalid type: null, expected a string"},
      {"unknown keys skipped", messages,
       R"({"@odata.context":"x","value":[{"id":"a","extra":{"deep":[1,{"b":null}]}}]})", ""},
      {"newline after", messages, "{\"value\":[]}\n", ""},
      {"trailing text", messages, R"({"value":[]} x)", "trailing characters at line 1 column"},
      {"empty body", messages, "", "EOF while parsing a value"},
      {"repeated listed key", detail, R"({"id":"a","subject":"x","subject":"y"})",
       "duplicate field `subject`"},
      {"flag as text", detail, R"({"id":"a","hasAttachments":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"only id and body", detail, R"({"id":"a","body":{"content":"x"}})", ""},
      {"not an object", folder, R"("inbox")",
       "invalid type: string \"inbox\", expected struct GraphMailFolder"},
      {"size past 32 bits", attachments,
       R"({"value":[{"@odata.type":"#f","id":"a","size":3000000000}]})", "invalid value: "},
      {"no type nor id", attachments, R"({"value":[{"name":"a"}]})", "missing field `@odata.type`"},
      {"item without name", drive, R"({"value":[{"id":"a"}]})", "missing field `name`"},
      {"item without id nor name", drive, R"({"value":[{"size":1}]})", "missing field `id`"},
      {"fractional size", drive, R"({"value":[{"id":"a","name":"b","size":12.5}]})",
       "invalid type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = c.read(c.body);
    // Every string starts with the empty string, so a row that expects success needs an exact
    // comparison; starts_with would let any error pass.
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(GraphRecordsTest, OptionalValuesKeepTheDifferenceBetweenAbsentNullAndEmpty) {
  // An empty object or array counts as present: from exists without an address, and toRecipients
  // exists with no entries. A null reads the same as a missing key.
  auto m = read_message_detail(
      R"({"id":"a","from":{},"toRecipients":[],"ccRecipients":null,"body":null})");
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->from);
  EXPECT_FALSE(m->from->email_address);
  ASSERT_TRUE(m->to_recipients);
  EXPECT_TRUE(m->to_recipients->empty());
  EXPECT_FALSE(m->cc_recipients);
  EXPECT_FALSE(m->body);

  // For folder only presence matters: an empty object and even 0 count as a folder, while null
  // does not. The package's content is read, yet its type may be missing.
  auto items = read_drive_item_list(R"({"value":[
    {"id":"1","name":"a","folder":{}},
    {"id":"2","name":"b","folder":null},
    {"id":"3","name":"c","folder":0,"package":{"type":"oneNote"}},
    {"id":"4","name":"d","size":null,"package":{}}]})");
  ASSERT_TRUE(items) << items.error();
  const auto& v = items->value;
  EXPECT_TRUE(v[0].folder);
  EXPECT_FALSE(v[1].folder);
  EXPECT_TRUE(v[2].folder);
  EXPECT_EQ(v[2].package->type, "oneNote");
  EXPECT_FALSE(v[3].size);
  // The package must be there before its type can be looked at; an empty object is a package of
  // unknown type, not the lack of one.
  ASSERT_TRUE(v[3].package);
  EXPECT_FALSE(v[3].package->type);
  EXPECT_FALSE(items->next_link);

  // A page needs just its id. Its section may be absent, or present without a name, and the two
  // stay distinguishable.
  auto pages = read_onenote_page_list(
      R"({"value":[{"id":"p"},{"id":"q","parentSection":{}}],"@odata.nextLink":"n"})");
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_FALSE(pages->value[0].title);
  EXPECT_FALSE(pages->value[0].parent_section);
  ASSERT_TRUE(pages->value[1].parent_section);
  EXPECT_FALSE(pages->value[1].parent_section->display_name);
  EXPECT_EQ(pages->next_link, "n");

  // The page detail does not require any key, so even an empty object reads, and the id is passed
  // over.
  auto detail = read_onenote_page_detail(
      R"({"id":"skipped","title":"T","lastModifiedDateTime":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->title, "T");
  EXPECT_EQ(detail->last_modified_date_time, "2024-01-01T00:00:00Z");
  auto nothing = read_onenote_page_detail("{}");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->title);

  // Unlike the other lists here, the next link of an attachment list is skipped, so no further
  // page is offered.
  auto attachments = read_attachment_list(
      R"({"value":[{"@odata.type":"#microsoft.graph.itemAttachment","id":"i","isInline":true}],
          "@odata.nextLink":"skipped"})");
  ASSERT_TRUE(attachments) << attachments.error();
  EXPECT_EQ(attachments->value[0].is_inline, true);
  // The content may be missing while the size is known, so a caller must check content_bytes
  // before decoding.
  auto content = read_file_attachment_detail(R"({"size":7})");
  ASSERT_TRUE(content);
  EXPECT_FALSE(content->content_bytes);
  EXPECT_EQ(content->size, 7);
}

TEST(ContentKindTest, NameAndMimeTypeDecideHowAFileIsFetched) {
  using K = MicrosoftContentKind;
  struct Case {
    std::string name;
    std::string mime;
    bool package;
    K kind;
  };
  // The package flag outranks the name and the type, and a .one extension outranks a PDF type.
  // Extensions are matched without regard to case. Where the extension is unknown or missing the
  // MIME type can decide, as for deck.key and legacy. In ".profile", "trailing." and "dir.d/inner"
  // the dot does not start an extension, and with no MIME type either they are unsupported.
  const std::vector<Case> cases = {
      {"Notes.OnE", "application/pdf", false, K::OneNotePackage},
      {"report.docx", "application/msword", true, K::OneNotePackage},
      {"deck.key", "application/vnd.ms-powerpoint", false, K::Presentation},
      {"slides.PPTX", "application/octet-stream", false, K::Presentation},
      {"letter.doc", "", false, K::WordDocument},
      {"noext", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false,
       K::WordDocument},
      {"book.xls", "", false, K::Spreadsheet},
      {"macro.xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12", false, K::OtherFile},
      {"report.PDF", "application/octet-stream", false, K::OtherFile},
      {"notes.txt", "text/plain", false, K::OtherFile},
      {"odd.bin", "application/x-msword-ish", false, K::OtherFile},
      {"scan", "application/pdf", false, K::OtherFile},
      {"picture", "image/png", false, K::Unsupported},
      {"legacy", "application/x-msword", false, K::WordDocument},
      {"sheet", "application/x-ms-excel", false, K::Spreadsheet},
      {".profile", "", false, K::Unsupported},
      {"trailing.", "", false, K::Unsupported},
      {"dir.d/inner", "", false, K::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mime);
    // Only the name and the MIME type are filled in; whether the item is a package is not read
    // from the file but passed beside it.
    accounts::DriveFile f;
    f.name = c.name;
    f.mime_type = c.mime;
    EXPECT_EQ(classify_from_drive_file(f, c.package), c.kind);
  }
  // The older formats are chosen only when the MIME type says so: application/msword gives doc,
  // while an empty type falls back to docx.
  EXPECT_EQ(preferred_extension_for_kind(K::WordDocument, "application/msword"), "doc");
  EXPECT_EQ(preferred_extension_for_kind(
                K::WordDocument,
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
            "docx");
  EXPECT_EQ(preferred_extension_for_kind(K::WordDocument, ""), "docx");
  EXPECT_EQ(preferred_extension_for_kind(K::Spreadsheet, "application/vnd.ms-excel"), "xls");
  EXPECT_EQ(preferred_extension_for_kind(K::Spreadsheet, "x/spreadsheetml"), "xlsx");
  // A presentation gets pdf whatever its MIME type is. For other files only a PDF type, in any
  // case, gives an extension, and the last two kinds give none even for a PDF type.
  EXPECT_EQ(preferred_extension_for_kind(K::Presentation, "anything"), "pdf");
  EXPECT_EQ(preferred_extension_for_kind(K::OtherFile, "APPLICATION/PDF"), "pdf");
  EXPECT_EQ(preferred_extension_for_kind(K::OtherFile, "text/plain"), std::nullopt);
  EXPECT_EQ(preferred_extension_for_kind(K::OneNotePackage, "application/pdf"), std::nullopt);
  EXPECT_EQ(preferred_extension_for_kind(K::Unsupported, "application/pdf"), std::nullopt);
}

} // namespace
} // namespace vellumark::microsoft
