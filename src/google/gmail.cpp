/*
 * Turns requests for Gmail labels, message pages, single messages, threads and attachments into
 * HTTP calls and maps the replies to the app's own records. A call first obtains an access token,
 * then builds its URL, has get_record send it and decode the reply, and ends in a mapping step or
 * an error text from that call's CallTexts. A message listing takes two rounds: the first yields
 * only stubs, the second asks for the metadata of the stubs in parallel. No state is kept between
 * calls.
 */
#include "google/gmail.hpp"

#include "accounts/account_record.hpp"
#include "accounts/cloud_file_records.hpp"
#include "accounts/google_auth.hpp"
#include "accounts/oauth_pkce.hpp"
#include "google/google_api.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vellumark::google {

namespace {

using accounts::percent_encode;
using convert::MailAttachment;

// In these sets the order is send, status, parse. The send and parse texts take one argument, the
// status text two: the status, then the reply body. describe formats them at run time, so the
// compiler does not check the placeholders.
constexpr CallTexts kLabelTexts{"Failed to fetch labels: {}", "Labels request failed: {} - {}",
                                "Failed to parse labels: {}"};
constexpr CallTexts kListTexts{"Failed to list messages: {}", "List messages failed: {} - {}",
                               "Failed to parse messages list: {}"};
constexpr CallTexts kMessageTexts{"Failed to get message: {}", "Get message failed: {} - {}",
                                  "Failed to parse message: {}"};
constexpr CallTexts kThreadTexts{"Failed to get thread: {}", "Get thread failed: {} - {}",
                                 "Failed to parse thread: {}"};
constexpr CallTexts kAttachmentTexts{"Gmail attachment request failed: {}",
                                     "Gmail attachment HTTP {}: {}",
                                     "Failed to parse Gmail attachment: {}"};

// Error bodies in log lines are cut to this many characters.
constexpr std::size_t kLoggedBodyChars = 500;

constexpr std::string_view kSearchNeedsQuery =
    "Gmail search without label scope requires a non-empty query (q)";

// Where the first invalid sequence starts, as the UTF-8 check reports it.
std::string utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const char32_t cp = utils::decode_utf8_at(bytes, i);
    // The decoder answers U+FFFD for bad input, but the text may also hold that character itself,
    // encoded as EF BF BD; only a replacement not spelled out in the bytes is an error. The
    // decoder has moved i on, so i - start is the length of the bad sequence.
    if (cp == 0xFFFD && bytes.substr(start, 3) != "\xEF\xBF\xBD")
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", i - start, start);
  }
  return "invalid utf-8";
}

// The presence of an id decides, not its content: an empty attachment id still makes the body an
// attachment.
bool holds_attachment(const std::optional<GmailBody>& body) {
  return body && body->attachment_id;
}

