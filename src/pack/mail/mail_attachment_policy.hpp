#pragma once
// What the build decides about a mail attachment before anything is downloaded: the neutral
// record of either provider's entry, the filter with its rules and reasons, the safe extension,
// the name shown, the temporary file's name, the display number of each message, and the removal
// of temporary files an earlier build left behind.

#include "convert/mail/mail_message.hpp"
#include "microsoft/graph_records.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::pack {

// One attachment, 25 MiB at most.
inline constexpr std::int64_t kMaxAttachmentBytes = 26214400;
inline constexpr std::int64_t kMaxAttachmentMegabytes = 25;
// Images smaller than this are signatures or tracking pixels.
inline constexpr std::int64_t kSmallImageBytes = 16384;

enum class EmailAttachmentKind { File, Item, Reference };

struct EmailAttachmentCandidate {
  std::optional<std::int64_t> size;
  std::string message_id;
  std::string attachment_id;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> reference_url;
  bool is_inline = false;
  EmailAttachmentKind kind = EmailAttachmentKind::File;

  // Nothing for an entry without an attachment id: it has no bytes to ask for.
  static std::optional<EmailAttachmentCandidate>
  from_gmail(std::string_view message_id, const convert::MailAttachment& attachment);
};

// One candidate per item, in list order.
std::vector<EmailAttachmentCandidate>
candidates_from_graph(std::string_view message_id,
                      const std::vector<microsoft::GraphAttachmentItem>& items);

struct AttachmentFilterDecision {
  enum class Action { Convert, Skip, MetadataOnly };
  Action action = Action::Convert;
  std::string reason; // empty for Convert
};

// The first rule that applies: item and reference attachments are metadata only; inline ones,
// those declared above 25 MiB, small images, unsupported and unknown types are skipped.
AttachmentFilterDecision evaluate_attachment_filter(const EmailAttachmentCandidate& candidate,
                                                    std::string_view extension, bool supported);

// "exceeds 25 MB size limit"
std::string attachment_size_limit_reason();

// The sanitised name's extension (its first 16 ASCII letters and digits, lower case), else one
// for a few well-known MIME types, else empty.
std::string safe_attachment_extension(std::string_view filename, std::string_view mime_type);

// The part after the last slash or backslash, control characters as "_", trimmed; never empty.
std::string sanitize_attachment_basename(std::string_view filename);

// "email_att_{provider}_{message}_{attachment}.{extension}" in `folder`, each piece reduced to
// ASCII letters and digits: no name given by a provider can lead out of the folder.
std::filesystem::path email_attachment_temp_path(const std::filesystem::path& folder,
                                                 std::string_view provider,
                                                 std::string_view message_id,
                                                 std::string_view attachment_id,
                                                 std::string_view extension);

// (internal date in milliseconds, 0 when unknown; message id) in thread order -> the 1-based
// position of each message in date order, equal dates keeping thread order.
std::map<std::string, std::uint32_t>
email_message_display_numbers(const std::vector<std::pair<std::int64_t, std::string>>& messages);

// Deletes every file of `folder` whose name starts with "email_att_"; failures pass in silence.
void sweep_stale_email_attachment_temps(const std::filesystem::path& folder);

} // namespace vellumark::pack