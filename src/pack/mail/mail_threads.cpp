// The mail stage of a build, after the local files: every selected thread is fetched from Gmail
// or Outlook, its attachments are downloaded and converted, and the thread becomes one per-item
// document. A thread that cannot be fetched or converted fails alone; the stage never ends the
// build except on a cancel.

#include "convert/mail/email.hpp"
#include "convert/sandbox/conversion_budget.hpp"
#include "convert/summary/local_ai.hpp"
#include "google/gmail.hpp"
#include "microsoft/mail_thread.hpp"
#include "pack/build_state.hpp"
#include "pack/mail/mail_attachments.hpp"
#include "pack/output/consent.hpp"
#include "pack/output/output_names.hpp"
#include "pack/stages/local_files.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

// Serves both the log and the item's recorded failure, so the two read the same.
constexpr std::string_view kEmptyEmailContent =
    "empty_email_content: no readable email content found";

// Brings both services to one form, a list of messages or an error text, so that process_thread
// needs no further branch for the fetch.
std::expected<std::vector<convert::MailMessage>, std::string>
fetch_thread_messages(BuildState& state, const sources::MailThreadRow& row, bool outlook) {
  if (outlook)
    return microsoft::get_microsoft_thread(row.account_id, row.thread_id);
  auto thread = google::get_gmail_thread(*state.app, row.account_id, row.thread_id);
  if (!thread)
    return std::unexpected(thread.error());
  return std::move(thread->messages);
}

