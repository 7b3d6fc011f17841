/*
 * Fetches a web page and returns its body as UTF-8 text with the title, or an error message. fetch
 * runs fetch_blocking as a task; that method sends the request, sorts failures into transport,
 * status and body errors, then decodes the bytes before looking for a title. Decoding tries a
 * byte-order mark first, then the charset of the Content-Type header, and otherwise reads the
 * bytes as UTF-8 with replacement of invalid sequences.
 */
#include "convert/web/fetch.hpp"

#include "utils/http.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <memory>

namespace vellumark::convert {

namespace {

// The word that names the HTTP layer in fetch errors.
constexpr std::string_view kClientName = "curl";

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Every unmappable or malformed input sequence becomes U+FFFD, whatever the converter's own
// substitution character is.
void to_unicode_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  // Reasons above this one are ICU's reset, close and clone notices, which carry no bad input and
  // must produce no output.
  if (reason > UCNV_IRREGULAR)
    return;
  // The error has to be cleared, or ICU would stop the conversion at this sequence instead of
  // going on after the replacement.
  static const UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

// Takes the first charset parameter, without quotes and in lower case: text/html; Charset="UTF-8"
// gives "utf-8". The value may be empty, which the caller checks for.
std::optional<std::string> charset_of(std::string_view content_type) {
  auto params = utils::split(content_type, ';');
  // Index 0 is the media type itself, so parameters start at 1.
  for (std::size_t i = 1; i < params.size(); ++i) {
    const auto param = utils::trim(params[i]);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos)
      continue;
    if (utils::ascii_lower(utils::trim(param.substr(0, eq))) != "charset")
      continue;
    auto value = utils::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return utils::ascii_lower(utils::trim(value));
  }
  return std::nullopt;
}

// Labels that web content uses for Latin-1 mean windows-1252, as browsers read them.
std::string converter_name(const std::string& label) {
  static constexpr std::string_view kWindows1252[] = {
      "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
      "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
      "windows-1252",   "x-cp1252"};
  // Labels are compared exactly, so they must arrive in lower case, as charset_of returns them. An
  // unlisted label goes to ICU under its own name.
  for (auto name : kWindows1252) {
    if (label == name)
      return "windows-1252";
  }
  return label;
}

bool is_utf8_label(const std::string& label) {
  return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

// Nullopt means that ICU doesn't know the name or the conversion failed as a whole. Malformed
// input alone doesn't cause it, because the callback replaces such sequences.
std::optional<std::string> decode_with(std::string_view bytes, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> converter(ucnv_open(name, &status));
  if (U_FAILURE(status) || !converter)
    return std::nullopt;
  ucnv_setToUCallBack(converter.get(), to_unicode_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status))
    return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(),
                          status);
  if (U_FAILURE(status))
    return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string transport_message(std::string_view cause) {
  return std::string(kClientName) + " fetch failed: " + std::string(cause);
}

std::string status_message(long status) {
  return std::string(kClientName) + " returned HTTP " + utils::http_status_text(status);
}

} // namespace

std::pair<std::string, std::string> dynamic_js_render_required_error() {
  return {"dynamic_js_render_required",
          "This page appears to rely on JavaScript for content rendering and is not supported "
          "in static mode."};
}

// The search runs on a lower-cased copy, while the title is cut from the original. ASCII
// lower-casing keeps every byte offset, so "<TITLE> Hi </TITLE>" has its text from 7 to 11 and
// gives "Hi".
std::optional<std::string> extract_title(std::string_view body) {
  const std::string lower = utils::ascii_lower(body);
  constexpr std::string_view kOpen = "<title>";
  const auto open = lower.find(kOpen);
  const auto close = lower.find("</title>");
  if (open == std::string::npos || close == std::string::npos)
    return std::nullopt;
  const auto start = open + kOpen.size();
  // Covers an empty title element and a closing tag that comes before the opening one; without it
  // the length below could wrap around.
  if (close <= start)
    return std::nullopt;
  return std::string(utils::trim(body.substr(start, close - start)));
}

// A byte-order mark outranks the header and is cut off before decoding, so it never shows up in
// the text. If a UTF-16 decode fails, control falls through to the header's charset.
std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return utils::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) {
    if (auto s = decode_with(bytes.substr(2), "UTF-16LE"))
      return *s;
  }
  if (bytes.starts_with("\xFE\xFF")) {
    if (auto s = decode_with(bytes.substr(2), "UTF-16BE"))
      return *s;
  }
  const auto label = charset_of(content_type);
  // UTF-8 labels skip ICU and take the same lossy path as a missing label or one that ICU can't
  // open.
  if (label && !label->empty() && !is_utf8_label(*label)) {
    if (auto s = decode_with(bytes, converter_name(*label).c_str()))
      return *s;
  }
  return utils::lossy_utf8(bytes);
}

FetchResult HttpFetcher::fetch_blocking(const std::string& url) const {
  utils::HttpRequest request;
  request.url = url;
  request.connect_timeout = options_.connect_timeout;
  request.total_timeout = options_.total_timeout;
  request.max_body_bytes = options_.max_body_bytes;
  auto response = utils::http_send(request);
  if (!response) {
    const auto& error = response.error();
    // Without a status the exchange failed before a response was known. With a status outside 200
    // to 299 that status is the more useful message; with one inside, reading the body is what
    // failed.
    if (!error.status)
      return std::unexpected(transport_message(error.message));
    if (*error.status < 200 || *error.status > 299) {
      return std::unexpected(status_message(*error.status));
    }
    return std::unexpected("failed to read response body: " + error.message);
  }
  if (!response->ok())
    return std::unexpected(status_message(response->status));
  FetchedContent content;
  content.body = decode_body_text(response->body, response->header("content-type").value_or(""));
  content.title = extract_title(content.body);
  return content;
}

utils::Task<FetchResult> HttpFetcher::fetch(std::string url) const {
  // The task holds its own copy of the fetcher and the URL, so it doesn't depend on this object or
  // the caller's string staying alive.
  return utils::start_task(
      [fetcher = *this, url = std::move(url)] { return fetcher.fetch_blocking(url); });
}

} // namespace vellumark::convert
