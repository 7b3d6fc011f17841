#pragma once
// How mail items appear in combined documents and the knowledge index: which item strings are
// mail, and the labels of threads and attachments.

#include <string>
#include <string_view>

namespace vellumark::pack {

// "gmail://" items (an older single-message form) and mail-thread URIs.
bool is_email_thread_pack_uri(std::string_view item);
// Threads, "gmail://" items and "email-attachment://" items.
bool is_email_pack_uri(std::string_view item);
// "Email Thread: {thread}" for a thread URI with account and thread, else "Email Message".
std::string email_thread_display_label(std::string_view item);
// "Outlook attachment", "Gmail attachment", or "Email attachment" when the URI does not parse.
std::string email_attachment_source_label(std::string_view uri);
// "{Outlook|Gmail} Attachment: " and the first 12 characters of the attachment id with "…".
std::string email_attachment_display_label(std::string_view uri);

} // namespace vellumark::pack