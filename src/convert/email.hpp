#pragma once
// The mail-thread converter: one thread (the JSON record the pack build assembles from a Gmail
// thread or an Outlook conversation) becomes one Markdown document with front matter, every
// message in date order with its headers, its body as Markdown and its attachments.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace vellumark::core {

// The Markdown document, the empty string for a thread without messages, or the error
// "missing messages array". Keys of the wrong type count as absent.
std::expected<std::string, std::string>
convert_email_thread_to_markdown(const nlohmann::json& thread);

// The sort key of one message: "internalDate" (or, when that key is absent, "internal_date")
// as an integer or a string holding one; 0 otherwise.
int64_t message_internal_date_ms(const nlohmann::json& message);

// One message body (HTML or plain text) cleaned and converted to Markdown.
std::string email_body_to_markdown(std::string_view body);

} // namespace vellumark::core
