/*
 * Renders one mail thread as a Markdown document with YAML front matter. JSON input is first
 * mapped to a MailThread, with missing or mistyped keys read as absent, so the JSON and struct
 * entry points share one renderer. The renderer sorts the messages by date, collects headers,
 * bodies and attachments as lines, then joins and normalizes them once. Each body takes its own
 * path through cleaning and HTML conversion before it joins the lines. Strings are repaired to
 * valid UTF-8 when read from JSON and again when written, because a MailThread can also arrive
 * without the JSON step.
 */
#include "convert/mail/email.hpp"

#include "convert/mail/email_html.hpp"
#include "convert/mail/email_text.hpp"
#include "convert/parsing.hpp"

#include "utils/text.hpp"
#include "utils/time.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

namespace vellumark::convert {

namespace {

using nlohmann::json;

constexpr std::string_view kBodyNotice = "This message body could not be retrieved from the mail "
                                         "provider. Headers and metadata above are still "
                                         "available.";
// Stands in for the list when a message is only flagged as having attachments and none are
// described.
constexpr std::string_view kAttachmentsPresent =
    "- (attachments present \u2014 content not exported)";

// The pointer refers into `object` and lasts only as long as it does. Any JSON value may be
// passed; one that is not an object has no members. A key holding JSON null is still found.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  return utils::is_valid_utf8(s) ? s : utils::lossy_utf8(s);
}

// Only a JSON true counts: 1 or "true" reads as false.
bool bool_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> as_i64(const json& v) {
  // Tested first because is_number_integer() is also true for unsigned values, and one above
  // INT64_MAX would turn negative in the conversion below. Floating-point numbers, even 5.0, give
  // nothing.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer())
    return v.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned())
    return v.get<uint64_t>();
  // A negative number gives nothing instead of wrapping to a huge one.
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A signed decimal: an optional '+' or '-', then ASCII digits only.
std::optional<int64_t> parse_i64(std::string_view s) {
  // from_chars takes a '-' but not a '+', so the plus is stripped by hand; without the second test
  // "+-5" would then pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-'))
      return std::nullopt;
  }
  int64_t value = 0;
  const auto* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  // Both conditions are needed: `ec` catches overflow and the empty string, the end pointer
  // catches trailing text as in "12ms".
  if (ec != std::errc() || ptr != end)
    return std::nullopt;
  return value;
}

// Front-matter values come from the sender: a line break in them must not start a new key.
std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The CR of a CRLF is dropped and its LF adds the space, so "a\r\nb" becomes "a b" with one
    // space.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (text.substr(i).starts_with("\u0085") || text.substr(i).starts_with("\u2028") ||
               text.substr(i).starts_with("\u2029")) {
      out += ' ';
      // U+0085 takes two bytes in UTF-8, U+2028 and U+2029 take three; the loop's own increment
      // skips the remaining one.
      i += text.substr(i).starts_with("\u0085") ? 1 : 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Units are powers of 1024: 1023 gives "1023 B", 1536 gives "2 KB" and 1572864 gives "1.5 MB".
// Rounding comes after the unit is chosen, so 1048575 reads "1024 KB".
std::string format_size(int64_t v) {
  char buf[64];
  if (v < 1024)
    return std::to_string(v) + " B";
  if (v < 1048576) {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(v) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(v) / 1048576.0);
  }
  return buf;
}

// Text from outside read as UTF-8, invalid sequences replaced.
std::string valid_text(std::string_view text) {
  return utils::is_valid_utf8(text) ? std::string(text) : utils::lossy_utf8(text);
}

// Keeps an absent value distinct from an empty one, so callers' defaults apply only to the absent.
std::optional<std::string> valid_optional_text(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  return valid_text(*text);
}

// One list item: name, type and size if known, then at most one outcome. For example, a 1536-byte
// PDF without any outcome gives "- a.pdf (application/pdf, 2 KB)".
std::string attachment_line(const MailAttachmentRow& a) {
  std::string line = "- " + valid_text(a.filename) + " (" + valid_text(a.mime_type);
  if (a.size)
    line += ", " + format_size(*a.size);
  line += ")";

  // A placeholder takes precedence over skip reasons and links. Within it, a duplicate is reported
  // before a failure, and a failure before the status.
  if (a.ctx_placeholder) {
    line += " \u2192 " + valid_text(*a.ctx_placeholder);
    if (a.duplicate_of_message) {
      line += " (same attachment as message " + std::to_string(*a.duplicate_of_message) + ")";
    } else if (a.failed) {
      line += " (conversion failed)";
    } else if (a.status == "converted") {
      line += " converted";
    }
    return line;
  }
  // First match wins: a row with both a skip reason and a link shows only the reason. An absent
  // status compares unequal to any text.
  if (a.skip_reason) {
    line += " \u2014 skipped (" + valid_text(*a.skip_reason) + ")";
  } else if (a.status == "metadata_only") {
    line += " \u2014 metadata only (not a downloadable file)";
  } else if (a.reference_url) {
    line += " \u2014 cloud link (" + valid_text(*a.reference_url) + ")";
  }
  return line;
}

