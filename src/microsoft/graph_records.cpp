/*
 * Turns the JSON text of Graph replies into typed records. A read_ function passes the text
 * through decode_text to the Decode specialization of its record, which pulls the keys through an
 * ObjectReader and hands the finished record to done. Nested records are decoded by their own
 * specializations when a key is read with their type. A new record needs its declaration in the
 * macro list, a definition of from, and a read_ function if it is the whole of a reply.
 */
#include "microsoft/graph_records.hpp"

#include "utils/json.hpp"

namespace vellumark::microsoft {
namespace {
// Holds the full address of the following page, which is what listing_address accepts as a page
// token.
constexpr std::string_view kNextLink = "@odata.nextLink";
}
} // namespace vellumark::microsoft

namespace vellumark::utils::json {

using namespace vellumark::microsoft;

// Each record names itself in a type error the way the reader of the whole reply does.
#define VELLUMARK_GRAPH_RECORD(Record)                                                             \
  template <> struct Decode<Record> {                                                              \
    static constexpr std::string_view expected = "struct " #Record;                                \
    static std::expected<Record, std::string> from(Node n);                                        \
  };

// All specializations are declared before the first definition, because C++ requires an explicit
// specialization to be declared before a use that would instantiate the template. The definitions
// below can then refer to one another in whatever order they stand. The macro also builds the name
// used in errors: for this record, "struct GraphMailFolder".
VELLUMARK_GRAPH_RECORD(GraphMailFolder)
VELLUMARK_GRAPH_RECORD(ODataFolderList)
VELLUMARK_GRAPH_RECORD(GraphEmailAddress)
VELLUMARK_GRAPH_RECORD(GraphFromWrapper)
VELLUMARK_GRAPH_RECORD(GraphMessageListItem)
VELLUMARK_GRAPH_RECORD(ODataMessageList)
VELLUMARK_GRAPH_RECORD(GraphBody)
VELLUMARK_GRAPH_RECORD(GraphMessageDetail)
VELLUMARK_GRAPH_RECORD(ODataThreadMessageList)
VELLUMARK_GRAPH_RECORD(GraphAttachmentItem)
VELLUMARK_GRAPH_RECORD(GraphAttachmentListResponse)
VELLUMARK_GRAPH_RECORD(GraphFileAttachmentDetail)
VELLUMARK_GRAPH_RECORD(GraphDriveFileFacet)
VELLUMARK_GRAPH_RECORD(GraphPackage)
VELLUMARK_GRAPH_RECORD(GraphParentReference)
VELLUMARK_GRAPH_RECORD(GraphDriveItem)
VELLUMARK_GRAPH_RECORD(GraphDriveItemSingle)
VELLUMARK_GRAPH_RECORD(ODataDriveItemList)
VELLUMARK_GRAPH_RECORD(GraphOnenoteParentSection)
VELLUMARK_GRAPH_RECORD(GraphOnenotePageListItem)
VELLUMARK_GRAPH_RECORD(ODataOnenotePageList)
VELLUMARK_GRAPH_RECORD(GraphOnenotePageDetail)

#undef VELLUMARK_GRAPH_RECORD

namespace {

// required and optional hand back plain values, so a fault in a key is not visible where the key
// is read; it comes out of finish. Until then a record may be half filled, which is why the from
// functions end here instead of returning the record directly.
template <class T> std::expected<T, std::string> done(const ObjectReader& r, T value) {
  if (auto ok = r.finish(); !ok)
    return std::unexpected(ok.error());
  return value;
}

// A page of a Graph collection: "value", then the optional next-page link.
template <class Page> std::expected<Page, std::string> read_page(Node n, std::string_view name) {
  ObjectReader r(n, name);
  Page page;
  // The element type is taken from the page record itself, so one template serves five kinds of
  // list. A reply without "value" is an error and not an empty page. The name is a parameter
  // because the constant expected belongs to the calling specialization.
  page.value = r.required<decltype(page.value)>("value");
  page.next_link = r.optional<std::string>(kNextLink);
  return done(r, std::move(page));
}

// The keys that a message list item shares with a message detail, in their order.
template <class Message> void read_summary_keys(ObjectReader& r, Message& m) {
  // The id is the only summary key that must be there. A narrower $select still decodes:
  // message_body_url asks for id and body alone, and such a reply fits GraphMessageDetail with the
  // other fields absent.
  m.id = r.required<std::string>("id");
  m.conversation_id = r.optional<std::string>("conversationId");
  m.subject = r.optional<std::string>("subject");
  m.body_preview = r.optional<std::string>("bodyPreview");
  m.received_date_time = r.optional<std::string>("receivedDateTime");
  m.from = r.optional<GraphFromWrapper>("from");
}

// The keys of a drive item, whichever record name it is read under.
GraphDriveItem drive_item_keys(ObjectReader& r) {
  GraphDriveItem item;
  // The id and name must stay in the $select of drive requests, kDriveSelect included, or the
  // items no longer decode.
  item.id = r.required<std::string>("id");
  item.name = r.required<std::string>("name");
  // Needs 64 bits: a file of 3 GiB has 3221225472 bytes, past the 32-bit maximum of 2147483647.
  item.size = r.optional<std::int64_t>("size");
  item.last_modified_date_time = r.optional<std::string>("lastModifiedDateTime");
  // Kept as raw JSON because the conversion to a DriveFile asks only whether the facet is there
  // and not null, never what it contains.
  item.folder = r.optional<Json>("folder");
  item.file = r.optional<GraphDriveFileFacet>("file");
  item.package = r.optional<GraphPackage>("package");
  item.parent_reference = r.optional<GraphParentReference>("parentReference");
  return item;
}

} // namespace

std::expected<GraphMailFolder, std::string> Decode<GraphMailFolder>::from(Node n) {
  ObjectReader r(n, expected);
  GraphMailFolder f;
  // A folder without a display name or a parent still decodes; without an id it fails.
  f.id = r.required<std::string>("id");
  f.display_name = r.optional<std::string>("displayName");
  f.parent_folder_id = r.optional<std::string>("parentFolderId");
  return done(r, std::move(f));
}

std::expected<ODataFolderList, std::string> Decode<ODataFolderList>::from(Node n) {
  return read_page<ODataFolderList>(n, expected);
}

std::expected<GraphEmailAddress, std::string> Decode<GraphEmailAddress>::from(Node n) {
  ObjectReader r(n, expected);
  GraphEmailAddress a;
  // Both parts are optional, so users of a sender or recipient have to cope with a name without an
  // address and the reverse.
  a.name = r.optional<std::string>("name");
  a.address = r.optional<std::string>("address");
  return done(r, std::move(a));
}

std::expected<GraphFromWrapper, std::string> Decode<GraphFromWrapper>::from(Node n) {
  ObjectReader r(n, expected);
  GraphFromWrapper w;
  // Mirrors the extra level in Graph's JSON, where a person is {"emailAddress": {"name": ...,
  // "address": ...}}. The same wrapper serves the sender and both recipient lists.
  w.email_address = r.optional<GraphEmailAddress>("emailAddress");
  return done(r, std::move(w));
}

std::expected<GraphMessageListItem, std::string> Decode<GraphMessageListItem>::from(Node n) {
  ObjectReader r(n, expected);
  GraphMessageListItem m;
  read_summary_keys(r, m);
  return done(r, std::move(m));
}

std::expected<ODataMessageList, std::string> Decode<ODataMessageList>::from(Node n) {
  return read_page<ODataMessageList>(n, expected);
}

std::expected<GraphBody, std::string> Decode<GraphBody>::from(Node n) {
  ObjectReader r(n, expected);
  GraphBody b;
  b.content_type = r.optional<std::string>("contentType");
  b.content = r.optional<std::string>("content");
  return done(r, std::move(b));
}

std::expected<GraphMessageDetail, std::string> Decode<GraphMessageDetail>::from(Node n) {
  ObjectReader r(n, expected);
  GraphMessageDetail m;
  read_summary_keys(r, m);
  // An optional list keeps "key absent" apart from "no recipients": the former leaves the field
  // empty, the latter gives a list of length zero.
  m.to_recipients = r.optional<std::vector<GraphFromWrapper>>("toRecipients");
  m.cc_recipients = r.optional<std::vector<GraphFromWrapper>>("ccRecipients");
  m.body = r.optional<GraphBody>("body");
  m.has_attachments = r.optional<bool>("hasAttachments");
  return done(r, std::move(m));
}

std::expected<ODataThreadMessageList, std::string> Decode<ODataThreadMessageList>::from(Node n) {
  return read_page<ODataThreadMessageList>(n, expected);
}

std::expected<GraphAttachmentItem, std::string> Decode<GraphAttachmentItem>::from(Node n) {
  ObjectReader r(n, expected);
  GraphAttachmentItem a;
  // Graph uses this annotation to tell file, item and reference attachments apart. It is not a
  // selectable property, so attachment_list_url does not name it, yet an attachment without it
  // fails to decode.
  a.odata_type = r.required<std::string>("@odata.type");
  a.id = r.required<std::string>("id");
  a.name = r.optional<std::string>("name");
  a.content_type = r.optional<std::string>("contentType");
  a.size = r.optional<std::int32_t>("size");
  a.is_inline = r.optional<bool>("isInline");
  a.source_url = r.optional<std::string>("sourceUrl");
  return done(r, std::move(a));
}

std::expected<GraphAttachmentListResponse, std::string>
Decode<GraphAttachmentListResponse>::from(Node n) {
  ObjectReader r(n, expected);
  GraphAttachmentListResponse list;
  list.value = r.required<std::vector<GraphAttachmentItem>>("value");
  return done(r, std::move(list));
}

std::expected<GraphFileAttachmentDetail, std::string>
Decode<GraphFileAttachmentDetail>::from(Node n) {
  ObjectReader r(n, expected);
  GraphFileAttachmentDetail d;
  // Stays base64 text here; decode_attachment_content_bytes makes the bytes. Its absence is no
  // decoding error, so callers must check for it.
  d.content_bytes = r.optional<std::string>("contentBytes");
  d.size = r.optional<std::int32_t>("size");
  return done(r, std::move(d));
}

std::expected<GraphDriveFileFacet, std::string> Decode<GraphDriveFileFacet>::from(Node n) {
  ObjectReader r(n, expected);
  GraphDriveFileFacet f;
  // When this is absent, the conversion to a DriveFile falls back to "application/octet-stream".
  f.mime_type = r.optional<std::string>("mimeType");
  return done(r, std::move(f));
}

std::expected<GraphPackage, std::string> Decode<GraphPackage>::from(Node n) {
  ObjectReader r(n, expected);
  GraphPackage p;
  // Stored as Graph spells it, so a comparison has to deal with letter case, as
  // graph_item_has_onenote_package does.
  p.type = r.optional<std::string>("type");
  return done(r, std::move(p));
}

std::expected<GraphParentReference, std::string> Decode<GraphParentReference>::from(Node n) {
  ObjectReader r(n, expected);
  GraphParentReference p;
  p.id = r.optional<std::string>("id");
  return done(r, std::move(p));
}

std::expected<GraphDriveItem, std::string> Decode<GraphDriveItem>::from(Node n) {
  ObjectReader r(n, expected);
  GraphDriveItem item = drive_item_keys(r);
  return done(r, std::move(item));
}

std::expected<GraphDriveItemSingle, std::string> Decode<GraphDriveItemSingle>::from(Node n) {
  ObjectReader r(n, expected);
  // Holds the same keys as a listed item. The separate record exists for its name: a type error in
  // a single lookup speaks of "struct GraphDriveItemSingle", one in a list of "struct
  // GraphDriveItem".
  GraphDriveItemSingle single{drive_item_keys(r)};
  return done(r, std::move(single));
}

std::expected<ODataDriveItemList, std::string> Decode<ODataDriveItemList>::from(Node n) {
  return read_page<ODataDriveItemList>(n, expected);
}

std::expected<GraphOnenoteParentSection, std::string>
Decode<GraphOnenoteParentSection>::from(Node n) {
  ObjectReader r(n, expected);
  GraphOnenoteParentSection s;
  s.display_name = r.optional<std::string>("displayName");
  return done(r, std::move(s));
}

std::expected<GraphOnenotePageListItem, std::string>
Decode<GraphOnenotePageListItem>::from(Node n) {
  ObjectReader r(n, expected);
  GraphOnenotePageListItem p;
  p.id = r.required<std::string>("id");
  // Title and section may both be missing without failing the page; the OneNote listing
  // substitutes its own words for them.
  p.title = r.optional<std::string>("title");
  // Graph includes this object because the listing address asks for it with $expand=parentSection.
  p.parent_section = r.optional<GraphOnenoteParentSection>("parentSection");
  return done(r, std::move(p));
}

std::expected<ODataOnenotePageList, std::string> Decode<ODataOnenotePageList>::from(Node n) {
  return read_page<ODataOnenotePageList>(n, expected);
}

std::expected<GraphOnenotePageDetail, std::string> Decode<GraphOnenotePageDetail>::from(Node n) {
  ObjectReader r(n, expected);
  GraphOnenotePageDetail d;
  // Neither key is required, so an empty JSON object decodes to a detail with both fields absent.
  d.title = r.optional<std::string>("title");
  d.last_modified_date_time = r.optional<std::string>("lastModifiedDateTime");
  return done(r, std::move(d));
}

} // namespace vellumark::utils::json

