#pragma once
// The mail-thread converter: one thread (a Gmail thread or an Outlook conversation, with what the
// pack build made of its attachments) becomes one Markdown document with front matter, every
// message in date order with its headers, its body as Markdown and its attachments.

#include "convert/mail/mail_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace vellumark::convert {

// The Markdown document; the empty string for a thread without messages.
std::string convert_email_thread_to_markdown(const MailThread& thread);

// The thread's JSON form, as the fuzz harness feeds it: "thread_id", "provider" ("microsoft" for
// Outlook) and "messages", each message with the record's keys, its "attachments" standing for
// the build's rows. Keys of the wrong type count as absent; text is read as UTF-8, invalid
// sequences replaced; a message without "body" shows its "snippet". The error is "missing
// messages array".
std::expected<MailThread, std::string> mail_thread_from_json(const nlohmann::json& thread);
std::expected<std::string, std::string>
convert_email_thread_to_markdown(const nlohmann::json& thread);

// The sort key of one message: "internalDate" (or, when that key is absent, "internal_date")
// as an integer or a string holding one; 0 otherwise.
int64_t message_internal_date_ms(const nlohmann::json& message);

// One message body (HTML or plain text) cleaned and converted to Markdown.
std::string email_body_to_markdown(std::string_view body);

} // namespace vellumark::convert