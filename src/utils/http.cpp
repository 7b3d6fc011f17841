/*
 * Sends HTTP requests through libcurl and collects the answer in memory or in a file. http_send
 * and http_download each give perform an empty Transfer; perform checks the request, sets up a
 * fresh curl handle and runs it, while curl calls back with header lines, body bytes and progress.
 * The header callback must recognise the final response before a success body may go to a file,
 * which is why it tracks status and redirects itself. A finished exchange counts as a result
 * whatever its status; errors stand for exchanges that did not complete and for local file
 * failures.
 */
#include "utils/http.hpp"

#include "utils/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace vellumark::utils {

namespace {

// Runs curl's process-wide setup once, whichever thread comes first; others wait in call_once
// until it is done. perform calls it before making a handle, because otherwise curl would do this
// setup itself inside curl_easy_init, which older libraries do not guard against threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The redirects treated as leading to another response. 304 is not among them: it is a final
// answer even when redirects are followed.
bool is_followed_redirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// What the curl callbacks share during one request. It serves a single request: the body, counters
// and flags are never reset. The pointers do not own what they point at, so the request and the
// path must outlive the transfer, and http_download is the one that closes `file`.
struct Transfer {
  std::size_t cap = 0;
  bool follow = true;
  std::string body;
  bool too_large = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The status line and headers of the final response have all arrived.
  bool final_headers = false;
  const std::function<bool()>* cancelled = nullptr;
  // A download: a success body goes to this file, opened at its first byte.
  const std::filesystem::path* file_path = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  std::optional<std::string> write_error;

  // Needs final_headers so that nothing belonging to an interim answer or a followed redirect can
  // open the file. Error bodies fail the status test and go to memory.
  bool success_to_file() const {
    return file_path != nullptr && final_headers && status >= 200 && status <= 299;
  }
};

// Does nothing when the file is already open, so it can be called for each chunk and once more
// after the transfer. Mode "wb" empties whatever an earlier run left under that name.
bool open_download_file(Transfer& t) {
  if (t.file != nullptr)
    return true;
  t.file = std::fopen(t.file_path->c_str(), "wb");
  if (t.file == nullptr) {
    t.write_error = std::strerror(errno);
    return false;
  }
  return true;
}

// Consumes one chunk of body. Returning anything other than n makes curl stop with a write error,
// so the reason is left in too_large or write_error for perform to pick up.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->success_to_file()) {
    // The cap is inclusive: with a cap of 10 and 8 bytes written, a chunk of 2 passes and one of 3
    // is refused whole.
    if (t->written + n > t->cap) {
      t->too_large = true;
      return 0;
    }
    if (!open_download_file(*t))
      return 0;
    if (std::fwrite(data, 1, n, t->file) != n) {
      t->write_error = std::strerror(errno);
      return 0;
    }
    t->written += n;
    return n;
  }
  // The same cap holds for bodies kept in memory, including the error body of a download.
  if (t->body.size() + n > t->cap) {
    t->too_large = true;
    return 0; // makes curl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

// curl calls this once for each complete header line, including the status line and the blank line
// that ends a block. It returns n throughout, so no header content stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The data is not null-terminated; the view's length is what bounds the parsing.
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx) replaces the previous one.
    t->headers.clear();
    t->final_headers = false;
    t->status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // "HTTP/1.1 301 Moved" gives 3, 30, 301 and stops at the space. Without a digit after the
      // space the status stays 0. The stop above 999 keeps a long run of digits from overflowing.
      long code = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999)
          break;
      }
      t->status = code;
    }
    return n;
  }
  const auto content = trim_chars(line, "\r\n");
  if (content.empty()) {
    // The blank line decides whether this block was the last. 100 is interim, and 302 with a
    // Location is followed when `follow` is set, so another status line should come. A 302 without
    // Location, or with following turned off, is final and its body is kept.
    const bool interim = t->status < 200;
    const bool redirect = t->follow && is_followed_redirect(t->status) &&
                          std::any_of(t->headers.begin(), t->headers.end(), [](const auto& h) {
                            return ascii_lower(h.first) == "location";
                          });
    if (!interim && !redirect)
      t->final_headers = true;
    return n;
  }
  const auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(content.substr(0, colon)),
                            std::string(trim(content.substr(colon + 1))));
  }
  return n;
}

