/*
 * Turns the mail records into ordered JSON objects, one overload of to_json for each record type.
 * The records nest: a message list or a thread passes its messages through to_json_array, which
 * picks the overload by element type, and each message does the same with its attachments. Absent
 * optionals go through or_null so that their keys stay in the object.
 */
#include "accounts/mail_records.hpp"

#include "utils/json.hpp"

namespace vellumark::accounts {
namespace {

using nlohmann::ordered_json;

using utils::json::or_null;

} // namespace

ordered_json to_json(const GmailLabel& label) {
  ordered_json out;
  out["id"] = label.id;
  out["name"] = label.name;
  if (label.well_known_name)
    out["well_known_name"] = *label.well_known_name;
  return out;
}

// to_json_array finds this overload through its declaration ahead of the template in the header,
// as the argument's own namespace is not this one.
ordered_json to_json(const convert::MailAttachment& attachment) {
  ordered_json out;
  out["id"] = or_null(attachment.id);
  out["filename"] = attachment.filename;
  out["mime_type"] = attachment.mime_type;
  out["size"] = or_null(attachment.size);
  return out;
}

ordered_json to_json(const GmailMessage& message) {
  ordered_json out;
  out["id"] = message.id;
  out["thread_id"] = or_null(message.thread_id);
  out["snippet"] = or_null(message.snippet);
  out["subject"] = or_null(message.subject);
  out["from"] = or_null(message.from);
  out["to"] = or_null(message.to);
  out["date"] = or_null(message.date);
  out["internal_date"] = or_null(message.internal_date);
  out["label_ids"] = message.label_ids;
  out["attachments"] = to_json_array(message.attachments);
  return out;
}

// Differs from the summary form above: it carries cc and body, and has no label_ids.
ordered_json to_json(const convert::MailMessage& message) {
  ordered_json out;
  out["id"] = message.id;
  out["thread_id"] = or_null(message.thread_id);
  out["from"] = or_null(message.from);
  out["to"] = or_null(message.to);
  out["cc"] = or_null(message.cc);
  out["subject"] = or_null(message.subject);
  out["date"] = or_null(message.date);
  out["internal_date"] = or_null(message.internal_date);
  out["snippet"] = or_null(message.snippet);
  out["body"] = message.body;
  out["attachments"] = to_json_array(message.attachments);
  return out;
}

ordered_json to_json(const GmailMessageList& list) {
  ordered_json out;
  // An empty page gives "messages": [] and not null, because to_json_array starts from an array.
  out["messages"] = to_json_array(list.messages);
  out["next_page_token"] = or_null(list.next_page_token);
  return out;
}

ordered_json to_json(const GmailThread& thread) {
  ordered_json out;
  out["thread_id"] = thread.thread_id;
  out["messages"] = to_json_array(thread.messages);
  return out;
}

} // namespace vellumark::accounts
