// Replies of the Graph service (mail folders, messages, conversations, attachments, OneDrive and
// OneNote), read and mapped as the clients do. The first byte picks the reply.
#include "accounts/cloud_file_records.hpp"
#include "accounts/mail_records.hpp"
#include "microsoft/drive_listings.hpp"
#include "microsoft/graph_records.hpp"
#include "microsoft/mail_messages.hpp"
#include "microsoft/message_detail.hpp"
#include "support.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace vellumark;

// Feeds one fuzzed body to one reader of Graph replies, then maps what it read: messages to mail
// records, drive items to drive files. The folder, attachment and OneNote readers have no mapping
// step here. A body the reader refuses goes no further, and results are dropped, so what counts is
// that the calls return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vellumark::fuzz::pick(data, size);
  if (!in)
    return 0;
  const std::string_view body = in->rest;
  // Byte 25 gives 3, a message detail; a remainder of 10 falls to default.
  switch (in->choice % 11) {
  case 0:
    (void)microsoft::read_folder_list(body);
    break;
  case 1:
    (void)microsoft::read_mail_folder(body);
    break;
  case 2:
    if (auto list = microsoft::read_message_list(body))
      for (const auto& item : list->value)
        (void)accounts::to_json(microsoft::graph_list_item_to_gmail(item, "INBOX"));
    break;
  case 3:
    if (auto detail = microsoft::read_message_detail(body)) {
      // The body is optional, so a snippet is made only when there is one; the mapping after it
      // runs either way, with an empty snippet.
      if (detail->body)
        (void)microsoft::body_to_snippet(*detail->body);
      (void)microsoft::graph_message_to_thread_message(*detail, "conversation", "", false);
    }
    break;
  case 4:
    // An item with a body is mapped with its snippet and false, one without a body with an empty
    // snippet and true.
    if (auto list = microsoft::read_thread_message_list(body))
      for (const auto& item : list->value)
        (void)microsoft::graph_message_to_thread_message(
            item, "conversation", item.body ? microsoft::body_to_snippet(*item.body) : "",
            !item.body);
    break;
  case 5:
    (void)microsoft::read_attachment_list(body);
    break;
  case 6:
    (void)microsoft::read_file_attachment_detail(body);
    break;
  case 7:
    if (auto list = microsoft::read_drive_item_list(body))
      for (const auto& item : list->value) {
        (void)microsoft::graph_item_has_onenote_package(item);
        (void)accounts::to_json(microsoft::graph_drive_item_to_drive_file(item, "root"));
      }
    break;
  case 8:
    if (auto single = microsoft::read_drive_item_single(body))
      (void)accounts::to_json(microsoft::graph_drive_item_to_drive_file(single->item, "root"));
    break;
  case 9:
    (void)microsoft::read_onenote_page_list(body);
    break;
  default:
    (void)microsoft::read_onenote_page_detail(body);
    break;
  }
  return 0;
}
