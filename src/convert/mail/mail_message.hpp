#pragma once
// One mail message, the same record from the Gmail or Outlook reply to the mail converter: the
// mail clients fill it, the pack build adds what it made of each attachment, and the converter
// reads it as it is. It sits with the converter, the lowest layer that the mail clients and the
// build both see. Values are kept exactly as the provider gave them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::convert {

enum class MailProvider { Gmail, Outlook };

// An attachment as the provider lists it.
struct MailAttachment {
  std::optional<std::string> id{}; // an entry without one is never downloaded
  std::string filename{};
  std::string mime_type{};
  std::optional<std::int64_t> size{};
};

// What the pack build made of one attachment: the line the thread's document gives it.
struct MailAttachmentRow {
  std::string filename{}; // the sanitised name
  std::string mime_type{};
  std::optional<std::int64_t> size{};
  std::optional<std::string> status{}; // "converted", "failed", "skipped" or "metadata_only"
  // Where the attachment's own document is referred to in the pack.
  std::optional<std::string> ctx_placeholder{};
  // The display number of the message whose copy of the same bytes was converted.
  std::optional<std::uint64_t> duplicate_of_message{};
  bool failed = false;
  std::optional<std::string> skip_reason{};
  std::optional<std::string> reference_url{};
};

struct MailMessage {
  std::string id{};
  std::optional<std::string> thread_id{};
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<std::string> cc{};
  std::optional<std::string> subject{};
  std::optional<std::string> date{};
  std::optional<std::int64_t> internal_date{};
  std::optional<std::string> snippet{};
  std::string body{};
  std::vector<MailAttachment> attachments{};
  // Gmail: the message lists attachments; Outlook: the provider says so, before any is listed.
  bool has_attachments = false;
  // The body could not be obtained.
  bool body_unavailable = false;
  // The build's rows; when there are any they stand for `attachments`.
  std::vector<MailAttachmentRow> attachment_rows{};
};

struct MailThread {
  MailProvider provider = MailProvider::Gmail;
  std::string thread_id{};
  std::vector<MailMessage> messages{};
};

} // namespace vellumark::convert