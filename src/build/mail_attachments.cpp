/*
 * Turns the attachments of one mail thread into converted documents, and records on each message
 * what became of its files. Candidates are gathered first, then taken one by one through filter,
 * quotas, download, duplicate check, size check, temp file and conversion; the first step that
 * turns one away writes its row and moves on. Results go into the shared BuildState under the
 * attachment's URI, while a per-thread tally carries quotas and digests from one candidate to the
 * next. Cancelling returns at once and keeps what is already recorded.
 */
#include "build/mail_attachments.hpp"

#include "build/build_state.hpp"
#include "build/local_files.hpp"
#include "convert/email_attachment_issue.hpp"
#include "google/gmail.hpp"
#include "sources/scan_local_path.hpp"
#include "utils/email_attachment_uri.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

namespace vellumark::commands {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kIssueTimeout = "attachment_timeout";
constexpr std::string_view kIssueDownloadFailed = "attachment_download_failed";
// Covers both ways a conversion can fail: the call returning an error, and a result whose outcome
// is OutcomeFailed.
constexpr std::string_view kIssueConvertFailed = "attachment_convert_failed";
// The HTTP client's and the mail clients' wording when a body passes its cap.
constexpr std::string_view kOverLimitWords = "exceeds the limit of";

// The first converted copy of some content: its URI, and the display number (not the vector index)
// of the message that carried it.
struct DedupHit {
  std::string uri;
  std::uint32_t message_number = 0;
};

// The per-thread counters and duplicate map of the step.
struct ThreadTally {
  // Also raised by failures before conversion, such as a failed download, so those use up the
  // conversion quota too.
  std::uint32_t conversions = 0;
  // Counts attempts, so failed fetches, duplicates and files over the size limits are included. It
  // therefore never falls behind `conversions`.
  std::uint32_t downloads = 0;
  // Bytes that passed the size checks. Duplicates add nothing, but a file whose conversion later
  // fails stays counted.
  std::uint64_t total_bytes = 0;
  // Keyed by the SHA-256 of the content, so the same file under another name is still recognised.
  std::map<std::string, DedupHit> seen;
};

struct Candidate {
  EmailAttachmentCandidate candidate;
  std::size_t message = 0; // index into the thread's messages
};

// Matches by suffix, so whatever stands before "_time_budget_exceeded" in the issue does not
// matter. The outcome is not looked at: a result with such an issue counts as timed out even if it
// holds text.
bool conversion_timed_out(const core::ConvertFileResult& result) {
  return result.conversion_issue && result.conversion_issue->ends_with("_time_budget_exceeded");
}

std::vector<Candidate> gather_candidates(const MailThreadAttachments& thread,
                                         const std::vector<core::MailMessage>& messages) {
  std::vector<Candidate> out;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& message = messages[m];
    // Both signs must be missing to pass a message over: one whose flag is unset but which lists
    // attachments is still searched.
    if (!message.has_attachments && message.attachments.empty())
      continue;
    // Microsoft attachments are listed by a request per message. A failed listing costs only that
    // message its candidates and leaves no row, just the log line.
    if (thread.provider == "microsoft" && message.has_attachments) {
      auto items = microsoft::list_microsoft_message_attachments(thread.account_id, message.id);
      if (!items) {
        utils::log_warn("vellumark", fmt::format("Failed to list attachments for message {}: {}",
                                                 message.id, items.error()));
        continue;
      }
      for (auto& c : candidates_from_graph(message.id, *items))
        out.push_back({std::move(c), m});
      continue;
    }
    for (const auto& attachment : message.attachments) {
      if (auto c = EmailAttachmentCandidate::from_gmail(message.id, attachment))
        out.push_back({std::move(*c), m});
    }
  }
  return out;
}

// Where a failed attachment leaves its trace: the navigation issue, a short note as its
// document, its place after the thread, and its row. The note says in a sentence what went wrong;
// the converter's own words go to the log.
void record_failure(BuildState& state, core::MailMessage& message,
                    const EmailAttachmentCandidate& c, const std::string& uri,
                    const std::string& extension, const std::string& name, std::string_view issue,
                    ThreadTally& tally, bool conversion_counted) {
  // The nav entry, the note and the row share one URI, so the failed row still gets a placeholder,
  // and a document stands behind it.
  const std::string text = core::attachment_conversion_issue_field_error(issue, name).message;
  state.attachment_nav[uri] = make_attachment_nav_meta(extension, name, std::string(issue));
  state.converted_documents[uri] =
      fmt::format("# {}\n\nAttachment conversion failed: {}\n", name, text);
  state.processed_email_threads.push_back(uri);
  message.attachment_rows.push_back(attachment_row(c, "failed", uri, std::nullopt, true));
  // Callers pass true once the main loop has counted the conversion itself; without the check,
  // such a failure would take two places of the quota.
  if (!conversion_counted)
    ++tally.conversions;
}

} // namespace

