#pragma once
// A failure as the code that decides on it sees it: its kind, beside the text people read. The
// text is made once, where the failure is; nothing decides by searching it.

#include <expected>
#include <string>

namespace vellumark::utils {

enum class FailureKind {
  Other,
  Forbidden,        // the service refused the request (HTTP 403)
  OverLimit,        // a body went past the byte limit it was held to
  OverTime,         // the work was stopped past its time budget
  Unsupported,      // the file is of a type no converter takes
  PermissionDenied, // the file could not be read for want of permission
  Unreadable,       // a stored value does not decode or fails authentication under every key
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};

// The error of a function that returns std::expected<T, Failure>.
inline std::unexpected<Failure> failed(FailureKind kind, std::string text) {
  return std::unexpected(Failure{kind, std::move(text)});
}
inline std::unexpected<Failure> failed(std::string text) {
  return failed(FailureKind::Other, std::move(text));
}

} // namespace vellumark::utils