// Uses the most detailed source there is: full rows, else the plain attachments, else the bare
// flag. Without any of them no heading is written.
void append_attachments(const MailMessage& message, std::vector<std::string>& lines) {
  if (!message.attachment_rows.empty() || !message.attachments.empty()) {
    lines.emplace_back("## Attachments");
    lines.emplace_back("");
    for (const auto& row : message.attachment_rows)
      lines.push_back(attachment_line(row));
    if (message.attachment_rows.empty()) {
      for (const auto& a : message.attachments)
        lines.push_back(
            attachment_line({.filename = a.filename, .mime_type = a.mime_type, .size = a.size}));
    }
    lines.emplace_back("");
    return;
  }
  if (message.has_attachments) {
    lines.emplace_back("## Attachments");
    lines.emplace_back("");
    lines.emplace_back(kAttachmentsPresent);
    lines.emplace_back("");
  }
}

// The thread's JSON form: every key optional, a key of the wrong type counted as absent.
MailAttachmentRow attachment_row_from_json(const json& a) {
  MailAttachmentRow row;
  row.filename = string_member(a, "filename").value_or("Unknown");
  row.mime_type = string_member(a, "mime_type").value_or("");
  // A size that is not an integer stays unset, and attachment_line then leaves it out.
  if (const json* s = member(a, "size"))
    row.size = as_i64(*s);
  row.status = string_member(a, "status");
  row.ctx_placeholder = string_member(a, "ctx_placeholder");
  if (const json* dup = member(a, "duplicate_of_message"))
    row.duplicate_of_message = as_u64(*dup);
  row.failed = bool_member(a, "failed");
  row.skip_reason = string_member(a, "skip_reason");
  row.reference_url = string_member(a, "reference_url");
  return row;
}

// An array element that is not an object still yields a message, with an empty body and date 0, so
// it counts in the thread's total.
MailMessage message_from_json(const json& m) {
  MailMessage message;
  message.from = string_member(m, "from");
  message.to = string_member(m, "to");
  message.cc = string_member(m, "cc");
  message.subject = string_member(m, "subject");
  message.date = string_member(m, "date");
  message.internal_date = message_internal_date_ms(m);
  // A message without a body shows its snippet.
  message.body = string_member(m, "body").value_or(string_member(m, "snippet").value_or(""));
  message.has_attachments = bool_member(m, "has_attachments");
  message.body_unavailable = bool_member(m, "body_unavailable");
  // JSON attachments go into `attachment_rows` only; `attachments` stays empty on this path.
  if (const json* list = member(m, "attachments"); list != nullptr && list->is_array()) {
    for (const auto& a : *list)
      message.attachment_rows.push_back(attachment_row_from_json(a));
  }
  return message;
}

} // namespace

