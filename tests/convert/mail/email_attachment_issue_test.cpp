/*
 * Checks the message that a failed attachment conversion gives for each known code and for codes
 * it does not know. Results are reported as an error on the "content" field, with the file name
 * quoted as given.
 */
#include "convert/mail/email_attachment_issue.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

TEST(AttachmentIssue, MessagesByCode) {
  struct Case {
    const char* code;
    const char* filename;
    const char* message;
  };
  // Known codes must match exactly. Others are shown after the file name with underscores turned
  // into spaces and case kept, so upper case or a leading space is enough to miss the known
  // message. A name of "{}" stays literal and is not taken as a format placeholder.
  const Case cases[] = {
      {"attachment_timeout", "a.pdf", "Downloading or converting attachment \"a.pdf\" timed out"},
      {"attachment_size_exceeded", "a.pdf",
       "Attachment \"a.pdf\" exceeds the size limit for conversion"},
      {"attachment_convert_failed", "a.pdf", "Attachment \"a.pdf\" could not be converted to text"},
      {"attachment_download_failed", "a.pdf",
       "Could not download attachment \"a.pdf\" from the mail provider"},
      {"attachment_unsupported_type", "a.pdf",
       "Attachment \"a.pdf\" is not a supported file type for conversion"},
      {"ATTACHMENT_TIMEOUT", "a.pdf", "Attachment \"a.pdf\": ATTACHMENT TIMEOUT"},
      {" attachment_timeout", "a.pdf", "Attachment \"a.pdf\":  attachment timeout"},
      {"", "a.pdf", "Attachment \"a.pdf\": "},
      {"attachment_timeout", "", "Downloading or converting attachment \"\" timed out"},
      {"x", "{}", "Attachment \"{}\": x"},
  };
  for (const auto& c : cases) {
    const auto e = attachment_conversion_issue_field_error(c.code, c.filename);
    EXPECT_EQ(e.field, "content");
    EXPECT_EQ(e.message, c.message) << c.code;
  }
}

} // namespace
} // namespace vellumark::convert
