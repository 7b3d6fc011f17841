#pragma once
// Mail as the page and the pack build see it, for Gmail and Outlook alike: labels (or folders),
// message summaries, pages of them, and Gmail threads with their messages (the one mail message
// record) and attachment entries. Values are kept exactly as the provider gave them; the JSON
// forms write every key in record order, absent optional values as null.

#include "convert/mail/mail_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::accounts {

struct GmailLabel {
  std::string id{};
  std::string name{};
  std::optional<std::string> well_known_name{}; // key left out when absent
};

struct GmailMessage {
  std::string id{};
  std::optional<std::string> thread_id{};
  std::optional<std::string> snippet{};
  std::optional<std::string> subject{};
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<std::string> date{};
  std::optional<std::int64_t> internal_date{};
  std::vector<std::string> label_ids{};
  std::vector<convert::MailAttachment> attachments{};
};

struct GmailMessageList {
  std::vector<GmailMessage> messages{};
  std::optional<std::string> next_page_token{};
};

struct GmailThread {
  std::string thread_id{};
  std::vector<convert::MailMessage> messages{};
};

nlohmann::ordered_json to_json(const GmailLabel& label);
nlohmann::ordered_json to_json(const convert::MailAttachment& attachment);
nlohmann::ordered_json to_json(const GmailMessage& message);
// A message of a Gmail thread: the provider's keys only.
nlohmann::ordered_json to_json(const convert::MailMessage& message);
nlohmann::ordered_json to_json(const GmailMessageList& list);
nlohmann::ordered_json to_json(const GmailThread& thread);

// A JSON array of the entries' objects.
template <class Record> nlohmann::ordered_json to_json_array(const std::vector<Record>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& record : records)
    out.push_back(to_json(record));
  return out;
}

} // namespace vellumark::accounts
