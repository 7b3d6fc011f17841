#pragma once
// The user-facing message for a mail attachment whose download or conversion failed.

#include <string>
#include <string_view>

namespace vellumark::convert {

struct AttachmentIssueFieldError {
  std::string field; // always "content"
  std::string message;
};

// Known codes (compared exactly) get their own sentence; any other code is shown with its
// underscores as spaces.
AttachmentIssueFieldError attachment_conversion_issue_field_error(std::string_view code,
                                                                  std::string_view filename);

} // namespace vellumark::convert