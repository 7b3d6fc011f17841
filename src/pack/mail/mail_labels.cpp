/*
 * Decides whether an item string belongs to mail and gives it a readable label. The work is on the
 * string alone, and a URI that does not parse gets a general label instead of an error.
 */
#include "pack/mail/mail_labels.hpp"

#include "utils/email_attachment_uri.hpp"
#include "utils/email_thread_uri.hpp"
#include "utils/selected_item.hpp"
#include "utils/text.hpp"

namespace vellumark::pack {

bool is_email_thread_pack_uri(std::string_view item) {
  return item.starts_with("gmail://") || utils::is_email_thread_uri(item);
}

bool is_email_pack_uri(std::string_view item) {
  return is_email_thread_pack_uri(item) || item.starts_with(utils::kEmailAttachmentPrefix);
}

std::string email_thread_display_label(std::string_view item) {
  if (const auto selected = utils::classify_selected_item(item); selected.thread)
    return "Email Thread: " + selected.thread->thread_id;
  return "Email Message";
}

std::string email_attachment_source_label(std::string_view uri) {
  const auto parts = utils::parse_email_attachment_uri(uri);
  if (!parts) {
    return "Email attachment";
  }
  // Any provider other than microsoft is labelled as Gmail, here and in the display label.
  return parts->provider == "microsoft" ? "Outlook attachment" : "Gmail attachment";
}

std::string email_attachment_display_label(std::string_view uri) {
  const auto parts = utils::parse_email_attachment_uri(uri);
  if (!parts) {
    return "Email Attachment";
  }
  const std::string provider = parts->provider == "microsoft" ? "Outlook" : "Gmail";
  // The ellipsis is added whatever the length: a Gmail id abcdefghijklmnop shows as abcdefghijkl…,
  // and ab as ab….
  return provider + " Attachment: " + std::string(utils::truncate_chars(parts->attachment_id, 12)) +
         "\xE2\x80\xA6";
}

} // namespace vellumark::pack
