/*
 * Sends authenticated GETs to Microsoft Graph and turns the outcome into text, bytes, a file or an
 * error. start_graph_call obtains the token, graph_url or listing_address supplies the address,
 * and send_get checks that address before it attaches the token and sends. text_reply then decodes
 * the body and separates success from refusal, and text_only drops the failure kind for callers
 * that want just the message. graph_download_to_path goes to the HTTP client directly and so
 * repeats the address check itself. No state is kept between calls: the configured root and the
 * stored tokens are read again whenever they are needed.
 */
#include "microsoft/graph_client.hpp"

#include "accounts/endpoints.hpp"
#include "accounts/microsoft_auth.hpp"
#include "accounts/oauth_pkce.hpp"
#include "convert/web/fetch.hpp"
#include "store/secure_storage.hpp"
#include "utils/base64.hpp"
#include "utils/failure.hpp"
#include "utils/http.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <optional>

namespace vellumark::microsoft {

namespace {

// Counted in bytes of the decoded text, not in characters.
constexpr std::size_t kBodyLimit = 4000;

// The parts that is_graph_address compares. Scheme and host are in lower case, the port is filled
// in even when the address names none, and the path is percent-decoded.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// Scheme, host and effective port of an absolute http(s) address without user information.
std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  // A form such as "mailto:name" parses as an absolute address but has no authority, hence no host
  // to compare. With user information, the text before the "@" could be mistaken for the host, so
  // such addresses are refused outright.
  if (!parsed || parsed->has_userinfo() || !parsed->has_authority())
    return std::nullopt;
  Origin o;
  o.scheme = utils::ascii_lower(parsed->scheme());
  if (o.scheme != "http" && o.scheme != "https")
    return std::nullopt;
  o.host = utils::ascii_lower(parsed->encoded_host().decode());
  if (o.host.empty())
    return std::nullopt;
  if (parsed->has_port()) {
    // A colon with nothing after it is refused rather than read as the default port.
    if (parsed->port().empty())
      return std::nullopt;
    o.port = parsed->port_number();
    // port_number also gives 0 for a number that does not fit 16 bits, such as 70000, so this
    // covers both cases.
    if (o.port == 0)
      return std::nullopt;
  } else {
    // Filling in the default makes an https address with ":443" equal to the same address without
    // a port.
    o.port = o.scheme == "https" ? 443 : 80;
  }
  // Decoded before the path is judged, so "%2e%2e" is seen as ".." and "%2F" splits segments like
  // a plain slash.
  o.path = parsed->encoded_path().decode();
  return o;
}

// A path under "/v1.0/" that no dot segment leads out of.
bool is_versioned_path(std::string_view path) {
  if (!path.starts_with("/v1.0/"))
    return false;
  // "/v1.0/me/../x" contains the segment ".." and is refused, although it starts with the right
  // prefix. Only whole segments count, so a name such as "a..b" passes.
  for (const auto segment : utils::split(path, '/')) {
    if (segment == "." || segment == "..")
      return false;
  }
  return true;
}

void log_status_error(long status, std::string_view url, std::string_view body) {
  utils::log_raw(fmt::format("[ERROR] Microsoft Graph HTTP {} URL={} body={}",
                             graph_status_text(status), url, body));
}

// An exchange that ended with some status, not necessarily a success: the callers judge the
// status. Failures to send or to read the body travel as utils::Failure instead.
struct Sent {
  long status = 0;
  std::string body;
  std::string content_type;
};

// Steps shared by the text and bytes requests: the address check, the request with the bearer
// token, and the client's failures before and while the body arrives.
// `status_without_body`: a refusal whose body cannot be read still reports its status, with
// "(no body)" for the body (the bytes request); otherwise any body failure is the failure.
std::expected<Sent, utils::Failure> send_get(std::string_view access_token, std::string_view url,
                                             const std::vector<Header>& headers,
                                             std::string_view send_failure,
                                             bool status_without_body = false,
                                             const utils::DownloadLimits* limits = nullptr) {
  // Must stay ahead of the line that sets the bearer token. Addresses taken from page tokens or
  // Graph's own links pass through here too.
  if (!is_graph_address(url)) {
    return std::unexpected(utils::Failure{
        utils::FailureKind::Other,
        fmt::format("{}: the address is not under the Microsoft Graph root", send_failure)});
  }
  utils::HttpRequest request;
  request.url = std::string(url);
  request.bearer_token = std::string(access_token);
  request.headers = headers;
  if (limits != nullptr)
    utils::apply_download_limits(request, *limits);
  auto response = utils::http_send(request);
  if (!response) {
    const auto& error = response.error();
    const auto kind = utils::failure_kind_of(error);
    // A status in the error means that the reply had begun and its body failed; without one, no
    // reply arrived. With status_without_body set, a 404 whose body breaks off comes back as
    // Sent{404, "(no body)", ""}, while a 200 that breaks off remains a failure.
    if (const auto status = error.status) {
      if (status_without_body && (*status < 200 || *status > 299))
        return Sent{*status, "(no body)", ""};
      return std::unexpected(utils::Failure{kind, "Microsoft Graph read body: " + error.message});
    }
    return std::unexpected(
        utils::Failure{kind, fmt::format("{}: {}", send_failure, error.message)});
  }
  // A reply without a Content-Type passes an empty type on to the decoding.
  return Sent{response->status, std::move(response->body),
              response->header("Content-Type").value_or("")};
}

} // namespace

