#pragma once
// Graph's replies about mail, OneDrive and OneNote, read into the few keys the program uses.
// Keys match exactly; keys not listed here are skipped; an optional key may be absent or null; a
// missing required key or a listed key given twice fails the whole reply. A failed read gives
// the reader's message with its line and column; the callers wrap it in their own text.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::microsoft {

// A page of a Graph collection: its items and the link to the next page, when there is one.
template <class Item> struct ODataPage {
  std::vector<Item> value;
  std::optional<std::string> next_link;
};

// ---- Mail

struct GraphMailFolder {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> parent_folder_id;
};

using ODataFolderList = ODataPage<GraphMailFolder>;

struct GraphEmailAddress {
  std::optional<std::string> name;
  std::optional<std::string> address;
};

// A sender or recipient.
struct GraphFromWrapper {
  std::optional<GraphEmailAddress> email_address;
};

struct GraphMessageListItem {
  std::string id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> subject;
  std::optional<std::string> body_preview;
  std::optional<std::string> received_date_time;
  std::optional<GraphFromWrapper> from;
};

using ODataMessageList = ODataPage<GraphMessageListItem>;

struct GraphBody {
  std::optional<std::string> content_type;
  std::optional<std::string> content;
};

struct GraphMessageDetail {
  std::string id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> subject;
  std::optional<std::string> body_preview;
  std::optional<std::string> received_date_time;
  std::optional<GraphFromWrapper> from;
  std::optional<std::vector<GraphFromWrapper>> to_recipients;
  std::optional<std::vector<GraphFromWrapper>> cc_recipients;
  std::optional<GraphBody> body;
  std::optional<bool> has_attachments;
};

// A message of a conversation page: the keys of a message detail.
using GraphMessageThreadItem = GraphMessageDetail;

using ODataThreadMessageList = ODataPage<GraphMessageThreadItem>;

struct GraphAttachmentItem {
  std::string odata_type;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> content_type;
  std::optional<std::int32_t> size;
  std::optional<bool> is_inline;
  std::optional<std::string> source_url;
};

// One page only: a next-page link in the reply is skipped.
struct GraphAttachmentListResponse {
  std::vector<GraphAttachmentItem> value;
};

struct GraphFileAttachmentDetail {
  std::optional<std::string> content_bytes;
  std::optional<std::int32_t> size;
};

std::expected<ODataFolderList, std::string> read_folder_list(std::string_view body);
std::expected<GraphMailFolder, std::string> read_mail_folder(std::string_view body);
std::expected<ODataMessageList, std::string> read_message_list(std::string_view body);
std::expected<GraphMessageDetail, std::string> read_message_detail(std::string_view body);
std::expected<ODataThreadMessageList, std::string> read_thread_message_list(std::string_view body);
std::expected<GraphAttachmentListResponse, std::string> read_attachment_list(std::string_view body);
std::expected<GraphFileAttachmentDetail, std::string>
read_file_attachment_detail(std::string_view body);

// ---- OneDrive and OneNote

struct GraphDriveFileFacet {
  std::optional<std::string> mime_type;
};

struct GraphPackage {
  std::optional<std::string> type;
};

struct GraphParentReference {
  std::optional<std::string> id;
};

struct GraphDriveItem {
  std::string id;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<std::string> last_modified_date_time;
  // Held as Graph wrote it and never looked into: any value but null makes the item a folder.
  std::optional<nlohmann::ordered_json> folder;
  std::optional<GraphDriveFileFacet> file;
  std::optional<GraphPackage> package;
  std::optional<GraphParentReference> parent_reference;
};

// One item fetched by its identifier; it reads like a listed item and converts into one.
struct GraphDriveItemSingle {
  GraphDriveItem item;
};

using ODataDriveItemList = ODataPage<GraphDriveItem>;

struct GraphOnenoteParentSection {
  std::optional<std::string> display_name;
};

struct GraphOnenotePageListItem {
  std::string id;
  std::optional<std::string> title;
  std::optional<GraphOnenoteParentSection> parent_section;
};

using ODataOnenotePageList = ODataPage<GraphOnenotePageListItem>;

struct GraphOnenotePageDetail {
  std::optional<std::string> title;
  std::optional<std::string> last_modified_date_time;
};

std::expected<ODataDriveItemList, std::string> read_drive_item_list(std::string_view body);
std::expected<GraphDriveItemSingle, std::string> read_drive_item_single(std::string_view body);
std::expected<ODataOnenotePageList, std::string> read_onenote_page_list(std::string_view body);
std::expected<GraphOnenotePageDetail, std::string> read_onenote_page_detail(std::string_view body);

} // namespace vellumark::microsoft