namespace vellumark::microsoft {

using utils::json::decode_text;

// The Decode specializations are declared in this source alone, so other sources have to come
// through these readers and cannot call decode_text on a record themselves. The errors do not say
// which request was being read; callers add that, as in "Parse OneDrive children: ".
std::expected<ODataFolderList, std::string> read_folder_list(std::string_view body) {
  return decode_text<ODataFolderList>(body);
}
std::expected<GraphMailFolder, std::string> read_mail_folder(std::string_view body) {
  return decode_text<GraphMailFolder>(body);
}
std::expected<ODataMessageList, std::string> read_message_list(std::string_view body) {
  return decode_text<ODataMessageList>(body);
}
std::expected<GraphMessageDetail, std::string> read_message_detail(std::string_view body) {
  return decode_text<GraphMessageDetail>(body);
}
std::expected<ODataThreadMessageList, std::string> read_thread_message_list(std::string_view body) {
  return decode_text<ODataThreadMessageList>(body);
}
std::expected<GraphAttachmentListResponse, std::string>
read_attachment_list(std::string_view body) {
  return decode_text<GraphAttachmentListResponse>(body);
}
// Fits the reply to attachment_detail_url, whose $select names just the two keys of this record.
std::expected<GraphFileAttachmentDetail, std::string>
read_file_attachment_detail(std::string_view body) {
  return decode_text<GraphFileAttachmentDetail>(body);
}
std::expected<ODataDriveItemList, std::string> read_drive_item_list(std::string_view body) {
  return decode_text<ODataDriveItemList>(body);
}
std::expected<GraphDriveItemSingle, std::string> read_drive_item_single(std::string_view body) {
  return decode_text<GraphDriveItemSingle>(body);
}
std::expected<ODataOnenotePageList, std::string> read_onenote_page_list(std::string_view body) {
  return decode_text<ODataOnenotePageList>(body);
}
std::expected<GraphOnenotePageDetail, std::string> read_onenote_page_detail(std::string_view body) {
  return decode_text<GraphOnenotePageDetail>(body);
}

} // namespace vellumark::microsoft
