#pragma once
// An Outlook message's attachments for the pack build: the list of one message (one page), and
// the bytes of one file attachment, within a size, a deadline and a stop the build can pull.

#include "microsoft/graph_client.hpp"
#include "microsoft/graph_records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::microsoft {

// Attachments above this size are fetched as raw bytes rather than as base64 inside JSON.
inline constexpr std::int64_t kRawAttachmentThresholdBytes = 3145728;

// The attachments of one message, first page only; a reply that does not read is
// "Parse attachment list: {}".
std::expected<std::vector<GraphAttachmentItem>, std::string>
list_microsoft_message_attachments(std::string_view account_id, std::string_view message_id);

struct AttachmentTransfer {
  // Decoded bytes; more fails the download as OverLimit, with an "exceeds the limit of" text.
  std::size_t max_bytes = 25u * 1024 * 1024;
  // Every request of the download ends by then.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::function<bool()> cancelled;

  // The limits of one request of the download, with a body of at most `body_bytes`: the time
  // left until the deadline, at least a millisecond, so that a late request still fails as a
  // time-out rather than running without one.
  utils::DownloadLimits request_limits(std::size_t body_bytes) const;
};

// The bytes of one file attachment: "$value" when the declared size is above the threshold,
// else the detail record's "contentBytes", falling back to "$value" when the record has none and
// says it is large.
std::expected<std::string, utils::Failure> fetch_microsoft_file_attachment_bytes(
    std::string_view account_id, std::string_view message_id, std::string_view attachment_id,
    std::optional<std::int64_t> declared_size, const AttachmentTransfer& transfer = {});

} // namespace vellumark::microsoft
