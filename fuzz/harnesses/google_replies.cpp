// Replies of the Gmail and Drive services, read and mapped as the clients do. The first byte
// picks the reply; the rest is its body.
#include "accounts/cloud_file_records.hpp"
#include "accounts/mail_records.hpp"
#include "google/drive.hpp"
#include "google/gmail.hpp"
#include "google/gmail_records.hpp"
#include "support.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace vellumark;

// Feeds fuzzer bytes to the Gmail and Drive reply readers and, for messages, attachments and files
// that could be read, goes on to the mapping or decoding step. Whole messages, single or in a
// thread, share map_message, which makes both the summary and the thread form and collects
// attachments only from a message that has a payload. Results are dropped, so what counts is that
// the calls return.
void map_message(const google::GmailMessageFull& message) {
  (void)accounts::to_json(google::message_summary(message));
  (void)accounts::to_json(google::thread_message(message));
  if (message.payload)
    (void)google::collect_attachments(message.payload->parts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vellumark::fuzz::pick(data, size);
  if (!in)
    return 0;
  const std::string_view body = in->rest;
  // The remainder spreads the byte's values over seven cases: 13 gives 6, which falls to default,
  // the file list.
  switch (in->choice % 7) {
  case 0:
    if (auto message = google::read_gmail_message_full(body))
      map_message(*message);
    break;
  case 1:
    if (auto thread = google::read_gmail_thread_response(body); thread && thread->messages)
      for (const auto& message : *thread->messages)
        map_message(message);
    break;
  case 2:
    (void)google::read_gmail_list_response(body);
    break;
  case 3:
    (void)google::read_gmail_label_list_response(body);
    break;
  case 4:
    // The data field is optional, so a reply without it is read but not decoded.
    if (auto attachment = google::read_gmail_attachment_response(body);
        attachment && attachment->data)
      (void)google::decode_gmail_base64(*attachment->data);
    break;
  case 5:
    if (auto file = google::read_drive_api_file(body))
      (void)accounts::to_json(google::to_drive_file(*file));
    break;
  default:
    if (auto list = google::read_drive_api_file_list(body); list && list->files)
      for (const auto& file : *list->files)
        (void)accounts::to_json(google::to_drive_file(file));
    break;
  }
  return 0;
}