std::optional<std::string> downloaded_bytes_skip_reason(std::uint64_t size, std::uint64_t taken) {
  // The single-file limit comes first, so a file over both limits reports its own size. Both
  // comparisons are strict: with 10 bytes left for the thread, a file of 10 passes and one of 11
  // is skipped.
  if (size > static_cast<std::uint64_t>(kMaxAttachmentBytes))
    return attachment_size_limit_reason();
  if (taken + size > kMaxThreadAttachmentBytes)
    return "thread total attachment size limit reached";
  return std::nullopt;
}

core::MailAttachmentRow attachment_row(const EmailAttachmentCandidate& c, std::string_view status,
                                       const std::optional<std::string>& attachment_uri,
                                       const std::optional<std::string>& skip_reason, bool failed) {
  core::MailAttachmentRow row;
  row.filename = sanitize_attachment_basename(c.filename);
  row.mime_type = c.mime_type;
  // The size the candidate declares, not the number of bytes downloaded.
  row.size = c.size;
  row.status = std::string(status);
  row.failed = failed;
  // Rows without a URI, such as skipped and metadata-only ones, keep the placeholder unset.
  if (attachment_uri)
    row.ctx_placeholder = utils::attachment_ctx_placeholder(*attachment_uri);
  row.skip_reason = skip_reason;
  row.reference_url = c.reference_url;
  return row;
}

core::MailAttachmentRow attachment_dedup_row(const EmailAttachmentCandidate& c,
                                             std::string_view attachment_uri,
                                             std::uint32_t duplicate_of_message) {
  // The status is "converted" although this copy was not converted itself: it carries the first
  // copy's URI and so leads to the same document.
  core::MailAttachmentRow row =
      attachment_row(c, "converted", std::string(attachment_uri), std::nullopt, false);
  row.duplicate_of_message = duplicate_of_message;
  return row;
}

EmailAttachmentNavMeta
make_attachment_nav_meta(std::string_view extension, std::string_view name,
                         const std::optional<std::string>& conversion_issue) {
  // Fallback for extensions not listed below, "docx" for example. The comparisons are
  // case-sensitive and expect lower case without a dot.
  std::string doc_type = "document";
  if (extension == "pdf")
    doc_type = "pdf";
  else if (extension == "xls" || extension == "xlsx" || extension == "csv" || extension == "tsv")
    doc_type = "spreadsheet";
  else if (extension == "txt" || extension == "htm" || extension == "html")
    doc_type = "text";
  else if (extension == "md" || extension == "markdown")
    doc_type = "markdown";
  return EmailAttachmentNavMeta{std::string(name), std::move(doc_type), conversion_issue};
}

std::uint64_t email_attachment_progress_percent(std::size_t thread_index, std::size_t thread_total,
                                                std::size_t attachment_index,
                                                std::size_t attachment_count, double base_percent,
                                                double span_percent) {
  if (thread_total == 0)
    return static_cast<std::uint64_t>(base_percent);
  // The extra 1 in the divisor keeps the fraction below 1 for indexes below the count, so
  // attachments alone never fill a thread's share. Example: thread index 1 of 4, attachment index
  // 0 of 1, base 10, span 40: the fraction is 1/2, the share 1.5 / 4 * 40 = 15, the result 25.
  const double fraction = static_cast<double>(attachment_index + 1) /
                          static_cast<double>(std::max<std::size_t>(attachment_count + 1, 1));
  const double share = std::trunc((fraction + static_cast<double>(thread_index)) /
                                  static_cast<double>(thread_total) * span_percent);
  return static_cast<std::uint64_t>(base_percent + share);
}

void emit_email_attachment_progress(AppHandle& app, std::size_t thread_index,
                                    std::size_t thread_total, std::size_t attachment_index,
                                    std::size_t attachment_count, std::string_view file_name,
                                    std::string_view file_path, double base_percent,
                                    double span_percent) {
  // `current` is one-based and counts threads, not attachments. Names from mail can hold bytes
  // that are not UTF-8, which JSON text does not allow, hence the lossy conversion.
  app.emit("sv://progress-file", {{"current", thread_index + 1},
                                  {"total", thread_total},
                                  {"file_name", utils::lossy_utf8(file_name)},
                                  {"file_path", utils::lossy_utf8(file_path)},
                                  {"file_type", "email-attachment"}});
  const auto percent = email_attachment_progress_percent(
      thread_index, thread_total, attachment_index, attachment_count, base_percent, span_percent);
  app.emit("sv://progress-percent", {{"value", std::min<std::uint64_t>(percent, 100)}});
}

