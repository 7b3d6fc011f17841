#pragma once
// Outlook message lists as pages of the shared mail records: a folder's messages newest first,
// a search of the whole mailbox, and the messages of one conversation. Page tokens are Graph's
// next-page links, followed only when they lead to the configured Graph root.

#include "accounts/mail_records.hpp"
#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "microsoft/graph_records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumark::microsoft {

// Messages per page of a conversation's listing.
inline constexpr std::size_t kConversationMessagesPerPage = 50;

// "Name <address>", or whichever of the two is non-empty after trimming; nothing when neither is.
std::optional<std::string> format_from_ref(const std::optional<GraphFromWrapper>& sender);
// The recipients that format to a text, joined with ", "; nothing when none does.
std::optional<std::string>
recipients_to_string(const std::optional<std::vector<GraphFromWrapper>>& recipients);
// "receivedDateTime" as milliseconds since 1970 (any offset); nothing when absent or unparseable.
std::optional<std::int64_t> received_millis(const std::optional<std::string>& received);

accounts::GmailMessage graph_list_item_to_gmail(const GraphMessageListItem& item,
                                                std::string_view label);

// The first page (at most 50, newest first) of one conversation's messages, with its next link.
std::expected<accounts::GmailMessageList, std::string>
list_microsoft_messages_for_conversation(std::string_view account_id,
                                         std::string_view conversation_id);
// The number of messages in one conversation, every page counted.
std::expected<std::size_t, std::string>
count_microsoft_conversation_messages(std::string_view account_id,
                                      std::string_view conversation_id);
// The first page of a conversation's messages with bodies and recipients, for the pack build,
// which reads it as ODataThreadMessageList and follows its next links (each checked with
// graph_page_address).
std::string conversation_list_initial_url(std::string_view conversation_id);

struct ListMicrosoftMessagesArgs {
  std::string account_id;
  std::string folder_id;
  std::optional<std::string> page_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &ListMicrosoftMessagesArgs::account_id),
                      handler::arg("folderId", &ListMicrosoftMessagesArgs::folder_id),
                      handler::arg("pageToken", &ListMicrosoftMessagesArgs::page_token)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_messages(const ListMicrosoftMessagesArgs& args, handler::AppHandle& app);

struct SearchMicrosoftMessagesArgs {
  std::string account_id;
  std::string folder_id;
  std::optional<std::string> search_query;
  std::optional<std::string> page_token;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &SearchMicrosoftMessagesArgs::account_id),
                      handler::arg("folderId", &SearchMicrosoftMessagesArgs::folder_id),
                      handler::arg("searchQuery", &SearchMicrosoftMessagesArgs::search_query),
                      handler::arg("pageToken", &SearchMicrosoftMessagesArgs::page_token)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
search_microsoft_messages(const SearchMicrosoftMessagesArgs& args, handler::AppHandle& app);

struct ListMicrosoftMessagesForConversationArgs {
  std::string account_id;
  std::string conversation_id;
  static constexpr auto args() {
    return std::tuple{
        handler::arg("accountId", &ListMicrosoftMessagesForConversationArgs::account_id),
        handler::arg("conversationId", &ListMicrosoftMessagesForConversationArgs::conversation_id)};
  }
};

std::expected<nlohmann::ordered_json, std::string> list_microsoft_messages_for_conversation_command(
    const ListMicrosoftMessagesForConversationArgs& args, handler::AppHandle& app);

} // namespace vellumark::microsoft