int64_t message_internal_date_ms(const json& message) {
  const json* v = member(message, "internalDate");
  // The fallback depends on the key being absent, not on its value: an "internalDate" of null or
  // "abc" gives 0 even when "internal_date" holds a number.
  if (v == nullptr)
    v = member(message, "internal_date");
  if (v == nullptr)
    return 0;
  if (auto i = as_i64(*v))
    return *i;
  if (v->is_string())
    return parse_i64(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The cleaners work on the raw source, so they run before it is parsed. A body with nothing left
// after them gives an empty string, which the renderer leaves out.
std::string email_body_to_markdown(std::string_view source) {
  std::string text = utils::is_valid_utf8(source) ? std::string(source) : utils::lossy_utf8(source);
  text = remove_ie_conditionals(text);
  text = clean_style_blocks(text);
  text = remove_default_vml_lines(text);
  const auto trimmed = utils::trim(text);
  if (trimmed.empty())
    return {};

  std::string markdown;
  bool converted = false;
  // A single '<' is enough to choose the HTML parser, so "2 < 3" goes that way too.
  if (trimmed.find('<') != std::string_view::npos) {
    const auto doc = HtmlDocument::parse(trimmed);
    if (const GumboNode* body = first_element_named(doc.root(), "body")) {
      markdown = std::string(utils::trim(
          collapse_consecutive_blank_lines(join_email_blocks(email_blocks_from_children(body)))));
      converted = true;
    }
  }
  // Reached by plain text and by a document without a body element. Entities are decoded here
  // because no parser has done it: "a &amp; b" becomes "a & b".
  if (!converted) {
    markdown =
        std::string(utils::trim(collapse_consecutive_blank_lines(decode_html_entities(trimmed))));
  }
  return normalize_markdown(markdown);
}

// A missing or mistyped "messages" is the only error; an empty array succeeds and later renders as
// an empty string.
std::expected<MailThread, std::string> mail_thread_from_json(const json& thread) {
  const json* messages = member(thread, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return std::unexpected(std::string("missing messages array"));
  }
  MailThread out;
  // Only "microsoft" selects Outlook; any other provider, or none, is treated as Gmail.
  out.provider = string_member(thread, "provider") == "microsoft" ? MailProvider::Outlook
                                                                  : MailProvider::Gmail;
  out.thread_id = string_member(thread, "thread_id").value_or("unknown");
  out.messages.reserve(messages->size());
  for (const auto& m : *messages)
    out.messages.push_back(message_from_json(m));
  return out;
}

std::expected<std::string, std::string> convert_email_thread_to_markdown(const json& thread) {
  auto record = mail_thread_from_json(thread);
  if (!record)
    return std::unexpected(std::move(record.error()));
  return convert_email_thread_to_markdown(*record);
}

std::string convert_email_thread_to_markdown(const MailThread& thread) {
  const auto& messages = thread.messages;
  if (messages.empty())
    return std::string();

  // Pointers are sorted, so the caller's thread keeps its order and no message is copied.
  std::vector<const MailMessage*> sorted;
  sorted.reserve(messages.size());
  for (const auto& m : messages)
    sorted.push_back(&m);
  // Stability keeps messages with equal dates in input order. A missing date counts as 0: dates 5,
  // none, 5 come out as none, then the two fives as they stood.
  std::stable_sort(sorted.begin(), sorted.end(), [](const MailMessage* a, const MailMessage* b) {
    return a->internal_date.value_or(0) < b->internal_date.value_or(0);
  });

  const bool outlook = thread.provider == MailProvider::Outlook;
  const std::size_t missing = static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [](const MailMessage& m) { return m.body_unavailable; }));
  std::string summary = "Email thread with " + std::to_string(messages.size()) + " message(s)";
  if (missing > 0)
    summary += " (" + std::to_string(missing) + " message(s) missing body content)";
  // The title is the earliest message's subject, hence taken after the sort; front() exists
  // because an empty thread has already returned.
  const std::string title = valid_optional_text(sorted.front()->subject).value_or("No Subject");
  // Read once so that both timestamps in the front matter agree.
  const std::string now = utils::now_local_string();

  std::vector<std::string> lines = {
      "---",
      "title: " + yaml_string(single_line(title)),
      "source_file: " + yaml_string(single_line((outlook ? "outlook-thread-" : "gmail-thread-") +
                                                valid_text(thread.thread_id))),
      "converted_on: '" + now + "'",
      "document_type: email",
      "tags:",
      "- email",
      outlook ? "- outlook" : "- gmail",
      "summary: " + yaml_string(single_line(summary)),
      "generated_by_vellumark: true",
      "generator: Vellumark",
      "generated_on: '" + now + "'",
      "---",
      "",
  };

  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const MailMessage& message = *sorted[k];
    // The blank line before the rule matters: "---" directly under text would turn that text into
    // a Markdown heading.
    if (k > 0)
      lines.insert(lines.end(), {"", "---", ""});
    // Fixes the order of the header lines and points at the fields to avoid copying them. Absent
    // and empty values are both skipped.
    const std::pair<const std::optional<std::string>*, std::string_view> headers[] = {
        {&message.from, "From: "},
        {&message.to, "To: "},
        {&message.cc, "CC: "},
        {&message.date, "Date: "}};
    for (const auto& [value, label] : headers) {
      if (*value && !(*value)->empty())
        lines.push_back(std::string(label) + valid_text(**value));
    }
    const std::string subject = valid_optional_text(message.subject).value_or("No Subject");
    lines.push_back("Subject: " + subject);
    lines.emplace_back("");
    lines.push_back("# Email: " + subject);
    lines.emplace_back("");
    // An unavailable body is replaced by the notice even if the message holds some text. The
    // notice has no '<', so it takes the plain-text path.
    std::string body = email_body_to_markdown(
        message.body_unavailable ? std::string_view(kBodyNotice) : std::string_view(message.body));
    if (!body.empty()) {
      lines.push_back(std::move(body));
      lines.emplace_back("");
    }
    append_attachments(message, lines);
  }

  std::string joined;
  // Newlines go between lines, not after the last.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      joined += '\n';
    joined += lines[i];
  }
  // Bodies were normalized one by one; this pass covers the whole document, including the seams
  // between messages.
  return normalize_markdown(joined);
}

} // namespace vellumark::convert
