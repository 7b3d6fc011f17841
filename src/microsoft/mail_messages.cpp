/*
 * Reads Outlook messages from Graph and maps them to the Gmail-shaped records the mail code
 * shares. Folder listings, searches and conversation listings each fetch one page, read it and
 * pass it through map_page, which hands Graph's next link on as the page token. A caller gives
 * that token back to get the following page of a folder listing or search. Counting a conversation
 * is the exception: it follows the links itself and keeps just the number of items.
 */
#include "microsoft/mail_messages.hpp"

#include "accounts/oauth_pkce.hpp"
#include "microsoft/graph_client.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

namespace vellumark::microsoft {

namespace {

using accounts::GmailMessage;
using accounts::GmailMessageList;

constexpr std::string_view kListSelect =
    "$select=id,conversationId,subject,bodyPreview,receivedDateTime,from";
constexpr std::string_view kInvalidMessagesToken =
    "Invalid Microsoft messages page token (expected full nextLink URL)";
constexpr std::string_view kInvalidSearchToken =
    "Invalid Microsoft search page token (expected full nextLink URL)";
constexpr int kFolderPageSize = 100;
constexpr int kSearchPageSize = 12;

// The folder id is encoded here because it sits inside the path, where a slash would otherwise
// start a new segment. The space in $orderby is already written as %20.
std::string folder_messages_url(std::string_view folder_id, int top) {
  return graph_url(fmt::format("/v1.0/me/mailFolders/{}/messages?$top={}&$orderby="
                               "receivedDateTime%20desc&{}",
                               accounts::percent_encode(folder_id), top, kListSelect));
}

// OData ends a string at a single quote and reads two as one literal quote, so the id a'b becomes
// conversationId eq 'a''b'. The doubling comes first, then the whole expression is encoded for the
// query.
std::string conversation_filter(std::string_view conversation_id) {
  return accounts::percent_encode(
      fmt::format("conversationId eq '{}'", utils::replace_all(conversation_id, "'", "''")));
}

std::string conversation_messages_url(std::string_view conversation_id) {
  return graph_url(
      fmt::format("/v1.0/me/messages?$filter={}&$top={}&$orderby=receivedDateTime%20desc&{}",
                  conversation_filter(conversation_id), kConversationMessagesPerPage, kListSelect));
}

// The token is the whole next link, not a short code, which is what the invalid-token texts ask
// for. It is empty on the last page.
GmailMessageList map_page(ODataMessageList page, std::string_view label) {
  GmailMessageList list;
  list.messages.reserve(page.value.size());
  for (const auto& item : page.value)
    list.messages.push_back(graph_list_item_to_gmail(item, label));
  list.next_page_token = std::move(page.next_link);
  return list;
}

// Blank text counts as absent, so callers need to test for presence alone.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::string t(utils::trim(*text));
  if (t.empty())
    return std::nullopt;
  return t;
}

} // namespace

// A name " Ann " with the address "x" gives "Ann <x>". With one of them blank or absent the other
// stands alone, and with neither there is no value.
std::optional<std::string> format_from_ref(const std::optional<GraphFromWrapper>& sender) {
  if (!sender || !sender->email_address)
    return std::nullopt;
  const auto name = trimmed(sender->email_address->name);
  const auto address = trimmed(sender->email_address->address);
  if (name && address)
    return fmt::format("{} <{}>", *name, *address);
  return name ? name : address;
}

std::optional<std::string>
recipients_to_string(const std::optional<std::vector<GraphFromWrapper>>& recipients) {
  if (!recipients)
    return std::nullopt;
  std::string joined;
  for (const auto& recipient : *recipients) {
    auto text = format_from_ref(recipient);
    if (!text)
      continue;
    // The separator depends on the text so far, not on the position, so a skipped first recipient
    // leaves no leading comma.
    if (!joined.empty())
      joined += ", ";
    joined += *text;
  }
  if (joined.empty())
    return std::nullopt;
  return joined;
}

// A date that doesn't parse gives no value rather than an error, so one odd date can't fail a
// whole page.
std::optional<std::int64_t> received_millis(const std::optional<std::string>& received) {
  if (!received)
    return std::nullopt;
  auto t = utils::parse_rfc3339_unix(*received);
  if (!t)
    return std::nullopt;
  return utils::unix_millis(*t);
}

GmailMessage graph_list_item_to_gmail(const GraphMessageListItem& item, std::string_view label) {
  GmailMessage m;
  m.id = item.id;
  m.thread_id = item.conversation_id;
  m.snippet = item.body_preview;
  m.subject = item.subject;
  m.from = format_from_ref(item.from);
  m.date = item.received_date_time;
  m.internal_date = received_millis(item.received_date_time);
  // The selected keys don't say which folder a message is in, so the label comes from the caller.
  m.label_ids = {std::string(label)};
  return m;
}

// Asks for the body, recipients and attachment flag as well, the keys a GraphMessageThreadItem
// holds beyond a list item. Replies to it suit read_thread_message_list.
std::string conversation_list_initial_url(std::string_view conversation_id) {
  return graph_url(fmt::format(
      "/v1.0/me/messages?$filter={}&$top={}&$select=id,conversationId,subject,bodyPreview,"
      "receivedDateTime,from,toRecipients,ccRecipients,body,hasAttachments",
      conversation_filter(conversation_id), kConversationMessagesPerPage));
}