std::expected<std::string, std::string> download_email_attachment_bytes(
    AppHandle& app, std::string_view provider, std::string_view account_id,
    std::string_view message_id, std::string_view attachment_id,
    std::optional<std::int64_t> known_size, const microsoft::AttachmentTransfer& transfer) {
  // Every provider other than "microsoft" goes to Gmail. `known_size` is used by the Microsoft
  // branch only; the Gmail request takes its limits from `transfer`.
  if (provider == "microsoft") {
    return microsoft::fetch_microsoft_file_attachment_bytes(account_id, message_id, attachment_id,
                                                            known_size, transfer);
  }
  return google::fetch_gmail_attachment_bytes(app, account_id, message_id, attachment_id,
                                              transfer.request_limits(transfer.max_bytes));
}

void process_email_thread_attachments(BuildState& state, const MailThreadAttachments& thread,
                                      std::vector<core::MailMessage>& messages) {
  // A message without a date enters the numbering as 0. The numbers are needed only for duplicate
  // rows, which name the message holding the first copy.
  std::vector<std::pair<std::int64_t, std::string>> dated;
  dated.reserve(messages.size());
  for (const auto& m : messages)
    dated.emplace_back(m.internal_date.value_or(0), m.id);
  const auto numbers = email_message_display_numbers(dated);
  const auto number_of = [&](const std::string& id) {
    const auto it = numbers.find(id);
    return it == numbers.end() ? 1u : it->second;
  };

  // Candidates refer to messages by index, so `messages` must not be reordered or resized while
  // the loop runs.
  const std::vector<Candidate> candidates = gather_candidates(thread, messages);
  const std::size_t n = candidates.size();
  ThreadTally tally;
  for (std::size_t k = 0; k < n; ++k) {
    // Candidates not yet reached get no row when the build is cancelled.
    if (kilnar_cancelled().load(std::memory_order_relaxed))
      return;
    const EmailAttachmentCandidate& c = candidates[k].candidate;
    core::MailMessage& message = messages[candidates[k].message];
    auto add_row = [&](core::MailAttachmentRow row) {
      message.attachment_rows.push_back(std::move(row));
    };
    const std::string name = sanitize_attachment_basename(c.filename);
    emit_email_attachment_progress(*state.app, thread.position, state.total, k, n, name,
                                   thread.item, state.progress_base, state.progress_span);

    const std::string extension = safe_attachment_extension(c.filename, c.mime_type);
    // Nothing has been written here yet; the path is built early because the support check below
    // takes a path.
    const fs::path temp = email_attachment_temp_path(thread.temp_folder, thread.provider,
                                                     c.message_id, c.attachment_id, extension);
    const bool supported = !extension.empty() &&
                           is_supported_source_file(temp, state.project.convert_markdown_sources);
    if (const auto decision = evaluate_attachment_filter(c, extension, supported);
        decision.action != AttachmentFilterDecision::Action::Convert) {
      const bool metadata = decision.action == AttachmentFilterDecision::Action::MetadataOnly;
      add_row(attachment_row(c, metadata ? "metadata_only" : "skipped", std::nullopt,
                             decision.reason, false));
      continue;
    }
    // Quotas are checked after the filter, so a filtered file keeps its own reason and uses no
    // quota. Later candidates still pass through the loop, each getting a row that says why it was
    // skipped.
    if (tally.conversions >= kMaxThreadAttachmentConversions) {
      add_row(attachment_row(c, "skipped", std::nullopt,
                             "thread attachment conversion limit reached", false));
      continue;
    }
    if (tally.downloads >= kMaxThreadAttachmentDownloads) {
      add_row(attachment_row(c, "skipped", std::nullopt, "thread attachment download limit reached",
                             false));
      continue;
    }

    ++tally.downloads;
    // Built from provider, account, message and attachment ids, so files with equal names stay
    // apart. It is the key for each entry this attachment makes in the build state.
    const std::string uri =
        fmt::format("{}{}/{}/{}/{}", utils::kEmailAttachmentPrefix, thread.provider,
                    thread.account_id, c.message_id, c.attachment_id);
    const auto fail = [&](std::string_view issue, bool conversion_counted) {
      record_failure(state, message, c, uri, extension, name, issue, tally, conversion_counted);
    };

    // The download stops within itself when the build is cancelled or its time is up.
    microsoft::AttachmentTransfer transfer;
    transfer.max_bytes = static_cast<std::size_t>(kMaxAttachmentBytes);
    transfer.deadline = Clock::now() + kAttachmentTimeLimit;
    // The deadline is captured by value, so the callback does not depend on `transfer` staying
    // where it is.
    transfer.cancelled = [deadline = transfer.deadline] {
      return kilnar_cancelled().load(std::memory_order_relaxed) || Clock::now() >= deadline;
    };
    auto bytes = download_email_attachment_bytes(*state.app, thread.provider, thread.account_id,
                                                 c.message_id, c.attachment_id, c.size, transfer);
    if (!bytes) {
      // Checked before the deadline, so a download stopped by the user is not recorded as a failed
      // attachment.
      if (kilnar_cancelled().load(std::memory_order_relaxed))
        return;
      // A timeout is told by the clock, not by the error text: any download error that surfaces
      // after the deadline is reported as a timeout.
      if (Clock::now() >= transfer.deadline) {
        fail(kIssueTimeout, false);
      } else if (bytes.error().find(kOverLimitWords) != std::string::npos) {
        // Delivered larger than it declared: the same limit as a declared size.
        add_row(attachment_row(c, "skipped", std::nullopt, attachment_size_limit_reason(), false));
      } else {
        utils::log_warn("vellumark",
                        fmt::format("Attachment download failed {}: {}", name, bytes.error()));
        fail(kIssueDownloadFailed, false);
      }
      continue;
    }

    const std::string digest = utils::sha256_hex(*bytes);
    // Comes before the size check, so a duplicate is accepted even when the thread's byte total is
    // used up.
    if (const auto hit = tally.seen.find(digest); hit != tally.seen.end()) {
      add_row(attachment_dedup_row(c, hit->second.uri, hit->second.message_number));
      continue;
    }
    if (auto reason = downloaded_bytes_skip_reason(bytes->size(), tally.total_bytes)) {
      add_row(attachment_row(c, "skipped", std::nullopt, std::move(reason), false));
      continue;
    }
    tally.total_bytes += bytes->size();

    if (auto written = utils::write_file(temp, *bytes); !written) {
      utils::log_warn("vellumark", fmt::format("Failed to write attachment temp {}: {}",
                                               utils::debug_quote(temp.string()), written.error()));
      fail(kIssueDownloadFailed, false);
      continue;
    }
    // Clearing alone may keep the capacity; shrinking asks for the memory back before the
    // conversion, which reads from the temp file.
    bytes->clear();
    bytes->shrink_to_fit();

    LocalConversionRequest request;
    request.path = temp;
    request.profile = thread.profile;
    request.enable_summaries = state.enable_summaries;
    request.use_local_ai = state.settings.use_local_ai_automatically;
    // Every conversion, plain text too, runs within the conversion budget, whose time is the
    // attachment's limit.
    request.held_to_budget = true;
    auto converted = convert_local_file_inhouse_primary(request);
    // Removal comes before the result is looked at, so each branch below leaves no temp file
    // behind. The error code overload keeps a failed removal from throwing, and it is ignored.
    std::error_code ec;
    fs::remove(temp, ec);
    ++tally.conversions;

    if (!converted) {
      utils::log_warn("vellumark",
                      fmt::format("Attachment conversion failed {}: {}", name, converted.error()));
      fail(kIssueConvertFailed, true);
      continue;
    }
    // Tested ahead of the outcome, so a conversion that ran out of time is reported as a timeout
    // and any partial text is dropped.
    if (conversion_timed_out(*converted)) {
      fail(kIssueTimeout, true);
      continue;
    }
    if (const auto* failed = std::get_if<core::OutcomeFailed>(&converted->outcome)) {
      utils::log_warn("vellumark", fmt::format("Attachment conversion failed {}: {}", name,
                                               core::display_name(failed->code)));
      fail(kIssueConvertFailed, true);
      continue;
    }

    state.converted_documents[uri] = apply_text_postprocessing(temp, converted->markdown);
    state.processed_email_threads.push_back(uri);
    state.attachment_nav[uri] = make_attachment_nav_meta(extension, name, std::nullopt);
    // Full and partial successes may both carry page accounting; without it, no entry is made.
    if (const auto* s = std::get_if<core::OutcomeSuccess>(&converted->outcome);
        s && s->page_accounting)
      state.pdf_page_accounting[uri] = *s->page_accounting;
    if (const auto* p = std::get_if<core::OutcomePartial>(&converted->outcome);
        p && p->page_accounting)
      state.pdf_page_accounting[uri] = *p->page_accounting;
    // Recorded only after success, so a later copy of content that failed is tried again instead
    // of pointing at a failure note.
    tally.seen.emplace(digest, DedupHit{uri, number_of(c.message_id)});
    add_row(attachment_row(c, "converted", uri, std::nullopt, false));
  }
}

} // namespace vellumark::commands
