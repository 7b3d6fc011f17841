/*
 * Brings Gmail and Outlook thread messages into one neutral record, then writes a list of such
 * records as one JSON thread object. Each conversion starts from the shared field copy and adds
 * what its provider states differently. The JSON builder works only on neutral records, so it
 * needs no knowledge of where a message came from apart from the provider text it is given.
 */
#include "build/mail_thread_json.hpp"

#include "utils/json.hpp"

namespace vellumark::commands {

namespace {

template <class T> nlohmann::json or_null(const std::optional<T>& value) {
  return nlohmann::json(utils::json::or_null(value));
}

// Works for both source types because they use the same field names. The thread id, both flags and
// the enriched rows keep their defaults here; the callers set the thread id and flags they have a
// source for.
template <class Source> EmailKilnarMessage copy_common(const Source& m) {
  EmailKilnarMessage out;
  out.id = m.id;
  out.from = m.from;
  out.to = m.to;
  out.cc = m.cc;
  out.subject = m.subject;
  out.date = m.date;
  out.internal_date = m.internal_date;
  out.snippet = m.snippet;
  out.body = m.body;
  out.attachments = m.attachments;
  return out;
}

nlohmann::json provider_attachments(const std::vector<accounts::GmailAttachment>& attachments) {
  auto out = nlohmann::json::array();
  for (const auto& a : attachments) {
    out.push_back({{"id", or_null(a.id)},
                   {"filename", a.filename},
                   {"mime_type", a.mime_type},
                   {"size", or_null(a.size)}});
  }
  return out;
}

} // namespace

EmailKilnarMessage email_kilnar_message_from(const accounts::GmailThreadMessage& message) {
  EmailKilnarMessage out = copy_common(message);
  out.thread_id = message.thread_id;
  // Derived from the list, whereas the Microsoft overload copies the source's own flag, which can
  // be true beside an empty list.
  out.has_attachments = !message.attachments.empty();
  return out;
}

EmailKilnarMessage email_kilnar_message_from(const microsoft::MicrosoftThreadMessage& message) {
  EmailKilnarMessage out = copy_common(message);
  out.thread_id = message.thread_id;
  out.has_attachments = message.has_attachments;
  out.body_unavailable = message.body_unavailable;
  return out;
}

nlohmann::json build_email_thread_json(std::string_view provider, std::string_view thread_id,
                                       const std::vector<EmailKilnarMessage>& messages) {
  // Created as an array so that a thread without messages gives [] and not null.
  auto list = nlohmann::json::array();
  for (const auto& m : messages) {
    list.push_back(
        {{"id", m.id},
         {"thread_id", or_null(m.thread_id)},
         {"from", or_null(m.from)},
         {"to", or_null(m.to)},
         {"cc", or_null(m.cc)},
         {"subject", or_null(m.subject)},
         {"date", or_null(m.date)},
         {"internal_date", or_null(m.internal_date)},
         {"snippet", or_null(m.snippet)},
         {"body", m.body},
         {"has_attachments", m.has_attachments},
         {"body_unavailable", m.body_unavailable},
         {"attachments", m.enriched_attachments.empty() ? provider_attachments(m.attachments)
                                                        : nlohmann::json(m.enriched_attachments)}});
  }
  return {{"thread_id", thread_id}, {"provider", provider}, {"messages", std::move(list)}};
}

} // namespace vellumark::commands