// A non-zero result makes curl abort with CURLE_ABORTED_BY_CALLBACK, which kind_of reports as
// Cancelled. The function runs on the thread that performs the request, and often, so it should
// return quickly.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return *t->cancelled && (*t->cancelled)() ? 1 : 0;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Looks at curl's code alone. A stop caused by on_body arrives as a write error and falls to
// Transport here; perform corrects that from the Transfer's flags.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
  case CURLE_URL_MALFORMAT:
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_FAILED_INIT:
    return HttpErrorKind::InvalidRequest;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_CONNECT:
    return HttpErrorKind::Connect;
  case CURLE_OPERATION_TIMEDOUT:
    return HttpErrorKind::Timeout;
  case CURLE_FILESIZE_EXCEEDED:
    return HttpErrorKind::BodyTooLarge;
  case CURLE_ABORTED_BY_CALLBACK:
    return HttpErrorKind::Cancelled;
  default:
    return HttpErrorKind::Transport;
  }
}

HttpError invalid(std::string message) {
  return HttpError{HttpErrorKind::InvalidRequest, std::move(message), std::nullopt};
}

long clamp_ms(std::chrono::milliseconds ms) {
  // Zero would mean "no time-out" to curl.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
}

} // namespace

// Names compare without regard to ASCII case, and the first match wins; further headers of the
// same name are reachable only through `headers`.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == wanted)
      return v;
  }
  return std::nullopt;
}

std::string HttpResponse::status_text() const {
  return http_status_text(status);
}

namespace {

struct Finished {
  long status = 0;
  std::string effective_url;
};

// Runs the request with `transfer` as its sink.
std::expected<Finished, HttpError> perform(const HttpRequest& request, Transfer& transfer) {
  // Must come before curl_easy_init, as the handle relies on the global setup.
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    return std::unexpected(invalid("cannot create an HTTP client"));
  CURL* c = curl.get();

  // Refused before anything is sent: a line break would end the header early and turn the rest
  // into another line, and a colon in the name would move the point where the value starts.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      return std::unexpected(invalid("invalid request header"));
    }
  }
  if (request.bearer_token && has_line_break(*request.bearer_token)) {
    return std::unexpected(invalid("invalid bearer token"));
  }
  // The method is placed as it is in the request line, where a space would end it early.
  if (request.method.empty() || has_line_break(request.method) ||
      request.method.find(' ') != std::string::npos) {
    return std::unexpected(invalid("invalid request method"));
  }

  // The callbacks need the same limit and redirect choice that curl gets below; if `follow`
  // differed, on_header would misjudge which response is final.
  transfer.cap = request.max_body_bytes;
  transfer.follow = request.follow_redirects;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Limits both the first address and each redirect target to HTTP, so a redirect cannot lead to
  // another scheme curl knows, such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would affect the whole process when several
  // threads make requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, clamp_ms(request.total_timeout));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  // Lets curl refuse a declared length over the cap before any body arrives; on_body covers bodies
  // that declare none. The min matters for a cap of SIZE_MAX, which would turn into -1 in the
  // signed type.
  curl_easy_setopt(
      c, CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(std::min<std::size_t>(request.max_body_bytes, INT64_MAX)));
  // Credentials stay with the host they were given for.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // The callback is called only with NOPROGRESS set to 0, so all three options belong together.
  // Without a cancel function none is set, and on_progress never meets a null pointer.
  if (request.cancelled) {
    transfer.cancelled = &request.cancelled;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  // NOBODY makes curl send HEAD and not wait for a body, which a custom method name alone would
  // not do.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || !request.body.empty()) {
    // The explicit size lets the body hold zero bytes and makes an empty POST send a length of 0.
    // curl does not copy the body, so the request must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    // POSTFIELDS implies POST, so a PUT or a GET with a body needs its own name put back.
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    // To curl, "Name:" with nothing after it means removing that header; "Name;" is its form for
    // sending one with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure curl returns null and leaves the old list alone, so header_list still owns it and
    // frees it. Only after success is ownership handed over to the returned head.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr)
      return std::unexpected(invalid("cannot build request headers"));
    (void)header_list.release();
    header_list.reset(next);
  }
  if (header_list)
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // Given through curl's own option and not as a line in header_list, so that the credential rule
  // set above applies to it after a redirect.
  if (request.bearer_token) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, request.bearer_token->c_str());
  }

  // Blocks until the exchange ends; the callbacks run inside this call, so the Transfer needs no
  // lock.
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    HttpError error;
    // The flags set by the callbacks outrank curl's code, which would only say that writing
    // failed. A local file error is checked last and wins over the rest.
    error.kind = transfer.too_large ? HttpErrorKind::BodyTooLarge : kind_of(code);
    if (transfer.write_error)
      error.kind = HttpErrorKind::LocalFile;
    if (error.kind == HttpErrorKind::LocalFile) {
      error.message = "cannot write the downloaded file: " + *transfer.write_error;
    } else if (error.kind == HttpErrorKind::Cancelled) {
      error.message = "the request was cancelled";
    } else if (error.kind == HttpErrorKind::BodyTooLarge) {
      error.message =
          "response body exceeds the limit of " + std::to_string(request.max_body_bytes) + " bytes";
    } else {
      // The buffer holds curl's detailed text for this transfer; it may stay empty, and then the
      // general text for the code is used.
      error.message =
          error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    }
    // A status is given only when the final response was reached, so a caller can tell a body that
    // broke off after a 200 from a connection that never answered.
    if (transfer.final_headers)
      error.status = transfer.status;
    // A declared length over the cap is refused while the headers are still arriving; the
    // status line of the final response is known by then.
    if (code == CURLE_FILESIZE_EXCEEDED && transfer.status >= 200 &&
        !(transfer.follow && is_followed_redirect(transfer.status)))
      error.status = transfer.status;
    return std::unexpected(std::move(error));
  }

  Finished finished;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &finished.status);
  // The string belongs to the handle, so it is copied before the handle is freed on return.
  const char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr)
    finished.effective_url = effective;
  return finished;
}

} // namespace

