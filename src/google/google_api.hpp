#pragma once
// What every Gmail and Drive call shares: a GET with the account's bearer token, success being a
// status from 200 to 299, and the three ways a call fails, each of which the calling command
// names in its own words.

#include "utils/failure.hpp"
#include "utils/http.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vellumark::google {

// What a call shows when a success reply does not read as the record it should be.
inline constexpr std::string_view kDecodeError = "error decoding response body";

struct CallFailure {
  enum class Stage {
    send,   // no reply: the client's description in `detail`
    status, // a status outside 200 to 299: `status` ("404 Not Found") and `body`
    parse,  // a success reply that could not be read or decoded: `detail`
  };
  Stage stage = Stage::send;
  std::string detail;
  std::string status;
  std::string body;
  // OverLimit when the body went past the request's cap.
  utils::FailureKind kind = utils::FailureKind::Other;
};

// A command's texts for the three stages: `send` and `parse` take one placeholder, `status` two
// (the status, then the body).
struct CallTexts {
  std::string_view send;
  std::string_view status;
  std::string_view parse;
};

std::string describe(const CallFailure& failure, const CallTexts& texts);

// A GET of `url` with the token as its bearer, with the client's time-outs and body cap.
utils::HttpRequest bearer_get(std::string url, std::string token);

// The whole body of a success reply.
std::expected<std::string, CallFailure> send_checked(const utils::HttpRequest& request);
// A client failure as a call's failure: no status is a send failure; a status that arrived and is
// refused counts its body as empty; a success whose body could not be read is a parse failure.
CallFailure failure_of(const utils::HttpError& error);

// A success reply read by `read`; a body it refuses is a parse failure with the fixed text.
template <class Read>
auto get_record(const utils::HttpRequest& request, Read read)
    -> std::expected<typename std::invoke_result_t<Read, std::string_view>::value_type,
                     CallFailure> {
  auto body = send_checked(request);
  if (!body)
    return std::unexpected(std::move(body.error()));
  auto record = read(std::string_view(*body));
  if (!record)
    return std::unexpected(
        CallFailure{CallFailure::Stage::parse, std::string(kDecodeError), {}, {}});
  return std::move(*record);
}

// Addresses of the two services under their base settings.
std::string gmail_api_base(); // ".../gmail/v1/users/me"
std::string drive_api_base(); // ".../drive/v3"

} // namespace vellumark::google
