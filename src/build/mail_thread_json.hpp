#pragma once
// One message of a mail thread as the build hands it to the mail converter, the same for Gmail
// and Outlook, and the thread record the converter reads.

#include "accounts/mail_records.hpp"
#include "microsoft/message_detail.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::commands {

struct EmailKilnarMessage {
  std::string id;
  std::optional<std::string> thread_id;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> cc;
  std::optional<std::string> subject;
  std::optional<std::string> date;
  std::optional<std::int64_t> internal_date;
  std::optional<std::string> snippet;
  std::string body;
  std::vector<accounts::GmailAttachment> attachments;
  // The attachment step's rows; when there are any they stand for `attachments`.
  std::vector<nlohmann::json> enriched_attachments;
  bool has_attachments = false;
  bool body_unavailable = false;
};

// The two conversions into the neutral record (the record's `from` field takes the name a
// member function would have): copies, the source left as it is.
EmailKilnarMessage email_kilnar_message_from(const accounts::GmailThreadMessage& message);
EmailKilnarMessage email_kilnar_message_from(const microsoft::MicrosoftThreadMessage& message);

// {"messages", "provider", "thread_id"}; every message object has all its keys, absent values
// null. Keys in byte order.
nlohmann::json build_email_thread_json(std::string_view provider, std::string_view thread_id,
                                       const std::vector<EmailKilnarMessage>& messages);

} // namespace vellumark::commands