// A 404 or 500 is returned as a normal response; callers must look at `status` themselves.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  Transfer transfer;
  auto finished = perform(request, transfer);
  if (!finished)
    return std::unexpected(std::move(finished.error()));
  HttpResponse response;
  response.status = finished->status;
  response.effective_url = std::move(finished->effective_url);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

std::string HttpDownload::status_text() const {
  return http_status_text(status);
}

// Sets only the size cap, the total time-out and the cancel function; the address, method, headers
// and redirect settings stay as the caller filled them.
void apply_download_limits(HttpRequest& request, const DownloadLimits& limits) {
  request.max_body_bytes = static_cast<std::size_t>(limits.max_bytes);
  request.total_timeout = limits.total_timeout;
  request.cancelled = limits.cancelled;
}

// Fills "{path}.part" and renames it to `path` only after a complete 2xx answer, so a file already
// at `path` survives each failure before that. A finished answer with another status is not an
// error here: it returns with error_body set and no new file, so callers must check `status`.
std::expected<HttpDownload, HttpError> http_download(const HttpRequest& request,
                                                     const std::filesystem::path& path) {
  std::filesystem::path part = path;
  part += ".part";
  Transfer transfer;
  transfer.file_path = &part;
  auto finished = perform(request, transfer);
  const bool success = finished && finished->status >= 200 && finished->status <= 299;
  // An empty success body still makes a file.
  if (success && !open_download_file(transfer)) {
    return std::unexpected(HttpError{HttpErrorKind::LocalFile,
                                     "cannot write the downloaded file: " + *transfer.write_error,
                                     finished->status});
  }
  std::optional<std::string> close_error;
  // Must come before the rename: buffered bytes are written out here, and a full disk may show up
  // only now.
  if (transfer.file != nullptr && std::fclose(transfer.file) != 0)
    close_error = std::strerror(errno);
  std::error_code ec;
  // Covers a failed transfer, an answer outside 2xx and a failed close. When the file was never
  // opened there may be nothing to remove, and `ec` absorbs that.
  if (!success || close_error) {
    std::filesystem::remove(part, ec);
    // The transfer's own error goes first, as a close failure after it tells the caller less.
    if (!finished)
      return std::unexpected(std::move(finished.error()));
    if (close_error) {
      return std::unexpected(HttpError{HttpErrorKind::LocalFile,
                                       "cannot write the downloaded file: " + *close_error,
                                       finished->status});
    }
  } else {
    std::filesystem::rename(part, path, ec);
    if (ec) {
      // Taken before the removal, which reuses `ec` and would replace the reason.
      const std::string reason = ec.message();
      std::filesystem::remove(part, ec);
      return std::unexpected(HttpError{HttpErrorKind::LocalFile,
                                       "cannot write the downloaded file: " + reason,
                                       finished->status});
    }
  }
  HttpDownload download;
  download.status = finished->status;
  download.headers = std::move(transfer.headers);
  // Counts only bytes written to the file, so it is 0 for an error answer, whose text is in
  // error_body.
  download.bytes = transfer.written;
  if (!success)
    download.error_body = std::move(transfer.body);
  return download;
}

// The phrase comes from this table and not from the response, as HTTP/2 sends none. An unlisted
// status gives an empty view, which http_status_text relies on. The views point at literals and
// stay valid.
std::string_view http_reason_phrase(long status) {
  switch (status) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 102:
    return "Processing";
  case 103:
    return "Early Hints";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non Authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 207:
    return "Multi-Status";
  case 208:
    return "Already Reported";
  case 226:
    return "IM Used";
  case 300:
    return "Multiple Choices";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 305:
    return "Use Proxy";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return "";
  }
}

// 404 gives "404 Not Found"; a status without a phrase, such as 599, gives just "599" with no
// trailing space.
std::string http_status_text(long status) {
  const auto reason = http_reason_phrase(status);
  if (reason.empty())
    return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

} // namespace vellumark::utils
