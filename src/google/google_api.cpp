/*
 * Builds and sends authorised GET requests and sorts what goes wrong into three stages: sending,
 * HTTP status and reading the reply. A CallFailure carries the stage until describe words it with
 * the caller's texts.
 */
#include "google/google_api.hpp"

#include "accounts/endpoints.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

namespace vellumark::google {

std::string describe(const CallFailure& failure, const CallTexts& texts) {
  switch (failure.stage) {
  case CallFailure::Stage::send:
    return fmt::format(fmt::runtime(texts.send), failure.detail);
  case CallFailure::Stage::status:
    return fmt::format(fmt::runtime(texts.status), failure.status, failure.body);
  case CallFailure::Stage::parse:
    return fmt::format(fmt::runtime(texts.parse), failure.detail);
  }
  // Reached only by a stage value outside the enumerators.
  return failure.detail;
}

utils::HttpRequest bearer_get(std::string url, std::string token) {
  utils::HttpRequest request;
  request.url = std::move(url);
  request.bearer_token = std::move(token);
  return request;
}

// No status means no answer came, and one outside 200 to 299 is a refusal. An error that carries,
// say, status 200 arose after the answer began, so it counts as a parse failure and keeps its
// kind.
CallFailure failure_of(const utils::HttpError& error) {
  const auto kind = utils::failure_kind_of(error);
  if (!error.status)
    return CallFailure{CallFailure::Stage::send, error.message, {}, {}, kind};
  if (*error.status < 200 || *error.status > 299)
    return CallFailure{CallFailure::Stage::status, {}, utils::http_status_text(*error.status), {}};
  return CallFailure{CallFailure::Stage::parse, error.message, {}, {}, kind};
}

std::expected<std::string, CallFailure> send_checked(const utils::HttpRequest& request) {
  auto response = utils::http_send(request);
  if (!response)
    return std::unexpected(failure_of(response.error()));
  if (!response->ok()) {
    // The body goes into message texts, so bytes that are not UTF-8 are replaced first.
    return std::unexpected(CallFailure{CallFailure::Stage::status,
                                       {},
                                       response->status_text(),
                                       utils::lossy_utf8(response->body)});
  }
  return std::move(response->body);
}

std::string gmail_api_base() {
  return accounts::remote_endpoints().google_gmail + "/gmail/v1/users/me";
}

std::string drive_api_base() {
  return accounts::remote_endpoints().google_drive + "/drive/v3";
}

} // namespace vellumark::google
