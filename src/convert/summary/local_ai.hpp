#pragma once
// Short summaries of converted documents from a local Ollama server. Every call blocks its
// thread (run it on a worker) and creates its own HTTP client; calls may run at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::convert {

inline constexpr std::string_view kSummarySystemPrompt =
    "You are a document summarizer. Provide a concise summary in 2-4 sentences that captures "
    "the document's purpose, audience, and key content.";

// Only this many characters of a document are sent.
inline constexpr std::size_t kSummaryExcerptChars = 3000;

struct OllamaClient {
  std::string base_url = "http://127.0.0.1:11434";
  std::string model = "llama3.2";
  uint64_t timeout_secs = 60;

  // The client every caller uses: the defaults above, with the base address replaced while a
  // ScopedOllamaBaseUrl is alive (tests point it at a stand-in server).
  static OllamaClient default_client();

  // A 2xx answer to GET /api/tags within 3 seconds (or timeout_secs when shorter).
  bool is_available() const;
  // A summary, or a "[summary_unavailable: ...]" marker.
  std::string summarize(std::string_view text) const;
  // "{base_url without trailing slashes}{path}"
  std::string endpoint(std::string_view path) const;
};

class ScopedOllamaBaseUrl {
public:
  explicit ScopedOllamaBaseUrl(std::string base_url);
  ~ScopedOllamaBaseUrl();
  ScopedOllamaBaseUrl(const ScopedOllamaBaseUrl&) = delete;
  ScopedOllamaBaseUrl& operator=(const ScopedOllamaBaseUrl&) = delete;

private:
  std::optional<std::string> previous_;
};

// The summary in the body of a generate answer, or the marker that says what it lacks.
std::string summary_from_answer(std::string_view body);

// The same operations on the default client.
bool is_available();
std::string summarize(std::string_view text);

// Nothing (and no request) when either switch is off; nothing when the server is not there or
// gives no summary; otherwise the summary.
std::optional<std::string> maybe_generate_summary(std::string_view text, bool build_switch,
                                                  bool setting_switch);

} // namespace vellumark::convert