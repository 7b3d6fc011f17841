/*
 * Lists a message's attachments and downloads the bytes of one of them by one of two routes. Small
 * or unsized attachments are asked for as base64 inside the JSON detail record, large ones as raw
 * bytes. The raw route is taken at once when the declared size is large, or afterwards when the
 * record holds no bytes and gives a large size. Both routes share one AttachmentTransfer, from
 * which each request takes its size cap, the time left and the stop.
 */
#include "microsoft/mail_attachments.hpp"

#include "utils/base64.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vellumark::microsoft {

namespace {

std::expected<std::string, utils::Failure> fetch_raw(const GraphCall& call,
                                                     std::string_view message_id,
                                                     std::string_view attachment_id,
                                                     const AttachmentTransfer& transfer) {
  // The raw body is the attachment itself, so max_bytes caps it directly. The time left is worked
  // out again here: a fallback after a detail request of 50 seconds gets about 70 of the default
  // 120.
  const auto limits = transfer.request_limits(transfer.max_bytes);
  return graph_request_bytes(call.client, call.access_token,
                             attachment_value_url(message_id, attachment_id), &limits);
}

} // namespace

utils::DownloadLimits AttachmentTransfer::request_limits(std::size_t body_bytes) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return utils::DownloadLimits{body_bytes, std::max(left, std::chrono::milliseconds(1)), cancelled};
}

std::expected<std::vector<GraphAttachmentItem>, std::string>
list_microsoft_message_attachments(std::string_view account_id, std::string_view message_id) {
  auto call = start_graph_call(account_id);
  if (!call)
    return std::unexpected(call.error());
  auto body = graph_request_text(call->client, call->access_token, attachment_list_url(message_id));
  if (!body)
    return std::unexpected(body.error());
  auto list = read_attachment_list(*body);
  if (!list)
    return std::unexpected("Parse attachment list: " + list.error());
  return std::move(list->value);
}

std::expected<std::string, utils::Failure> fetch_microsoft_file_attachment_bytes(
    std::string_view account_id, std::string_view message_id, std::string_view attachment_id,
    std::optional<std::int64_t> declared_size, const AttachmentTransfer& transfer) {
  auto call = start_graph_call(account_id);
  if (!call)
    return utils::failed(call.error());
  // Exactly 3145728 bytes still goes through the detail record, 3145729 goes raw; an absent size
  // starts with the record.
  if (declared_size && *declared_size > kRawAttachmentThresholdBytes)
    return fetch_raw(*call, message_id, attachment_id, transfer);

  // Base64 takes four characters for three bytes, so the reply needs more room than max_bytes: 25
  // MiB of content is about 33.3 MiB of text.
  const std::size_t reply_cap = utils::base64_reply_cap(transfer.max_bytes);
  const auto limits = transfer.request_limits(reply_cap);
  auto body = graph_request_text_failure(call->client, call->access_token,
                                         attachment_detail_url(message_id, attachment_id), &limits);
  if (!body)
    return std::unexpected(std::move(body.error()));
  auto detail = read_file_attachment_detail(*body);
  if (!detail)
    return utils::failed("Parse file attachment: " + detail.error());
  if (detail->content_bytes) {
    auto bytes = decode_attachment_content_bytes(*detail->content_bytes);
    if (!bytes)
      return utils::failed(std::move(bytes.error()));
    // The reply cap bounds the encoded text, so the decoded size has its own check; exactly
    // max_bytes passes.
    if (bytes->size() > transfer.max_bytes) {
      return utils::failed(utils::FailureKind::OverLimit,
                           fmt::format("Microsoft file attachment exceeds the limit of {} bytes",
                                       transfer.max_bytes));
    }
    return std::move(*bytes);
  }
  if (detail->size && *detail->size > kRawAttachmentThresholdBytes)
    return fetch_raw(*call, message_id, attachment_id, transfer);
  return utils::failed("Microsoft file attachment missing contentBytes");
}

} // namespace vellumark::microsoft
