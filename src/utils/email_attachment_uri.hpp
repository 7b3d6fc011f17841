#pragma once
// Mail-attachment item strings "email-attachment://{provider}/{account}/{message}/{attachment}",
// made by the build for one attachment, and the placeholders that mark attachments in converted
// mail threads.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::utils {

inline constexpr std::string_view kEmailAttachmentPrefix = "email-attachment://";

struct EmailAttachmentUriParts {
  std::string provider;
  std::string account_id;
  std::string message_id;
  // The rest of the string; may contain "/".
  std::string attachment_id;
  bool operator==(const EmailAttachmentUriParts&) const = default;
};

std::optional<EmailAttachmentUriParts> parse_email_attachment_uri(std::string_view text);

// "{{ctx:" + uri + "}}", the mark a converted thread carries for one attachment.
std::string attachment_ctx_placeholder(std::string_view attachment_uri);

// Replaces every placeholder whose URI has a context identifier with "[ref: {id}]", entries
// applied in the order given; other placeholders stay as they are.
std::string substitute_attachment_ctx_placeholders(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& ctx_ids);
std::string
substitute_attachment_ctx_placeholders(std::string_view text,
                                       const std::map<std::string, std::string>& ctx_ids);

} // namespace vellumark::utils
