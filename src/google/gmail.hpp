#pragma once
// Gmail, read-only: labels, pages of message summaries (within a label or as a search), one
// message, one thread with its bodies and attachment entries, and one attachment's content. The
// commands answer the page; `get_gmail_thread` and `fetch_gmail_attachment_bytes` also serve the
// pack build.

#include "accounts/mail_records.hpp"
#include "google/gmail_records.hpp"
#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "utils/failure.hpp"
#include "utils/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumark::google {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

inline constexpr int kLabelPageSize = 50;
inline constexpr int kSearchPageSize = 12;
// Metadata requests of one listing in flight at once.
inline constexpr unsigned kMetadataRequestsInFlight = 5;

// Gmail's base64 (URL-safe alphabet, canonical padding), else the standard alphabet under the
// same rules; nothing when neither reads.
std::optional<std::string> decode_gmail_base64(std::string_view data);

// A signed 64-bit decimal: one optional sign, digits only.
std::optional<std::int64_t> parse_internal_date(std::string_view text);

// The value of the first header of that name, ignoring ASCII case.
std::optional<std::string> find_header(const std::optional<GmailPayload>& payload,
                                       std::string_view name);

// The first decodable part of exactly that type, depth first, never below an attachment.
std::optional<std::string> find_html_in_parts(const std::vector<GmailPart>& parts);
std::optional<std::string> find_plaintext_in_parts(const std::vector<GmailPart>& parts);
// HTML before plain text; the root part's own body only when there are no parts.
std::string extract_body_text(const std::optional<GmailPayload>& payload);
// Every part that holds an attachment, depth first, attachments inside attachments after them.
std::vector<convert::MailAttachment>
collect_attachments(const std::optional<std::vector<GmailPart>>& parts);

accounts::GmailMessage message_summary(const GmailMessageFull& message);
convert::MailMessage thread_message(const GmailMessageFull& message);

std::expected<accounts::GmailThread, std::string>
get_gmail_thread(handler::AppHandle& app, std::string_view account_id, std::string_view thread_id);

// One attachment's whole content, decoded, within `limits`: `max_bytes` counts the decoded bytes
// (the reply may be a third larger, base64, plus its JSON).
std::expected<std::string, utils::Failure>
fetch_gmail_attachment_bytes(handler::AppHandle& app, std::string_view account_id,
                             std::string_view message_id, std::string_view attachment_id,
                             const utils::DownloadLimits& limits = {});

// Commands.
Reply list_gmail_labels(const handler::AccountArgs& args, handler::AppHandle& app);

struct ListGmailMessagesArgs {
  std::string account_id;
  std::string label;
  std::optional<std::string> page_token;
  std::optional<std::string> query;
  std::optional<bool> omit_label_scoping;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &ListGmailMessagesArgs::account_id),
                      handler::arg("label", &ListGmailMessagesArgs::label),
                      handler::arg("pageToken", &ListGmailMessagesArgs::page_token),
                      handler::arg("query", &ListGmailMessagesArgs::query),
                      handler::arg("omitLabelScoping", &ListGmailMessagesArgs::omit_label_scoping)};
  }
};

Reply list_gmail_messages(const ListGmailMessagesArgs& args, handler::AppHandle& app);

struct GetGmailMessageArgs {
  std::string account_id;
  std::string message_id;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &GetGmailMessageArgs::account_id),
                      handler::arg("messageId", &GetGmailMessageArgs::message_id)};
  }
};

Reply get_gmail_message(const GetGmailMessageArgs& args, handler::AppHandle& app);

struct GetGmailThreadArgs {
  std::string account_id;
  std::string thread_id;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &GetGmailThreadArgs::account_id),
                      handler::arg("threadId", &GetGmailThreadArgs::thread_id)};
  }
};

Reply get_gmail_thread_command(const GetGmailThreadArgs& args, handler::AppHandle& app);

} // namespace vellumark::google
