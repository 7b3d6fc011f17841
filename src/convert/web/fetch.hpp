#pragma once
// The web-page fetcher of the pack build: one page over HTTP(S), its body as text and its title.

#include "utils/work_pool.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellumark::convert {

struct FetchedContent {
  std::string body;
  std::optional<std::string> title;
};

using FetchResult = std::expected<FetchedContent, std::string>;

// The seam where tests put a fake in place of the network.
class FetchContent {
public:
  virtual ~FetchContent() = default;
  // Starts the fetch; the task may be moved to and awaited on any thread. Failures are a
  // one-line message.
  virtual utils::Task<FetchResult> fetch(std::string url) const = 0;
};

struct HttpFetcherOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  std::size_t max_body_bytes = 32u * 1024 * 1024;
};

// Fetches over the shared HTTP client: http and https only (also for redirects), the time-outs
// and the body cap of its options. Holds no state; any number of fetches may run at once.
class HttpFetcher final : public FetchContent {
public:
  HttpFetcher() = default;
  explicit HttpFetcher(HttpFetcherOptions options) : options_(options) {}
  utils::Task<FetchResult> fetch(std::string url) const override;
  // The same fetch on the calling thread.
  FetchResult fetch_blocking(const std::string& url) const;

private:
  HttpFetcherOptions options_;
};

// ("dynamic_js_render_required", message) for a page without static content.
std::pair<std::string, std::string> dynamic_js_render_required_error();

// The text of the first "<title>" ... "</title>" (exact lower-case tags, ASCII case-insensitive),
// trimmed; nothing when either is missing or the closing tag comes first.
std::optional<std::string> extract_title(std::string_view body);

// The body decoded with the charset of a Content-Type value (UTF-8 when none is named or the
// name is unknown); a byte-order mark decides over the header. Invalid sequences become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

} // namespace vellumark::convert