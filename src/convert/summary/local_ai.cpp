/*
 * Asks an Ollama server over HTTP for a short summary of a text, and turns failures into a
 * bracketed marker string instead of an error. The function with the two switches probes the
 * server first, then asks, then drops a marker, so its caller sees a summary or nothing. The free
 * functions build a fresh client for each call. That client's address may come from a process-wide
 * override, which one mutex guards.
 */
#include "convert/summary/local_ai.hpp"

#include "utils/http.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace vellumark::convert {

namespace {

constexpr std::chrono::milliseconds kAvailabilityWait{3'000};
// An answer from the summary endpoint is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxAnswerBytes = 8u * 1024 * 1024;

// Guards the override below: each read or write of it must hold this lock. Both live in functions
// so that they exist on first use, whatever the order of static initialization.
std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& base_url_override() {
  static std::optional<std::string> value;
  return value;
}

// The cap applies before the multiplication: 31,536,000 seconds become 31,536,000,000 ms, which
// fits in 64 bits.
std::chrono::milliseconds seconds_ms(uint64_t secs) {
  // Far beyond any real wait; keeps the conversion from overflowing.
  constexpr uint64_t kMaxSecs = 365ull * 24 * 3600;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

// The opening of this text is what maybe_generate_summary tests for; change both together.
std::string marker(std::string_view what) {
  return "[summary_unavailable: " + std::string(what) + "]";
}

} // namespace

OllamaClient OllamaClient::default_client() {
  OllamaClient client;
  // The address is copied under the lock, so a client already made keeps its address when the
  // override changes.
  std::lock_guard lock(override_mutex());
  if (base_url_override())
    client.base_url = *base_url_override();
  return client;
}

// Scopes nest: each one saves the override it found and puts it back at its end. They must end in
// reverse order, or an older address returns while a newer scope is still alive.
ScopedOllamaBaseUrl::ScopedOllamaBaseUrl(std::string base_url) {
  std::lock_guard lock(override_mutex());
  previous_ = base_url_override();
  base_url_override() = std::move(base_url);
}

ScopedOllamaBaseUrl::~ScopedOllamaBaseUrl() {
  std::lock_guard lock(override_mutex());
  base_url_override() = previous_;
}

std::string OllamaClient::endpoint(std::string_view path) const {
  std::string_view base = base_url;
  while (base.ends_with('/'))
    base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

bool OllamaClient::is_available() const {
  utils::HttpRequest request;
  request.url = endpoint("/api/tags");
  // With the default of 60 seconds this gives 3,000 ms; with a timeout_secs of 1 it gives 1,000
  // ms.
  const auto wait = std::min(seconds_ms(timeout_secs), kAvailabilityWait);
  request.connect_timeout = wait;
  request.total_timeout = wait;
  request.max_body_bytes = kMaxAnswerBytes;
  const auto response = utils::http_send(request);
  if (response)
    return response->ok();
  // Only the status counts; a body that fails to arrive does not matter.
  return response.error().status && *response.error().status >= 200 &&
         *response.error().status <= 299;
}

std::string OllamaClient::summarize(std::string_view text) const {
  // Invalid UTF-8 is replaced first because dump() throws on it.
  const std::string valid =
      utils::is_valid_utf8(text) ? std::string(text) : utils::lossy_utf8(text);
  const auto excerpt = utils::truncate_chars(valid, kSummaryExcerptChars);
  nlohmann::ordered_json payload;
  payload["model"] = model;
  payload["prompt"] = std::string(kSummarySystemPrompt) + "\n\n" + std::string(excerpt);
  // Without this, Ollama answers with a series of JSON objects, and summary_from_answer parses the
  // body as a single one.
  payload["stream"] = false;

  utils::HttpRequest request;
  request.method = "POST";
  request.url = endpoint("/api/generate");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = payload.dump();
  request.connect_timeout = seconds_ms(timeout_secs);
  request.total_timeout = seconds_ms(timeout_secs);
  request.max_body_bytes = kMaxAnswerBytes;

  const auto response = utils::http_send(request);
  if (!response) {
    const auto& error = response.error();
    // A bad status that did arrive tells more than the way the transfer broke off, so it is tested
    // before the kind of error.
    if (error.status && (*error.status < 200 || *error.status > 299)) {
      return marker("http " + utils::http_status_text(*error.status));
    }
    if (error.kind == utils::HttpErrorKind::Timeout ||
        error.kind == utils::HttpErrorKind::Connect) {
      return marker("ollama not running");
    }
    return marker(error.message);
  }
  if (!response->ok())
    return marker("http " + response->status_text());
  return summary_from_answer(response->body);
}

std::string summary_from_answer(std::string_view body) {
  const auto answer = utils::json::parse_strict(body);
  if (!answer)
    return marker("error decoding response body: " + answer.error());
  if (answer->is_object()) {
    const auto it = answer->find("response");
    if (it != answer->end() && it->is_string()) {
      // A blank summary counts as a missing one. The trimmed text is copied out because the parsed
      // answer ends with this function.
      const auto summary = utils::trim(it->get_ref<const std::string&>());
      if (!summary.empty())
        return std::string(summary);
    }
  }
  return marker("missing response field");
}

bool is_available() {
  return OllamaClient::default_client().is_available();
}

std::string summarize(std::string_view text) {
  return OllamaClient::default_client().summarize(text);
}

std::optional<std::string> maybe_generate_summary(std::string_view text, bool build_switch,
                                                  bool setting_switch) {
  if (!build_switch || !setting_switch)
    return std::nullopt;
  const auto client = OllamaClient::default_client();
  if (!client.is_available())
    return std::nullopt;
  std::string summary = client.summarize(text);
  if (summary.starts_with("[summary_unavailable"))
    return std::nullopt;
  return summary;
}

} // namespace vellumark::convert
