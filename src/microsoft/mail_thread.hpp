#pragma once
// The whole of one Outlook conversation as the pack build converts it: every page of its
// messages (within a page and a message limit), a body fetched on its own for each message whose
// listed body is blank, and the messages in date order.

#include "microsoft/graph_client.hpp"
#include "microsoft/graph_records.hpp"
#include "microsoft/mail_messages.hpp"
#include "microsoft/message_detail.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::microsoft {

inline constexpr std::size_t kMaxConversationPages = 100;
inline constexpr std::size_t kMaxConversationMessages = 5000;

// Every listed message of the conversation, page after page, in listed order. More than
// kMaxConversationPages pages or kMaxConversationMessages messages fail the whole list; a next
// link that does not lead to the configured Graph root ends it with an error too.
std::expected<std::vector<GraphMessageThreadItem>, std::string>
list_conversation_messages_paginated(const GraphClient& client, std::string_view access_token,
                                     std::string_view conversation_id);

// One message's body content fetched on its own, trimmed; empty when it is blank. A request or
// reading failure is an error.
std::expected<std::string, std::string>
fetch_microsoft_message_body_for_thread(const GraphClient& client, std::string_view access_token,
                                        std::string_view message_id);

// The conversation's messages, each with its body (or marked unavailable), sorted stably by
// received time with undated messages first.
std::expected<std::vector<convert::MailMessage>, std::string>
get_microsoft_thread(std::string_view account_id, std::string_view conversation_id);

} // namespace vellumark::microsoft
