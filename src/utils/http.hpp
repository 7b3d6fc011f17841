#pragma once
// The one HTTP client of the program, over libcurl. Only http and https are spoken, also after
// a redirect; connect and total time-outs are always in force; the body is capped; a bearer
// token is sent to the requested host only, never to the host of a redirect.
// A request blocks its thread; any number of requests may run at once on different threads.

#include "utils/failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::utils {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; // sent when non-empty, and always (perhaps empty) with POST
  std::optional<std::string> bearer_token;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  std::size_t max_body_bytes = 64u * 1024 * 1024;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Asked about once a second while the request runs; true stops it (HttpErrorKind::Cancelled).
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string effective_url;

  bool ok() const { return status >= 200 && status <= 299; }
  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // "404 Not Found"
  std::string status_text() const;
};

enum class HttpErrorKind {
  InvalidRequest, // the client or the request could not be set up (bad URL, refused scheme)
  Connect,        // name resolution or connection failed
  Timeout,        // a time-out, before or after the response began
  BodyTooLarge,   // the body went past max_body_bytes
  Transport,      // anything else: TLS, dropped connection, protocol error
  Cancelled,      // the request's `cancelled` said so
  LocalFile,      // the file a download goes to could not be written
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message; // the client's one-line description
  // Set when the final response's status line and headers had arrived before the failure:
  // the failure then happened while reading the body.
  std::optional<long> status;
};

// The kind of a failure made of the error: OverLimit for a body past its cap.
inline FailureKind failure_kind_of(const HttpError& error) {
  return error.kind == HttpErrorKind::BodyTooLarge ? FailureKind::OverLimit : FailureKind::Other;
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// A response whose body went to a file.
struct HttpDownload {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes written to the file (success statuses only).
  std::uint64_t bytes = 0;
  // The body of a status outside 200 to 299, kept in memory (within the cap) to be shown; no
  // file is written for such a status.
  std::string error_body;

  bool ok() const { return status >= 200 && status <= 299; }
  std::string status_text() const;
};

// What a transfer is held to: a cap on the body, a time for the whole exchange and a cancel
// check. The defaults are a download's of a whole file: far more than a reply the program reads
// in memory.
struct DownloadLimits {
  std::uint64_t max_bytes = 200ull * 1024 * 1024;
  std::chrono::milliseconds total_timeout{30 * 60 * 1000};
  // Polled about once a second while the content arrives; true stops the download.
  std::function<bool()> cancelled;
};

// The request with the limits of a download in place of a reply's.
void apply_download_limits(HttpRequest& request, const DownloadLimits& limits);

// The same request, with a success body written to `path` as it arrives: into "{path}.part"
// beside it, renamed over `path` once the whole body is in. A failure of any kind (time-out, the
// cap, a cancel, a write error) removes the partial file and leaves `path` as it was.
std::expected<HttpDownload, HttpError> http_download(const HttpRequest& request,
                                                     const std::filesystem::path& path);

// The standard reason phrase of a status code ("" for an unknown code).
std::string_view http_reason_phrase(long status);
// "{code} {reason}", or just the code when it has no standard phrase.
std::string http_status_text(long status);

} // namespace vellumark::utils