GraphClient make_graph_client() {
  return GraphClient{};
}

std::string graph_url(std::string_view path_and_query) {
  std::string root = accounts::remote_endpoints().microsoft_graph;
  // Trailing slashes go because the given path brings its own leading one; otherwise a root ending
  // in "/" would yield "//v1.0/...". The path must start with "/", which is not checked here.
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  return root + std::string(path_and_query);
}

bool is_graph_address(std::string_view url) {
  // The path of the configured root is not part of the comparison, and the target's path must
  // itself begin with "/v1.0/". The root therefore has to be a bare scheme, host and optional
  // port: under a root ending in "/graph", the addresses from graph_url would be refused. A root
  // that cannot be parsed refuses all addresses.
  const auto target = origin_of(url);
  const auto root = origin_of(accounts::remote_endpoints().microsoft_graph);
  return target && root && target->scheme == root->scheme && target->host == root->host &&
         target->port == root->port && is_versioned_path(target->path);
}

std::expected<std::string, std::string> graph_page_address(std::string_view token,
                                                           std::string_view invalid_text) {
  // A bare continuation value without a scheme fails here. Whatever the cause of the refusal, the
  // caller gets the same invalid_text.
  const bool full = token.starts_with("https://") || token.starts_with("http://");
  if (!full || !is_graph_address(token))
    return std::unexpected(std::string(invalid_text));
  return std::string(token);
}

std::expected<std::string, std::string>
listing_address(const std::optional<std::string>& page_token, std::string first_page,
                std::string_view invalid_text) {
  // A token that is present but empty does not mean the first page: it fails the address check and
  // gives invalid_text.
  if (page_token)
    return graph_page_address(*page_token, invalid_text);
  return first_page;
}

// Expiry is looked at only here. A caller that makes many requests with one GraphCall keeps using
// the same token for all of them.
std::expected<GraphCall, std::string> start_graph_call(std::string_view account_id) {
  auto token = ensure_fresh_microsoft_access_token(account_id);
  if (!token)
    return std::unexpected(token.error());
  return GraphCall{std::move(*token), make_graph_client()};
}

std::expected<std::string, utils::Failure>
request_listing_page(std::string_view account_id, const std::optional<std::string>& page_token,
                     std::string first_page, std::string_view invalid_text) {
  // The token comes first, so a bad page token is reported only for an account whose token could
  // be obtained, possibly after a refresh.
  auto call = start_graph_call(account_id);
  if (!call)
    return utils::failed(std::move(call.error()));
  auto url = listing_address(page_token, std::move(first_page), invalid_text);
  if (!url)
    return utils::failed(std::move(url.error()));
  return graph_request_text_failure(call->client, call->access_token, *url);
}