void process_thread(BuildState& state, const sources::MailThreadRow& row,
                    const fs::path& temp_folder) {
  // The place is taken before anything can fail, so a skipped or failed thread still counts and
  // later threads keep their percentages.
  const std::size_t p = state.position++;
  emit_progress_file(state, "Email Thread " + row.thread_id, row.uri, "email");
  emit_percent(state, processing_percent(state, p));

  const bool outlook = row.provider == convert::MailProvider::Outlook;
  const std::string provider = outlook ? "microsoft" : "google";
  // Comes before the fetch, so a thread skipped here costs no request to the mail service.
  if (skip_item_of_disconnected_account(state, row.uri, row.account_id, outlook,
                                        "Email Thread " + row.thread_id, "email"))
    return;
  auto fetched = fetch_thread_messages(state, row, outlook);
  if (!fetched) {
    utils::log_error(
        "vellumark",
        fmt::format("Failed to fetch email thread {}: {} (continuing with other emails)",
                    row.thread_id, fetched.error()));
    fail_item(state, row.uri, fetched.error());
    return;
  }
  convert::MailThread mail{row.provider, row.thread_id, std::move(*fetched)};
  // A reference into mail, so the rows added by the attachment step are part of what is converted
  // below.
  std::vector<convert::MailMessage>& messages = mail.messages;
  // Recorded as soon as the fetch succeeds; the count stays even if the conversion fails
  // afterwards.
  state.email_thread_message_counts[row.uri] = messages.size();
  // Neither case ends the thread here. Missing bodies are only logged, and an empty thread goes on
  // to the check for blank markdown.
  if (messages.empty()) {
    utils::log_error("vellumark", fmt::format("Thread {} returned no messages", row.thread_id));
  } else if (const auto unavailable =
                 std::count_if(messages.begin(), messages.end(),
                               [](const convert::MailMessage& m) { return m.body_unavailable; });
             unavailable > 0) {
    utils::log_warn("vellumark", fmt::format("Thread {} has {} message(s) with unavailable body "
                                             "content (out of {} total)",
                                             row.thread_id, unavailable, messages.size()));
  }
  // Must come before the attachment step, which appends to the same list; this order is what
  // places the attachments after their thread.
  state.processed_email_threads.push_back(row.uri);

  const bool include_metadata = state.consent.include_metadata;
  MailThreadAttachments thread{
      provider, row.account_id, row.uri, temp_folder, include_metadata ? "llm_body" : "llm_full",
      p};
  // Runs before the conversion so that the messages already carry their attachment rows when the
  // markdown is made.
  process_email_thread_attachments(state, thread, messages);

  // Taken from the first message; the fallback also covers a thread without messages. It goes into
  // both the metadata block and the output name.
  const std::string title = !messages.empty() && messages.front().subject
                                ? *messages.front().subject
                                : std::string("email-thread");
  // A body is outside content like any file: its walk runs within the per-item budget.
  const convert::Conversion convert =
      [&]() -> std::expected<convert::ConvertFileResult, std::string> {
    convert::ConvertFileResult r;
    r.markdown = convert::convert_email_thread_to_markdown(mail);
    return r;
  };
  // The route is Html and the path is empty because there is no file: the callback converts the
  // messages held in memory.
  auto within = convert::convert_within_budget(convert::LocalRoute::Html, fs::path(), {}, convert);
  // A failed outcome inside a result is reported with its own reason. When there is no result at
  // all, markdown stays unset and the thread ends in the empty-content failure below.
  if (within && convert::status_of(*within) == convert::ConversionStatus::Failed) {
    const auto& failed = std::get<convert::OutcomeFailed>(within->outcome);
    utils::log_error("vellumark", fmt::format("Failed to convert email thread {}: {}",
                                              row.thread_id, failed.reason));
    fail_item(state, row.uri, failed.reason);
    return;
  }
  std::optional<std::string> markdown;
  if (within)
    markdown = std::move(within->markdown);
  // Text of nothing but white space counts as empty, so no blank document is written.
  if (!markdown || utils::trim(*markdown).empty()) {
    utils::log_error("vellumark",
                     fmt::format("Failed to convert email thread {}: {} (continuing with other "
                                 "emails)",
                                 row.thread_id, kEmptyEmailContent));
    fail_item(state, row.uri, std::string(kEmptyEmailContent));
    return;
  }
  // Reached only with usable text, so failed threads are not counted.
  inhouse_primary_invocations().fetch_add(1, std::memory_order_relaxed);
  std::string body = std::move(*markdown);
  // The summary is made from the body alone, before the marker and the summary are appended to it.
  if (auto summary = convert::maybe_generate_summary(body, state.enable_summaries,
                                                     state.settings.use_local_ai_automatically)) {
    body += kAiSummaryMarker;
    body += *summary;
  }
  body = strip_generated_header_rule(std::move(body));

  // Stays empty when metadata is not to be included; the document is composed either way.
  std::string consent_block;
  if (include_metadata) {
    // The sender of the first message stands as author, with nothing when the thread has no
    // messages.
    const std::optional<std::string> author =
        messages.empty() ? std::nullopt : messages.front().from;
    consent_block = build_consent_yaml_block(state.consent, state.project_id, "email", title,
                                             row.uri, author, "unknown", std::nullopt, nullptr);
  }
  std::string document = compose_item_document(state.consent, consent_block, body);
  const std::string slug =
      output_name_for_item(row.uri, title, state.used_slugs, state.output_names());
  // Has to precede the move on the next line, which empties document.
  write_document(state.individual_dir / (slug + ".md"), document, "email thread");
  state.converted_documents[row.uri] = std::move(document);
  // Equals the value the next thread starts with, so an early return above leaves no gap in the
  // progress.
  emit_percent(state, processing_percent(state, p + 1));
}

} // namespace

std::expected<void, std::string> process_mail_threads(BuildState& state) {
  // The build's temporary files sit beside `individual` and `combined`; what an earlier build
  // left there goes first.
  const fs::path temp_folder = state.project_folder / "tmp";
  // The error is not examined: a folder that cannot be created does not end the stage, since
  // threads can be converted without it.
  std::error_code ec;
  fs::create_directories(temp_folder, ec);
  // Done once, before any thread runs, so it cannot touch temporary files of this stage's own
  // downloads.
  sweep_stale_email_attachment_temps(temp_folder);
  for (const auto& row : state.scan.email_threads) {
    // The attachment step returns nothing on a cancel and process_thread carries on after it, so
    // the cancel is acted on here, before the next thread.
    if (auto ok = check_cancelled(state); !ok)
      return ok;
    process_thread(state, row, temp_folder);
  }
  return {};
}

} // namespace vellumark::pack
