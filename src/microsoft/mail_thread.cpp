/*
 * Builds one conversation in two passes over Graph: the listing's pages are gathered into one
 * vector, then each item becomes a thread message, with a further request only where its listed
 * body is blank. One started call supplies the client and token for all of these requests. A
 * failed or unreadable page, a refused next link or a passed limit gives up the whole thread,
 * while a single body that cannot be fetched is logged and leaves its message marked unavailable.
 */
#include "microsoft/mail_thread.hpp"

#include "microsoft/mail_messages.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vellumark::microsoft {

namespace {

std::string message_count_error() {
  return fmt::format("Microsoft thread exceeds maximum message count ({} messages). The "
                     "conversation may be too large to convert safely.",
                     kMaxConversationMessages);
}

// An absent body and one of white space alone both come out empty, which is what sends
// get_microsoft_thread to the separate request.
std::string listed_body(const GraphMessageThreadItem& item) {
  if (!item.body || !item.body->content)
    return {};
  return std::string(utils::trim(*item.body->content));
}

} // namespace

std::expected<std::vector<GraphMessageThreadItem>, std::string>
list_conversation_messages_paginated(const GraphClient& client, std::string_view access_token,
                                     std::string_view conversation_id) {
  std::vector<GraphMessageThreadItem> messages;
  std::optional<std::string> address = conversation_list_initial_url(conversation_id);
  std::size_t pages = 0;
  while (address) {
    // Counted before the request, so page 100 is still fetched and a link to page 101 fails. With
    // full pages of 50 both limits meet at 5000 messages.
    if (++pages > kMaxConversationPages) {
      return std::unexpected(
          fmt::format("Microsoft thread exceeds maximum page count ({} pages, {} messages per "
                      "page). The conversation may be too large to convert safely.",
                      kMaxConversationPages, kConversationMessagesPerPage));
    }
    // Reached only with another page to fetch: exactly 5000 messages pass when no next link
    // follows them.
    if (messages.size() >= kMaxConversationMessages)
      return std::unexpected(message_count_error());
    auto body =
        graph_request_text_with_headers(client, access_token, *address, {prefer_html_body()});
    if (!body)
      return std::unexpected(body.error());
    auto page = read_thread_message_list(*body);
    if (!page)
      return std::unexpected("Parse conversation messages: " + page.error());
    for (auto& message : page->value) {
      // A page can cross the limit midway: with 4990 messages held, its eleventh message fails the
      // list.
      if (messages.size() >= kMaxConversationMessages)
        return std::unexpected(message_count_error());
      messages.push_back(std::move(message));
    }
    // Cleared first, so that a page without a next link ends the loop instead of being requested
    // again.
    address.reset();
    // The bearer token goes only to the Graph root: a link elsewhere ends the list.
    if (page->next_link) {
      auto next = graph_page_address(*page->next_link,
                                     "Microsoft thread next page link is not a Graph address");
      if (!next)
        return std::unexpected(next.error());
      address = std::move(*next);
    }
  }
  return messages;
}

std::expected<std::string, std::string>
fetch_microsoft_message_body_for_thread(const GraphClient& client, std::string_view access_token,
                                        std::string_view message_id) {
  auto body = graph_request_text_with_headers(client, access_token, message_body_url(message_id),
                                              {prefer_html_body()});
  if (!body)
    return std::unexpected(body.error());
  auto detail = read_message_detail(*body);
  if (!detail)
    return std::unexpected("Parse message body: " + detail.error());
  // No body at all is a success with empty text, which the caller marks unavailable just as it
  // does after a failed request.
  if (!detail->body || !detail->body->content)
    return std::string();
  return std::string(utils::trim(*detail->body->content));
}

std::expected<std::vector<convert::MailMessage>, std::string>
get_microsoft_thread(std::string_view account_id, std::string_view conversation_id) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  auto listed =
      list_conversation_messages_paginated(call->client, call->access_token, conversation_id);
  if (!listed)
    return std::unexpected(listed.error());

  std::vector<convert::MailMessage> messages;
  messages.reserve(listed->size());
  for (const auto& item : *listed) {
    std::string body = listed_body(item);
    if (body.empty()) {
      auto fetched =
          fetch_microsoft_message_body_for_thread(call->client, call->access_token, item.id);
      if (fetched) {
        body = std::move(*fetched);
      } else {
        utils::log_raw(
            fmt::format("[WARN] [microsoft][thread] per-message body fetch failed id={}: {}",
                        item.id, fetched.error()));
      }
    }
    // Must be read before the call below moves the body away.
    const bool unavailable = body.empty();
    messages.push_back(
        graph_message_to_thread_message(item, conversation_id, std::move(body), unavailable));
  }
  if (messages.size() >= 2) {
    // Undated messages sort as 0: times 20, none, 10 come out as none, 10, 20. Equal times keep
    // their listed order.
    std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
      return a.internal_date.value_or(0) < b.internal_date.value_or(0);
    });
  }
  return messages;
}

} // namespace vellumark::microsoft
