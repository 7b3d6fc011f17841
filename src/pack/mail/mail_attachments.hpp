#pragma once
// The attachments of one mail thread in the build: each candidate's row on its message, the
// download of its bytes within the build's limits, its conversion into a document of its own
// (or a short failure note) and its navigation metadata, with a progress event per candidate.

#include "convert/mail/mail_message.hpp"
#include "handler/app_handle.hpp"
#include "microsoft/mail_attachments.hpp"
#include "pack/mail/mail_attachment_policy.hpp"
#include "pack/output/combine.hpp"
#include "utils/failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

struct BuildState;

// Per thread: documents given, downloads started, and accepted bytes.
inline constexpr std::uint32_t kMaxThreadAttachmentConversions = 20;
inline constexpr std::uint32_t kMaxThreadAttachmentDownloads = 50;
inline constexpr std::uint64_t kMaxThreadAttachmentBytes = 104857600;
// One download, and one conversion, each end within this.
inline constexpr std::chrono::seconds kAttachmentTimeLimit{120};

// Why downloaded bytes are not taken in: more than one attachment may be, or more than the thread
// has left of its total (`taken` bytes so far); nothing when they fit.
std::optional<std::string> downloaded_bytes_skip_reason(std::uint64_t size, std::uint64_t taken);

// The candidate's row, under its sanitised name; an attachment with its own document in the pack
// (`attachment_uri`) is referred to by its placeholder.
convert::MailAttachmentRow attachment_row(const EmailAttachmentCandidate& candidate,
                                          std::string_view status,
                                          const std::optional<std::string>& attachment_uri,
                                          const std::optional<std::string>& skip_reason,
                                          bool failed);
// A "converted" row that points at the first copy of the same bytes.
convert::MailAttachmentRow attachment_dedup_row(const EmailAttachmentCandidate& candidate,
                                                std::string_view attachment_uri,
                                                std::uint32_t duplicate_of_message);

// The document type from the lower-case extension; `name` becomes the label.
EmailAttachmentNavMeta make_attachment_nav_meta(std::string_view extension, std::string_view name,
                                                const std::optional<std::string>& conversion_issue);

// base + trunc(((attachment_index + 1) / max(attachment_count + 1, 1) + thread_index) /
// thread_total * span); the base alone when thread_total is 0.
std::uint64_t email_attachment_progress_percent(std::size_t thread_index, std::size_t thread_total,
                                                std::size_t attachment_index,
                                                std::size_t attachment_count, double base_percent,
                                                double span_percent);
// "sv://progress-file" (file type "email-attachment") and "sv://progress-percent".
void emit_email_attachment_progress(handler::AppHandle& app, std::size_t thread_index,
                                    std::size_t thread_total, std::size_t attachment_index,
                                    std::size_t attachment_count, std::string_view file_name,
                                    std::string_view file_path, double base_percent,
                                    double span_percent);

// Outlook ("microsoft") through Graph, any other provider through Gmail, both held to the
// transfer's size, deadline and stop.
std::expected<std::string, utils::Failure> download_email_attachment_bytes(
    handler::AppHandle& app, std::string_view provider, std::string_view account_id,
    std::string_view message_id, std::string_view attachment_id,
    std::optional<std::int64_t> known_size, const microsoft::AttachmentTransfer& transfer);

// One thread as the attachment step sees it.
struct MailThreadAttachments {
  std::string provider; // "google" or "microsoft"
  std::string account_id;
  std::string item; // the thread's selected-item string
  std::filesystem::path temp_folder;
  std::string profile;
  std::size_t position = 0; // the thread's 0-based position in the build's count
};

// Fills each message's rows and the build's documents, processed list, navigation metadata and
// page accounting. Never fails the thread; a cancel ends it at the next candidate or within the
// download in flight, leaving the rest without rows.
void process_email_thread_attachments(BuildState& state, const MailThreadAttachments& thread,
                                      std::vector<convert::MailMessage>& messages);

} // namespace vellumark::pack