// `kind` is "HTML" or "plaintext", as the diagnostics name it.
std::optional<std::string> decode_text_part(std::string_view data, std::string_view mime_type,
                                            std::string_view kind, std::string_view root) {
  // Both ways of failing are logged and give nothing, which lets find_in_parts move on to another
  // part. The log lines carry lengths, positions and the type, not the mail text.
  auto bytes = decode_gmail_base64(data);
  if (!bytes) {
    utils::log_error("gmail", fmt::format("Failed to decode {}base64 {} data: len={}, mimeType={}",
                                          root, kind, data.size(), mime_type));
    return std::nullopt;
  }
  if (!utils::is_valid_utf8(*bytes)) {
    utils::log_error(
        "gmail", fmt::format("Failed to decode {}{} as UTF-8: {}", root, kind, utf8_error(*bytes)));
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::optional<std::string> find_in_parts(const std::vector<GmailPart>& parts,
                                         std::string_view mime_type, std::string_view kind) {
  for (const auto& part : parts) {
    // Skips the children too, so the text of an attached mail cannot pass for the body of the mail
    // around it.
    if (holds_attachment(part.body))
      continue;
    if (part.mime_type == mime_type && part.body && part.body->data) {
      // A part that fails to decode does not end the search: its children come next, then its
      // later siblings.
      if (auto text = decode_text_part(*part.body->data, mime_type, kind, ""))
        return text;
    }
    if (part.parts) {
      if (auto found = find_in_parts(*part.parts, mime_type, kind))
        return found;
    }
  }
  return std::nullopt;
}

// Unlike find_in_parts this goes on below an attachment, so an attached mail yields its own entry
// and then those inside it. The file name is copied as it stands and may be empty.
void walk(const std::vector<GmailPart>& parts, std::vector<MailAttachment>& out) {
  for (const auto& part : parts) {
    if (holds_attachment(part.body)) {
      out.push_back(MailAttachment{part.body->attachment_id, part.filename,
                                   part.mime_type.value_or("application/octet-stream"),
                                   part.body->size});
    }
    if (part.parts)
      walk(*part.parts, out);
  }
}

std::string message_url(std::string_view message_id, std::string_view format) {
  return gmail_api_base() + "/messages/" + percent_encode(message_id) +
         "?format=" + std::string(format);
}

// The token first: without one nothing is sent.
std::expected<std::string, std::string> token_for(handler::AppHandle& app,
                                                  std::string_view account_id) {
  return accounts::get_valid_access_token(app, account_id);
}

// What one request hands to the collecting step: either the summary or the failure is set, and the
// other stays empty.
struct MetadataResult {
  std::optional<accounts::GmailMessage> summary;
  std::optional<CallFailure> failure;
};

// One summary per stub, in listing order, at most a few requests at a time on the file-work
// pool. A message whose metadata cannot be had is left out with one line in the log; when every
// one failed the first failure is given back instead of an empty page.
std::expected<std::vector<accounts::GmailMessage>, CallFailure>
fetch_gmail_messages_metadata_parallel(const std::vector<GmailMessageStub>& stubs,
                                       const std::string& token) {
  std::vector<accounts::GmailMessage> summaries;
  std::optional<CallFailure> first_failure;
  // The first callback only reads the shared stubs and token; changing the shared results is left
  // to the second. Both capture locals by reference, so the work must be over before this function
  // returns.
  utils::ordered_map(
      stubs.size(), kMetadataRequestsInFlight,
      [&](std::size_t i) {
        const std::string& id = stubs[i].id;
        auto message =
            get_record(bearer_get(message_url(id, "metadata"), token), read_gmail_message_full);
        if (message)
          return MetadataResult{message_summary(*message), std::nullopt};
        const CallFailure& f = message.error();
        switch (f.stage) {
        case CallFailure::Stage::send:
          utils::log_error("gmail",
                           fmt::format("metadata request failed for message {}: {}", id, f.detail));
          break;
        case CallFailure::Stage::status:
          utils::log_error(
              "gmail", fmt::format("metadata fetch failed for message {}: {} {}", id, f.status,
                                   accounts::redact_oauth_error_detail(f.body, kLoggedBodyChars)));
          break;
        case CallFailure::Stage::parse:
          utils::log_error("gmail",
                           fmt::format("metadata parse failed for message {}: {}", id, f.detail));
          break;
        }
        return MetadataResult{std::nullopt, f};
      },
      [&](std::size_t, MetadataResult result) {
        if (result.summary)
          summaries.push_back(std::move(*result.summary));
        else if (!first_failure)
          first_failure = std::move(result.failure);
        return true;
      });
  // If the second of three stubs fails, two summaries are returned and the kept failure is
  // dropped; if all three fail, the first one's failure is returned. No stubs at all means no
  // failure either, and gives an empty page.
  if (summaries.empty() && first_failure)
    return std::unexpected(std::move(*first_failure));
  return summaries;
}

} // namespace

// The alphabets differ in two characters only: "-_8=" reads as the bytes FB FF in the first
// attempt, while "+/8=" fails there and gives the same bytes in the second. Data mixing both pairs
// fails twice.
std::optional<std::string> decode_gmail_base64(std::string_view data) {
  if (auto bytes = utils::base64_decode(data, utils::Base64Alphabet::UrlSafe))
    return std::move(*bytes);
  if (auto bytes = utils::base64_decode(data))
    return std::move(*bytes);
  return std::nullopt;
}

// Text that does not fit gives nothing, and the mappings then leave the date empty instead of
// dropping the message.
std::optional<std::int64_t> parse_internal_date(std::string_view text) {
  // The same decimal form as Drive's sizes.
  return accounts::parse_decimal_size(text);
}

std::optional<std::string> find_header(const std::optional<GmailPayload>& payload,
                                       std::string_view name) {
  if (!payload || !payload->headers)
    return std::nullopt;
  const std::string wanted = utils::ascii_lower(name);
  for (const auto& header : *payload->headers) {
    if (utils::ascii_lower(header.name) == wanted)
      return header.value;
  }
  return std::nullopt;
}

std::optional<std::string> find_html_in_parts(const std::vector<GmailPart>& parts) {
  return find_in_parts(parts, "text/html", "HTML");
}

std::optional<std::string> find_plaintext_in_parts(const std::vector<GmailPart>& parts) {
  return find_in_parts(parts, "text/plain", "plaintext");
}

std::string extract_body_text(const std::optional<GmailPayload>& payload) {
  if (!payload)
    return {};
  // Once a parts list exists, even an empty one, the root's own body is not looked at. HTML beats
  // plain text that stands earlier: of text/plain followed by text/html the second is returned,
  // and the first only if no HTML part decodes.
  if (payload->parts) {
    if (auto html = find_html_in_parts(*payload->parts))
      return std::move(*html);
    if (auto plain = find_plaintext_in_parts(*payload->parts))
      return std::move(*plain);
    return {};
  }
  if (holds_attachment(payload->body) || !payload->body || !payload->body->data)
    return {};
  const auto& type = payload->mime_type;
  // An absent type differs from both literals and returns here, so the dereference below has a
  // value.
  if (type != "text/html" && type != "text/plain")
    return {};
  const std::string_view kind = *type == "text/html" ? "HTML" : "plaintext";
  return decode_text_part(*payload->body->data, *type, kind, "root ").value_or(std::string());
}

std::vector<MailAttachment>
collect_attachments(const std::optional<std::vector<GmailPart>>& parts) {
  std::vector<MailAttachment> out;
  if (parts)
    walk(*parts, out);
  return out;
}

// Serves both forms of a message: listings pass in metadata, get_gmail_message the full form.
// Absent labels become an empty list.
accounts::GmailMessage message_summary(const GmailMessageFull& message) {
  accounts::GmailMessage out;
  out.id = message.id;
  out.thread_id = message.thread_id;
  out.snippet = message.snippet;
  out.subject = find_header(message.payload, "subject");
  out.from = find_header(message.payload, "from");
  out.to = find_header(message.payload, "to");
  out.date = find_header(message.payload, "date");
  if (message.internal_date)
    out.internal_date = parse_internal_date(*message.internal_date);
  out.label_ids = message.label_ids.value_or(std::vector<std::string>{});
  out.attachments = collect_attachments(message.payload ? message.payload->parts : std::nullopt);
  return out;
}

// Adds cc and the body text to what a summary holds, so it needs messages fetched in full form. An
// unreadable body gives an empty text, not an error.
convert::MailMessage thread_message(const GmailMessageFull& message) {
  convert::MailMessage out;
  out.id = message.id;
  out.thread_id = message.thread_id;
  out.from = find_header(message.payload, "from");
  out.to = find_header(message.payload, "to");
  out.cc = find_header(message.payload, "cc");
  out.subject = find_header(message.payload, "subject");
  out.date = find_header(message.payload, "date");
  if (message.internal_date)
    out.internal_date = parse_internal_date(*message.internal_date);
  out.snippet = message.snippet;
  out.body = extract_body_text(message.payload);
  out.attachments = collect_attachments(message.payload ? message.payload->parts : std::nullopt);
  out.has_attachments = !out.attachments.empty();
  return out;
}

// One request brings all the messages, which keep the order of the reply. A reply without messages
// gives a thread with an empty list.
std::expected<accounts::GmailThread, std::string>
get_gmail_thread(handler::AppHandle& app, std::string_view account_id, std::string_view thread_id) {
  auto token = token_for(app, account_id);
  if (!token)
    return std::unexpected(token.error());
  const std::string url =
      gmail_api_base() + "/threads/" + percent_encode(thread_id) + "?format=full";
  auto reply = get_record(bearer_get(url, std::move(*token)), read_gmail_thread_response);
  if (!reply)
    return std::unexpected(describe(reply.error(), kThreadTexts));
  accounts::GmailThread thread;
  thread.thread_id = std::move(reply->id);
  if (reply->messages) {
    for (const auto& message : *reply->messages)
      thread.messages.push_back(thread_message(message));
  }
  return thread;
}

std::expected<std::string, utils::Failure>
fetch_gmail_attachment_bytes(handler::AppHandle& app, std::string_view account_id,
                             std::string_view message_id, std::string_view attachment_id,
                             const utils::DownloadLimits& limits) {
  auto token = token_for(app, account_id);
  if (!token)
    return utils::failed(token.error());
  const std::string url = gmail_api_base() + "/messages/" + percent_encode(message_id) +
                          "/attachments/" + percent_encode(attachment_id);
  auto request = bearer_get(url, std::move(*token));
  utils::apply_download_limits(request, limits);
  // Has to follow apply_download_limits so that this cap is the one that stands. Base64 spends 4
  // characters on 3 bytes: 3,000,000 bytes arrive as 4,000,000 characters, which a cap of
  // 3,000,000 would refuse.
  request.max_body_bytes = utils::base64_reply_cap(limits.max_bytes);
  auto reply = get_record(request, read_gmail_attachment_response);
  if (!reply)
    return utils::failed(reply.error().kind, describe(reply.error(), kAttachmentTexts));
  if (!reply->data)
    return utils::failed("Gmail attachment response missing data");
  auto bytes = decode_gmail_base64(*reply->data);
  if (!bytes)
    return utils::failed("Failed to decode Gmail attachment data");
  // The reply cap is looser than the limit, so a reply may pass it and still decode to too many
  // bytes.
  if (bytes->size() > limits.max_bytes) {
    return utils::failed(
        utils::FailureKind::OverLimit,
        fmt::format("Gmail attachment exceeds the limit of {} bytes", limits.max_bytes));
  }
  return std::move(*bytes);
}

Reply list_gmail_labels(const handler::AccountArgs& args, handler::AppHandle& app) {
  const auto& account = args.account_id;
  auto token = token_for(app, account);
  if (!token)
    return std::unexpected(token.error());
  auto reply = get_record(bearer_get(gmail_api_base() + "/labels", std::move(*token)),
                          read_gmail_label_list_response);
  if (!reply)
    return std::unexpected(describe(reply.error(), kLabelTexts));
  return accounts::to_json_array(reply->labels.value_or(std::vector<accounts::GmailLabel>{}));
}

// With omit_label_scoping set this searches by query and ignores label; otherwise, also when the
// flag is absent, it lists one label and the query only narrows it. The token comes first, so a
// token failure is reported before a missing query.
Reply list_gmail_messages(const ListGmailMessagesArgs& args, handler::AppHandle& app) {
  const auto& account = args.account_id;
  const auto& label = args.label;
  const auto& page_token = args.page_token;
  const auto& query = args.query;
  const auto& omit_label = args.omit_label_scoping;

  auto token = token_for(app, account);
  if (!token)
    return std::unexpected(token.error());

  std::string url = gmail_api_base() + "/messages?";
  if (omit_label.value_or(false)) {
    // An absent query and a blank one both end up empty here and are refused, while " invoice " is
    // sent as q=invoice.
    const std::string_view trimmed = query.has_value() ? utils::trim(*query) : "";
    if (trimmed.empty())
      return std::unexpected(std::string(kSearchNeedsQuery));
    url +=
        fmt::format("maxResults={}&format=metadata&q={}", kSearchPageSize, percent_encode(trimmed));
    if (page_token)
      url += "&pageToken=" + percent_encode(*page_token);
  } else {
    url += fmt::format("labelIds={}&maxResults={}&format=metadata", percent_encode(label),
                       kLabelPageSize);
    if (page_token)
      url += "&pageToken=" + percent_encode(*page_token);
    // Here the query is optional and goes out untrimmed; an empty one is left out of the URL.
    if (query && !query->empty())
      url += "&q=" + percent_encode(*query);
  }

  // The token is copied, not moved, because the metadata requests below need it again.
  auto listing = get_record(bearer_get(url, *token), read_gmail_list_response);
  if (!listing)
    return std::unexpected(describe(listing.error(), kListTexts));
  accounts::GmailMessageList page;
  page.next_page_token = std::move(listing->next_page_token);
  // A reply without messages is a valid answer: the page is empty but keeps its next page token,
  // if there is one.
  if (listing->messages) {
    auto summaries = fetch_gmail_messages_metadata_parallel(*listing->messages, *token);
    if (!summaries)
      return std::unexpected(describe(summaries.error(), kMessageTexts));
    page.messages = std::move(*summaries);
  }
  return accounts::to_json(page);
}

// Fetches the full form but answers with the summary, so the attachments are listed from the parts
// while the body text is not returned.
Reply get_gmail_message(const GetGmailMessageArgs& args, handler::AppHandle& app) {
  const auto& account = args.account_id;
  const auto& message_id = args.message_id;
  auto token = token_for(app, account);
  if (!token)
    return std::unexpected(token.error());
  auto message = get_record(bearer_get(message_url(message_id, "full"), std::move(*token)),
                            read_gmail_message_full);
  if (!message)
    return std::unexpected(describe(message.error(), kMessageTexts));
  return accounts::to_json(message_summary(*message));
}

Reply get_gmail_thread_command(const GetGmailThreadArgs& args, handler::AppHandle& app) {
  const auto& account = args.account_id;
  const auto& thread_id = args.thread_id;
  auto thread = get_gmail_thread(app, account, thread_id);
  if (!thread)
    return std::unexpected(thread.error());
  return accounts::to_json(*thread);
}

} // namespace vellumark::google
