#pragma once
// Gmail messages as its full form gives them, for the fake Gmail of the build tests: an HTML
// body from Ann and the attachments given.

#include "utils/base64.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

// Gmail's base64: URL-safe alphabet, padded.
inline std::string gmail_b64(std::string_view bytes) {
  return utils::base64_encode(bytes, utils::Base64Alphabet::UrlSafe);
}

inline nlohmann::json gmail_header(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}};
}

inline nlohmann::json gmail_attachment(const std::string& name, const std::string& mime,
                                       const std::string& id, std::size_t size) {
  return {{"mimeType", mime}, {"filename", name}, {"body", {{"attachmentId", id}, {"size", size}}}};
}

inline nlohmann::json gmail_message(const std::string& id, const std::string& thread,
                                    std::int64_t date, const std::string& subject,
                                    const std::string& html,
                                    const std::vector<nlohmann::json>& attachments) {
  nlohmann::json parts = nlohmann::json::array(
      {{{"mimeType", "text/html"}, {"filename", ""}, {"body", {{"data", gmail_b64(html)}}}}});
  for (const auto& a : attachments)
    parts.push_back(a);
  return {{"id", id},
          {"threadId", thread},
          {"internalDate", std::to_string(date)},
          {"payload",
           {{"mimeType", "multipart/mixed"},
            {"headers",
             {gmail_header("From", "Ann <ann@example.com>"), gmail_header("Subject", subject)}},
            {"parts", parts}}}};
}

} // namespace vellumark::testing