std::string graph_status_text(long status) {
  const auto phrase = utils::http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string graph_status_error(long status, std::string_view url, std::string_view body) {
  // The log line receives the whole body; only the returned text is shortened.
  log_status_error(status, url, body);
  return fmt::format("Microsoft Graph HTTP {}: {}", graph_status_text(status), truncate_body(body));
}

std::string truncate_body(std::string_view body) {
  if (body.size() <= kBodyLimit)
    return std::string(body);
  // The body is longer than the limit here, so body[cut] is within bounds. If a three-byte
  // character occupies bytes 3999 to 4001, byte 4000 is a continuation byte, cut drops to 3999,
  // and the character is left out whole.
  std::size_t cut = kBodyLimit;
  // Back off continuation bytes so that the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string(body.substr(0, cut)) + "\u2026 (truncated)";
}

namespace {

// Other refusals, 401 and 404 among them, are not told apart by kind; their status appears only in
// the text.
utils::FailureKind kind_of_status(long status) {
  return status == 403 ? utils::FailureKind::Forbidden : utils::FailureKind::Other;
}

std::expected<std::string, utils::Failure> text_reply(std::expected<Sent, utils::Failure> sent,
                                                      std::string_view url) {
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  // Decoded before the status is tested, since the error text of a refusal needs the same decoding
  // as a successful reply.
  std::string text = convert::decode_body_text(sent->body, sent->content_type);
  if (sent->status >= 200 && sent->status <= 299)
    return text;
  return std::unexpected(
      utils::Failure{kind_of_status(sent->status), graph_status_error(sent->status, url, text)});
}

std::expected<std::string, std::string>
text_only(std::expected<std::string, utils::Failure> reply) {
  if (!reply)
    return std::unexpected(std::move(reply.error().text));
  return std::move(*reply);
}

} // namespace

std::expected<std::string, std::string>
graph_request_text_worded(const GraphClient&, std::string_view access_token, std::string_view url,
                          const std::vector<Header>& headers, std::string_view send_failure) {
  return text_only(text_reply(send_get(access_token, url, headers, send_failure), url));
}

std::expected<std::string, std::string> graph_request_text(const GraphClient& client,
                                                           std::string_view access_token,
                                                           std::string_view url,
                                                           const utils::DownloadLimits& limits) {
  return text_only(graph_request_text_failure(client, access_token, url, &limits));
}

std::expected<std::string, utils::Failure>
graph_request_text_failure(const GraphClient&, std::string_view access_token, std::string_view url,
                           const utils::DownloadLimits* limits) {
  // Passing false means that a refusal whose body cannot be read is reported as the read failure,
  // without its status.
  return text_reply(
      send_get(access_token, url, {}, "Microsoft Graph request failed", false, limits), url);
}

std::expected<std::string, std::string>
graph_request_text_with_headers(const GraphClient& client, std::string_view access_token,
                                std::string_view url, const std::vector<Header>& headers) {
  return graph_request_text_worded(client, access_token, url, headers,
                                   "Microsoft Graph request failed");
}

std::expected<std::string, std::string>
graph_request_text(const GraphClient& client, std::string_view access_token, std::string_view url) {
  return graph_request_text_with_headers(client, access_token, url, {});
}

std::expected<std::string, utils::Failure>
graph_request_bytes(const GraphClient&, std::string_view access_token, std::string_view url,
                    const utils::DownloadLimits* limits) {
  // Passing true keeps the status of a refusal even when its body is lost, so a 403 is still
  // recognised as Forbidden.
  auto sent = send_get(access_token, url, {}, "Microsoft Graph request failed", true, limits);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  // A successful body goes out undecoded; only the body of a refusal is turned into text.
  if (sent->status >= 200 && sent->status <= 299)
    return std::move(sent->body);
  const std::string text = convert::decode_body_text(sent->body, sent->content_type);
  if (sent->status == 403) {
    // This branch words its own error and so bypasses graph_status_error, which writes the log
    // line for the other refusals.
    log_status_error(sent->status, url, text);
    return std::unexpected(utils::Failure{utils::FailureKind::Forbidden,
                                          "Permission denied (403). " + truncate_body(text)});
  }
  return std::unexpected(
      utils::Failure{kind_of_status(sent->status), graph_status_error(sent->status, url, text)});
}

std::expected<GraphDownload, GraphDownloadError>
graph_download_to_path(std::string_view access_token, std::string_view url,
                       const std::filesystem::path& path, const utils::DownloadLimits& limits) {
  if (!is_graph_address(url))
    return std::unexpected(
        GraphDownloadError{false, "the address is not under the Microsoft Graph root"});
  utils::HttpRequest request;
  request.url = std::string(url);
  request.bearer_token = std::string(access_token);
  utils::apply_download_limits(request, limits);
  auto download = utils::http_download(request, path);
  if (!download) {
    // A refusal whose body could not be read still counts as a result, with zero bytes and no
    // error_body, so callers must test ok() even when they get a GraphDownload. A failure after a
    // 2xx status becomes an error with sent set to true.
    const auto& error = download.error();
    if (error.status && (*error.status < 200 || *error.status > 299))
      return GraphDownload{*error.status, 0, std::nullopt};
    return std::unexpected(GraphDownloadError{error.status.has_value(), error.message});
  }
  GraphDownload out{download->status, download->bytes, std::nullopt};
  if (!download->ok()) {
    std::string content_type;
    // Header names are matched without regard to case; if the header is repeated, the last value
    // wins.
    for (const auto& [name, value] : download->headers) {
      if (utils::ascii_lower(name) == "content-type")
        content_type = value;
    }
    out.error_body = convert::decode_body_text(download->error_body, content_type);
  }
  return out;
}

std::expected<std::string, std::string>
ensure_fresh_microsoft_access_token(std::string_view account_id) {
  namespace secure_storage = store::secure_storage;
  auto tokens = secure_storage::retrieve_microsoft_tokens(account_id);
  if (!tokens)
    return std::unexpected(tokens.error());
  // An expiry that cannot be parsed counts as expired and leads to a refresh, as does one equal to
  // the present moment.
  if (auto expiry = utils::parse_rfc3339(tokens->expires_at); expiry && *expiry > utils::now())
    return std::move(tokens->access_token);
  if (auto refreshed = accounts::refresh_microsoft_tokens(account_id); !refreshed)
    return std::unexpected(refreshed.error());
  // The refresh reports here only whether it worked. The new token is read back from storage, so
  // the refresh must have saved it by now; the copy in tokens is the old one.
  auto renewed = secure_storage::retrieve_microsoft_tokens(account_id);
  if (!renewed)
    return std::unexpected(renewed.error());
  return std::move(renewed->access_token);
}

std::expected<std::string, std::string> decode_attachment_content_bytes(std::string_view base64) {
  // The resulting string holds raw bytes, possibly zero bytes, and is not text to be decoded
  // further.
  auto bytes = utils::base64_decode(utils::trim(base64));
  if (!bytes)
    return std::unexpected("Decode attachment contentBytes: " + bytes.error());
  return std::move(*bytes);
}

std::string attachment_list_url(std::string_view message_id) {
  return graph_url(
      fmt::format("/v1.0/me/messages/{}/attachments?$select=id,name,contentType,size,isInline,"
                  "sourceUrl",
                  accounts::percent_encode(message_id)));
}

// Brings the content as base64 inside JSON, to be passed through decode_attachment_content_bytes;
// attachment_value_url asks for the raw content instead.
std::string attachment_detail_url(std::string_view message_id, std::string_view attachment_id) {
  return graph_url(fmt::format("/v1.0/me/messages/{}/attachments/{}?$select=contentBytes,size",
                               accounts::percent_encode(message_id),
                               accounts::percent_encode(attachment_id)));
}

std::string attachment_value_url(std::string_view message_id, std::string_view attachment_id) {
  return graph_url(fmt::format("/v1.0/me/messages/{}/attachments/{}/$value",
                               accounts::percent_encode(message_id),
                               accounts::percent_encode(attachment_id)));
}

std::string message_body_url(std::string_view message_id) {
  return graph_url(
      fmt::format("/v1.0/me/messages/{}?$select=id,body", accounts::percent_encode(message_id)));
}

Header prefer_html_body() {
  return {"Prefer", "outlook.body-content-type=\"html\""};
}

} // namespace vellumark::microsoft
