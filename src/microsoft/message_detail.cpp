/*
 * Turns Graph message records into two shapes: a thread message for the pack build, whose body the
 * caller passes in ready, and a mail record for the page, fetched here with a single request. The
 * second path makes its snippet from the body and falls back to Graph's own preview. Both take
 * senders, recipients and received times through the same helpers, so these read alike in either
 * shape.
 */
#include "microsoft/message_detail.hpp"

#include "accounts/mail_records.hpp"
#include "accounts/oauth_pkce.hpp"
#include "microsoft/graph_client.hpp"
#include "microsoft/mail_messages.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

namespace vellumark::microsoft {

namespace {

const utils::Regex& html_tag_re() {
  static const utils::Regex re("(?s)<[^>]+>");
  return re;
}

std::string strip_html_basic(std::string_view html) {
  // Text that is not UTF-8 would match no tag at all; its faulty bytes go first.
  const std::string text = utils::lossy_utf8(html);
  // A blank, not nothing, replaces each tag so that words of neighbouring elements stay apart: two
  // paragraphs holding One and Two give "One Two", not "OneTwo". The surplus blanks go in the loop
  // below.
  const std::string spaced = html_tag_re().replace_all(
      text, [](std::string_view, const utils::RegexMatch&) { return std::string(" "); });
  std::string out;
  for (const auto piece : utils::split_whitespace(spaced)) {
    if (!out.empty())
      out += ' ';
    out += piece;
  }
  return out;
}

} // namespace

std::string body_to_snippet(const GraphBody& body) {
  // Lowered so that "HTML" and "text/html" both match; a body without a type is treated as plain
  // text.
  const std::string type = utils::ascii_lower(body.content_type.value_or(""));
  const std::string_view content = body.content ? std::string_view(*body.content) : "";
  if (type.find("html") != std::string::npos)
    return strip_html_basic(content);
  return std::string(utils::trim(content));
}

convert::MailMessage graph_message_to_thread_message(const GraphMessageThreadItem& item,
                                                     std::string_view conversation_id,
                                                     std::string body, bool body_unavailable) {
  convert::MailMessage m;
  m.id = item.id;
  m.thread_id = item.conversation_id.value_or(std::string(conversation_id));
  m.from = format_from_ref(item.from);
  m.to = recipients_to_string(item.to_recipients);
  m.cc = recipients_to_string(item.cc_recipients);
  m.subject = item.subject;
  m.date = item.received_date_time;
  // The time is kept twice, as Graph's text and as the number the thread is sorted by; text that
  // cannot be parsed leaves only the number unset.
  m.internal_date = received_millis(item.received_date_time);
  m.snippet = item.body_preview;
  m.body = std::move(body);
  m.has_attachments = item.has_attachments.value_or(false);
  m.body_unavailable = body_unavailable;
  return m;
}

std::expected<nlohmann::ordered_json, std::string>
get_microsoft_message(const GetMicrosoftMessageArgs& args, handler::AppHandle&) {
  const auto& account = args.account_id;
  const auto& message_id = args.message_id;
  auto call = start_graph_call(account);
  if (!call)
    return std::unexpected(call.error());
  // The id is percent-encoded because a slash or question mark in it would otherwise change the
  // path of the request.
  auto body = graph_request_text(
      call->client, call->access_token,
      graph_url(fmt::format("/v1.0/me/messages/{}?$select=id,conversationId,subject,bodyPreview,"
                            "receivedDateTime,from,toRecipients,ccRecipients,body,hasAttachments",
                            accounts::percent_encode(message_id))));
  if (!body)
    return std::unexpected(body.error());
  auto detail = read_message_detail(*body);
  if (!detail)
    return std::unexpected("Parse message: " + detail.error());

  std::string snippet;
  if (detail->body)
    snippet = body_to_snippet(*detail->body);
  // A body made of tags alone, such as a single image, strips to nothing, and the preview then
  // stands in.
  if (snippet.empty())
    snippet = detail->body_preview.value_or("");

  accounts::GmailMessage m;
  m.id = detail->id;
  m.thread_id = detail->conversation_id;
  m.snippet = std::move(snippet);
  m.subject = detail->subject;
  m.from = format_from_ref(detail->from);
  m.to = recipients_to_string(detail->to_recipients);
  m.date = detail->received_date_time;
  m.internal_date = received_millis(detail->received_date_time);
  return accounts::to_json(m);
}

} // namespace vellumark::microsoft
