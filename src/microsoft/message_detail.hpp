#pragma once
// One Outlook message opened for the page (recipients and a plain-text snippet of its body), and
// the messages of an Outlook conversation as the pack build converts them.

#include "convert/mail/mail_message.hpp"
#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "microsoft/graph_records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vellumark::microsoft {

// Tags replaced by a blank and white space collapsed for an HTML body ("html" anywhere in its
// type); otherwise the content trimmed. Character references stay as they are.
std::string body_to_snippet(const GraphBody& body);

// `conversation_id` stands in for a message that names no conversation of its own.
convert::MailMessage graph_message_to_thread_message(const GraphMessageThreadItem& item,
                                                     std::string_view conversation_id,
                                                     std::string body, bool body_unavailable);

struct GetMicrosoftMessageArgs {
  std::string account_id;
  std::string message_id;
  static constexpr auto args() {
    return std::tuple{handler::arg("accountId", &GetMicrosoftMessageArgs::account_id),
                      handler::arg("messageId", &GetMicrosoftMessageArgs::message_id)};
  }
};

std::expected<nlohmann::ordered_json, std::string>
get_microsoft_message(const GetMicrosoftMessageArgs& args, handler::AppHandle& app);

} // namespace vellumark::microsoft
