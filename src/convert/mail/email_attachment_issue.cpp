/*
 * Turns a failure code and an attachment's file name into one English sentence, paired with the
 * fixed field name "content".
 */
#include "convert/mail/email_attachment_issue.hpp"

#include "utils/text.hpp"

#include <fmt/format.h>

namespace vellumark::convert {

AttachmentIssueFieldError attachment_conversion_issue_field_error(std::string_view code,
                                                                  std::string_view filename) {
  std::string message;
  if (code == "attachment_timeout") {
    message = fmt::format("Downloading or converting attachment \"{}\" timed out", filename);
  } else if (code == "attachment_size_exceeded") {
    message = fmt::format("Attachment \"{}\" exceeds the size limit for conversion", filename);
  } else if (code == "attachment_convert_failed") {
    message = fmt::format("Attachment \"{}\" could not be converted to text", filename);
  } else if (code == "attachment_download_failed") {
    message = fmt::format("Could not download attachment \"{}\" from the mail provider", filename);
  } else if (code == "attachment_unsupported_type") {
    message =
        fmt::format("Attachment \"{}\" is not a supported file type for conversion", filename);
  } else {
    // The code itself becomes the explanation, so an unlisted code still gives readable text:
    // "virus_found" for a.pdf yields: Attachment "a.pdf": virus found. The comparisons above are
    // case sensitive, so "Attachment_Timeout" also lands here and shows as "Attachment Timeout".
    message = fmt::format("Attachment \"{}\": {}", filename, utils::replace_all(code, "_", " "));
  }
  return {"content", std::move(message)};
}

} // namespace vellumark::convert
