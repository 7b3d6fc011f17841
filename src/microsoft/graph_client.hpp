#pragma once
// The client of Microsoft Graph that every read of Outlook mail, OneDrive and OneNote goes
// through: a usable access token for a stored Microsoft account, and one authenticated GET that
// hands back the body as text or bytes with one set of error texts. Requests go only to the
// configured Graph root under "/v1.0/": the bearer token is sent nowhere else, and the HTTP
// client drops it on a redirect to another host.

#include "utils/failure.hpp"
#include "utils/http.hpp"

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

namespace vellumark::microsoft {

// One command's (or one conversation fetch's) handle for its requests. It holds no connection
// of its own: every request is one exchange of the HTTP client, with its time-outs and caps.
struct GraphClient {};
GraphClient make_graph_client();

using Header = std::pair<std::string, std::string>;

// What every command makes before its first request: a usable token and a handle of its own.
struct GraphCall {
  std::string access_token;
  GraphClient client;
};
std::expected<GraphCall, std::string> start_graph_call(std::string_view account_id);

// The full address of a Graph path such as "/v1.0/me/messages?$top=10" on the configured root.
std::string graph_url(std::string_view path_and_query);

// Whether `url` is an address of the configured Graph root: the same scheme, host and port, and a
// path under "/v1.0/". Only such addresses get the bearer token, and page tokens and next-page
// links are followed only when they are such addresses.
bool is_graph_address(std::string_view url);

// The page token or next-page link `token` as the address to request, or nothing when it is not
// a full http(s) address of the configured Graph root.
std::expected<std::string, std::string> graph_page_address(std::string_view token,
                                                           std::string_view invalid_text);
// The address of one page of a listing: the page token when one is given, else the first page.
std::expected<std::string, std::string>
listing_address(const std::optional<std::string>& page_token, std::string first_page,
                std::string_view invalid_text);

// One page of a listing for the account, as text: the page token when one is given, else the
// first page. The account's token and the page address fail as Other; the request keeps its kind.
std::expected<std::string, utils::Failure>
request_listing_page(std::string_view account_id, const std::optional<std::string>& page_token,
                     std::string first_page, std::string_view invalid_text);

// What one transfer may take: the body's size, the time of the whole exchange, and a stop the
// caller can pull (asked about once a second). Past the size the request fails with the client's
// "exceeds the limit of" text.
std::expected<std::string, std::string>
graph_request_text_with_headers(const GraphClient& client, std::string_view access_token,
                                std::string_view url, const std::vector<Header>& headers);
std::expected<std::string, std::string>
graph_request_text(const GraphClient& client, std::string_view access_token, std::string_view url);
// The text request whose failure to send reads "{send_failure}: {}" (the search words its own).
std::expected<std::string, std::string>
graph_request_text_worded(const GraphClient& client, std::string_view access_token,
                          std::string_view url, const std::vector<Header>& headers,
                          std::string_view send_failure);
// The text request held to `limits`.
std::expected<std::string, std::string> graph_request_text(const GraphClient& client,
                                                           std::string_view access_token,
                                                           std::string_view url,
                                                           const utils::DownloadLimits& limits);
// The text request, held to `limits` when given, whose failure carries its kind: Forbidden for a
// 403, OverLimit for a body past its cap.
std::expected<std::string, utils::Failure>
graph_request_text_failure(const GraphClient& client, std::string_view access_token,
                           std::string_view url, const utils::DownloadLimits* limits = nullptr);
// As graph_request_text_failure, the body as bytes; a 403 reads "Permission denied (403). {}".
std::expected<std::string, utils::Failure>
graph_request_bytes(const GraphClient& client, std::string_view access_token, std::string_view url,
                    const utils::DownloadLimits* limits = nullptr);

// A Graph download written to a file as it arrives (beside it first, then swapped in; a failure
// leaves the path as it was), with the limits of a download rather than a reply's: a whole file
// may be far larger and slower than the replies the client reads in memory.
struct GraphDownload {
  long status = 0;
  std::uint64_t bytes = 0; // written, for a success status
  // For a status outside 2xx: the body as text, or nothing when it could not be read.
  std::optional<std::string> error_body;
  bool ok() const { return status >= 200 && status <= 299; }
};
struct GraphDownloadError {
  bool sent = false; // the status had arrived: the failure came while the body was read
  std::string message;
};
std::expected<GraphDownload, GraphDownloadError>
graph_download_to_path(std::string_view access_token, std::string_view url,
                       const std::filesystem::path& path, const utils::DownloadLimits& limits);

// The body when it has at most 4000 bytes, else its longest prefix of at most 4000 bytes that
// ends on a character boundary, followed by "… (truncated)".
std::string truncate_body(std::string_view body);

// "404 Not Found"; a status without a standard phrase reads "599 <unknown status code>".
std::string graph_status_text(long status);

// Writes the "[ERROR] Microsoft Graph HTTP ..." line and gives "Microsoft Graph HTTP {}: {}".
std::string graph_status_error(long status, std::string_view url, std::string_view body);

// The stored access token of a Microsoft account while its expiry lies in the future; else the
// token after one refresh at the identity platform.
std::expected<std::string, std::string>
ensure_fresh_microsoft_access_token(std::string_view account_id);

// The bytes of a file attachment's "contentBytes" (base64, surrounding white space removed);
// a fault reads "Decode attachment contentBytes: {}".
std::expected<std::string, std::string> decode_attachment_content_bytes(std::string_view base64);

// Addresses the pack build requests for one message's attachments, with the identifiers
// percent-encoded.
std::string attachment_list_url(std::string_view message_id);
std::string attachment_detail_url(std::string_view message_id, std::string_view attachment_id);
std::string attachment_value_url(std::string_view message_id, std::string_view attachment_id);
// One message's "id" and "body", asked for with prefer_html_body().
std::string message_body_url(std::string_view message_id);
// The header that asks Graph for message bodies in HTML.
Header prefer_html_body();

} // namespace vellumark::microsoft
