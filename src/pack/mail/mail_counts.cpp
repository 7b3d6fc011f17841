/*
 * Builds the callback that asks the mail service how many messages a thread holds now. Outlook has
 * a counting call, while Gmail's thread is fetched and its messages counted; either error is
 * handed back as text.
 */
#include "pack/mail/mail_counts.hpp"

#include "google/gmail.hpp"
#include "microsoft/mail_messages.hpp"

namespace vellumark::pack {

MailThreadMessageCounter mail_thread_message_counter(handler::AppHandle& app) {
  // The callback keeps a reference to app, which must outlive it.
  return [&app](const sources::MailThreadRow& row) -> std::expected<std::uint64_t, std::string> {
    if (row.provider == convert::MailProvider::Outlook) {
      auto counted =
          microsoft::count_microsoft_conversation_messages(row.account_id, row.thread_id);
      if (!counted)
        return std::unexpected(std::move(counted.error()));
      return static_cast<std::uint64_t>(*counted);
    }
    auto thread = google::get_gmail_thread(app, row.account_id, row.thread_id);
    if (!thread)
      return std::unexpected(std::move(thread.error()));
    return static_cast<std::uint64_t>(thread->messages.size());
  };
}

} // namespace vellumark::pack