std::expected<GmailMessageList, std::string>
list_microsoft_messages_for_conversation(std::string_view account_id,
                                         std::string_view conversation_id) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  auto body = graph_request_text(call->client, call->access_token,
                                 conversation_messages_url(conversation_id));
  if (!body)
    return std::unexpected(body.error());
  auto page = read_message_list(*body);
  if (!page)
    return std::unexpected("Parse conversation messages: " + page.error());
  return map_page(std::move(*page), "");
}

// Adds up page sizes until a page has no next link or an empty one. A failure on a later page
// fails the count, so a partial number is never returned.
std::expected<std::size_t, std::string>
count_microsoft_conversation_messages(std::string_view account_id,
                                      std::string_view conversation_id) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  std::size_t count = 0;
  std::set<std::string> followed;
  std::string url = conversation_messages_url(conversation_id);
  for (;;) {
    auto body = graph_request_text(call->client, call->access_token, url);
    if (!body)
      return std::unexpected(body.error());
    auto page = read_message_list(*body);
    if (!page)
      return std::unexpected("Parse conversation messages: " + page.error());
    count += page->value.size();
    if (!page->next_link || page->next_link->empty())
      return count;
    // A link that leads back to a page already counted would count it forever.
    followed.insert(url);
    // The link is checked before it is requested. If page A leads to B and B back to A, the set
    // holds A and B by then, and A is refused.
    auto next = graph_page_address(*page->next_link, kInvalidMessagesToken);
    if (!next)
      return std::unexpected(next.error());
    if (followed.contains(*next))
      return std::unexpected(
          std::string("Microsoft Graph returned a next page link already followed"));
    url = std::move(*next);
  }
}

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_messages(const ListMicrosoftMessagesArgs& args, handler::AppHandle&) {
  const auto& account = args.account_id;
  const auto& folder = args.folder_id;
  const auto& page_token = args.page_token;

  // The first-page address is built even when a page token is given; the token's error text is
  // passed along for a token that is refused.
  auto body = request_listing_page(
      account, page_token, folder_messages_url(folder, kFolderPageSize), kInvalidMessagesToken);
  if (!body)
    return std::unexpected(std::move(body.error().text));
  auto page = read_message_list(*body);
  if (!page)
    return std::unexpected("Parse messages list: " + page.error());
  return accounts::to_json(map_page(std::move(*page), folder));
}

std::expected<nlohmann::ordered_json, std::string>
search_microsoft_messages(const SearchMicrosoftMessagesArgs& args, handler::AppHandle&) {
  const auto& account = args.account_id;
  const auto& folder = args.folder_id;
  const auto& query = args.search_query;
  const auto& page_token = args.page_token;

  auto call = start_graph_call(account);
  if (!call)
    return std::unexpected(call.error());
  std::string url;
  const std::string_view wanted = query ? utils::trim(*query) : std::string_view();
  // A page token wins over the query, since the link already carries the search or folder it
  // continues. A missing or blank query lists the folder instead, 12 messages at a time.
  if (page_token) {
    auto next = graph_page_address(*page_token, kInvalidSearchToken);
    if (!next)
      return std::unexpected(next.error());
    url = std::move(*next);
  } else if (!wanted.empty()) {
    // Backslashes are doubled before quotes are escaped; the other way round, the backslash added
    // for a quote would be doubled too. The query a"b becomes a\"b, is wrapped in quotes, and is
    // then encoded.
    const std::string escaped =
        utils::replace_all(utils::replace_all(wanted, "\\", "\\\\"), "\"", "\\\"");
    url = graph_url(fmt::format("/v1.0/me/messages?$search={}&$top={}&{}",
                                accounts::percent_encode("\"" + escaped + "\""), kSearchPageSize,
                                kListSelect));
  } else {
    url = folder_messages_url(folder, kSearchPageSize);
  }

  // Decided from the address, not the query, because a page token may continue either a search or
  // a folder listing.
  const bool searching = url.find("$search=") != std::string::npos;
  std::vector<Header> headers;
  if (searching)
    headers.emplace_back("ConsistencyLevel", "eventual");
  auto body = graph_request_text_worded(call->client, call->access_token, url, headers,
                                        "Microsoft Graph search request failed");
  if (!body)
    return std::unexpected(body.error());
  auto page = read_message_list(*body);
  if (!page)
    return std::unexpected("Parse messages list: " + page.error());
  // Search addresses name no folder, so their results can't be labelled with the one in the
  // arguments; folder listings can.
  return accounts::to_json(map_page(std::move(*page), searching ? "" : folder));
}

std::expected<nlohmann::ordered_json, std::string> list_microsoft_messages_for_conversation_command(
    const ListMicrosoftMessagesForConversationArgs& args, handler::AppHandle&) {
  const auto& account = args.account_id;
  const auto& conversation = args.conversation_id;
  auto list = list_microsoft_messages_for_conversation(account, conversation);
  if (!list)
    return std::unexpected(list.error());
  return accounts::to_json(*list);
}

} // namespace vellumark::microsoft
