#pragma once
// Gmail's replies as the Gmail calls read them: a page of the message list, one message (in
// metadata or full form), one thread, the label list and one attachment. Keys are Gmail's own;
// only what the calls use is kept, everything else is skipped. A reply is read whole or not at
// all: a repeated key, a value of the wrong type, a missing required key or nesting deeper than
// 127 levels fails it.

#include "accounts/mail_records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::google {

struct GmailMessageStub {
  std::string id;
  std::optional<std::string> thread_id;
};

struct GmailListResponse {
  std::optional<std::vector<GmailMessageStub>> messages;
  std::optional<std::string> next_page_token;
};

struct GmailHeader {
  std::string name;
  std::string value;
};

struct GmailBody {
  std::optional<std::int64_t> size;
  std::optional<std::string> attachment_id;
  std::optional<std::string> data; // base64, URL-safe alphabet, undecoded
};

// A part below the root; its file name is required (empty for parts that are not attachments).
struct GmailPart {
  std::optional<std::string> part_id;
  std::optional<std::string> mime_type;
  std::string filename;
  std::optional<GmailBody> body;
  std::optional<std::vector<GmailPart>> parts;
};

struct GmailPayload {
  std::optional<std::vector<GmailHeader>> headers;
  std::optional<std::vector<GmailPart>> parts;
  std::optional<std::string> mime_type;
  std::optional<std::string> filename;
  std::optional<GmailBody> body;
};

struct GmailMessageFull {
  std::string id;
  std::optional<std::string> thread_id;
  std::optional<std::string> snippet;
  std::optional<std::string> internal_date; // decimal digits, parsed by the mapping
  std::optional<std::vector<std::string>> label_ids;
  std::optional<GmailPayload> payload;
};

struct GmailThreadResponse {
  std::string id;
  std::optional<std::vector<GmailMessageFull>> messages;
};

struct GmailLabelListResponse {
  std::optional<std::vector<accounts::GmailLabel>> labels;
};

struct GmailAttachmentResponse {
  std::optional<std::int64_t> size;
  std::optional<std::string> data;
};

// Each gives the reader's own account of a fault; callers show their fixed decode text instead.
std::expected<GmailListResponse, std::string> read_gmail_list_response(std::string_view body);
std::expected<GmailMessageFull, std::string> read_gmail_message_full(std::string_view body);
std::expected<GmailThreadResponse, std::string> read_gmail_thread_response(std::string_view body);
std::expected<GmailLabelListResponse, std::string>
read_gmail_label_list_response(std::string_view body);
std::expected<GmailAttachmentResponse, std::string>
read_gmail_attachment_response(std::string_view body);

} // namespace vellumark::google
