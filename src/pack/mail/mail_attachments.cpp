/*
 * Turns the attachments of one mail thread into documents of the build, one candidate after
 * another. The walk lists the candidates, makes a job of each, lets the filter and the thread's
 * limits turn some away, and takes the rest through download, duplicate check, temporary file,
 * conversion and recording. One tally runs through the walk with the counts, the accepted bytes
 * and the digests of converted content, so the outcome for a candidate depends on those before it.
 * Results land as rows on the messages and, for converted or failed candidates, as entries in the
 * build state under one shared URI.
 */
#include "pack/mail/mail_attachments.hpp"

#include "convert/mail/email_attachment_issue.hpp"
#include "google/gmail.hpp"
#include "pack/build_state.hpp"
#include "pack/stages/local_files.hpp"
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

namespace vellumark::pack {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// These codes go two ways in record_failure: into the wording of the note and into the navigation
// metadata. A change to one must be matched wherever the code is looked up.
constexpr std::string_view kIssueTimeout = "attachment_timeout";
// Used for a failed transfer and also when the downloaded bytes cannot be written to the temporary
// file.
constexpr std::string_view kIssueDownloadFailed = "attachment_download_failed";
constexpr std::string_view kIssueConvertFailed = "attachment_convert_failed";

// What a later copy of the same bytes needs for its row: the document of the first converted copy
// and the message that copy came with.
struct DedupHit {
  std::string uri;
  std::uint32_t message_number = 0;
};

// The per-thread counters and duplicate map of the step.
struct ThreadTally {
  // Counts failures as well as successes, because a failed attachment also puts a document, its
  // note, into the pack.
  std::uint32_t conversions = 0;
  // Raised before the transfer starts, so failed downloads and duplicates use up the allowance
  // too.
  std::uint32_t downloads = 0;
  // Bytes that passed both size checks; duplicates and refused downloads add nothing.
  std::uint64_t total_bytes = 0;
  // Keyed by the SHA-256 hex digest of the content, and filled only after a successful conversion.
  std::map<std::string, DedupHit> seen;
};

// Ties a candidate to its message by index, since the list is gathered from a const view of the
// messages while the rows are later added through the mutable vector.
struct Candidate {
  EmailAttachmentCandidate candidate;
  std::size_t message = 0; // index into the thread's messages
};

// Reads the issue kind and not the outcome, so convert_candidate can tell a timeout apart before
// it looks for a general failure.
bool conversion_timed_out(const convert::ConvertFileResult& result) {
  return result.issue_kind == utils::FailureKind::OverTime;
}

// Keeps message order, and attachment order within a message. That order decides which copy of
// repeated content is converted and which candidates meet a limit first.
std::vector<Candidate> gather_candidates(const MailThreadAttachments& thread,
                                         const std::vector<convert::MailMessage>& messages) {
  std::vector<Candidate> out;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& message = messages[m];
    // A message is passed over only when both signs are missing; the flag alone is enough to go
    // on, as the Microsoft branch lists the attachments itself.
    if (!message.has_attachments && message.attachments.empty())
      continue;
    if (thread.provider == "microsoft" && message.has_attachments) {
      auto items = microsoft::list_microsoft_message_attachments(thread.account_id, message.id);
      if (!items) {
        // A listing that fails costs only this message its candidates, and therefore its rows; the
        // other messages are still gathered.
        utils::log_warn("vellumark", fmt::format("Failed to list attachments for message {}: {}",
                                                 message.id, items.error()));
        continue;
      }
      for (auto& c : candidates_from_graph(message.id, *items))
        out.push_back({std::move(c), m});
      continue;
    }
    for (const auto& attachment : message.attachments) {
      // An attachment for which from_gmail gives nothing is left out altogether and gets no row.
      if (auto c = EmailAttachmentCandidate::from_gmail(message.id, attachment))
        out.push_back({std::move(*c), m});
    }
  }
  return out;
}

// Where a failed attachment leaves its trace: the navigation issue, a short note as its
// document, its place after the thread, and its row. The note says in a sentence what went wrong;
// the converter's own words go to the log.
void record_failure(BuildState& state, convert::MailMessage& message,
                    const EmailAttachmentCandidate& c, const std::string& uri,
                    const std::string& extension, const std::string& name, std::string_view issue,
                    ThreadTally& tally, bool conversion_counted) {
  const std::string text = convert::attachment_conversion_issue_field_error(issue, name).message;
  // The metadata, the note, the processed list and the row must all use the same URI, because that
  // is what links the row on the message to the note in the pack.
  state.attachment_nav[uri] = make_attachment_nav_meta(extension, name, std::string(issue));
  state.converted_documents[uri] =
      fmt::format("# {}\n\nAttachment conversion failed: {}\n", name, text);
  state.processed_email_threads.push_back(uri);
  message.attachment_rows.push_back(attachment_row(c, "failed", uri, std::nullopt, true));
  // The note takes one of the thread's document places. Callers that fail before a conversion pass
  // false and are counted here; convert_candidate has already counted and passes true, which keeps
  // one failure from counting twice.
  if (!conversion_counted)
    ++tally.conversions;
}

// The display number of each message of the thread, by its id.
struct MessageNumbers {
  std::map<std::string, std::uint32_t> by_id;
  // An id that is not in the map gives 1, so a duplicate's row still has a message number to show.
  std::uint32_t of(const std::string& id) const {
    const auto it = by_id.find(id);
    return it == by_id.end() ? 1u : it->second;
  }
};

// Pairs each message's date with its id for the numbering. A message without a date goes in with
// 0, so it still takes part.
MessageNumbers message_numbers(const std::vector<convert::MailMessage>& messages) {
  std::vector<std::pair<std::int64_t, std::string>> dated;
  dated.reserve(messages.size());
  for (const auto& m : messages)
    dated.emplace_back(m.internal_date.value_or(0), m.id);
  return {email_message_display_numbers(dated)};
}

// One candidate on its way: its message, the names it goes by, and its temporary file.
struct AttachmentJob {
  // Refers into the candidate list, which has to stay alive and unchanged while the job is in use.
  const EmailAttachmentCandidate& c;
  // Refers into the thread's message vector; adding or removing messages during the walk would
  // leave it dangling.
  convert::MailMessage& message;
  std::string name;      // sanitised
  std::string extension; // empty when no safe one is known
  std::filesystem::path temp{};
  // Stays false when the extension is empty, whatever the file's MIME type says.
  bool supported = false;
  std::string uri{}; // its document in the pack
};

// Fills the job in a fixed order: the temporary path is built with the extension, and the support
// check needs that path. Nothing has been downloaded yet, so support is decided before the
// temporary file is written.
AttachmentJob attachment_job(const BuildState& state, const MailThreadAttachments& thread,
                             const EmailAttachmentCandidate& c, convert::MailMessage& message) {
  AttachmentJob job{c, message, sanitize_attachment_basename(c.filename),
                    safe_attachment_extension(c.filename, c.mime_type)};
  job.temp = email_attachment_temp_path(thread.temp_folder, thread.provider, c.message_id,
                                        c.attachment_id, job.extension);
  job.supported = !job.extension.empty() && sources::is_supported_source_file(
                                                job.temp, state.project.convert_markdown_sources);
  // The URI is the key of this attachment in every map of the build state. Provider google,
  // account A, message M and attachment T give the prefix followed by google/A/M/T.
  job.uri = fmt::format("{}{}/{}/{}/{}", utils::kEmailAttachmentPrefix, thread.provider,
                        thread.account_id, c.message_id, c.attachment_id);
  return job;
}

// The row of a candidate that is not downloaded: the filter's decision, or a limit the thread
// has reached; nothing when it is to be downloaded.
std::optional<convert::MailAttachmentRow> row_before_download(const AttachmentJob& job,
                                                              const ThreadTally& tally) {
  // The filter is asked before the limits, so a candidate it would refuse keeps the filter's own
  // reason even after the thread has reached a limit.
  if (const auto decision = evaluate_attachment_filter(job.c, job.extension, job.supported);
      decision.action != AttachmentFilterDecision::Action::Convert) {
    const bool metadata = decision.action == AttachmentFilterDecision::Action::MetadataOnly;
    return attachment_row(job.c, metadata ? "metadata_only" : "skipped", std::nullopt,
                          decision.reason, false);
  }
  // With a limit of 20, the candidate that arrives when 20 documents or failure notes exist is
  // skipped. Later ones are still walked, so each gets its row.
  if (tally.conversions >= kMaxThreadAttachmentConversions)
    return attachment_row(job.c, "skipped", std::nullopt,
                          "thread attachment conversion limit reached", false);
  // Separate from the conversion limit because a download need not end in a document: 50 downloads
  // of the same bytes give one conversion and 49 duplicate rows.
  if (tally.downloads >= kMaxThreadAttachmentDownloads)
    return attachment_row(job.c, "skipped", std::nullopt,
                          "thread attachment download limit reached", false);
  return std::nullopt;
}

// Whether the thread's walk goes on to the next candidate or ends on a cancel.
enum class Step { Next, Stop };

// Unpacks the job for record_failure, so the steps below name only the issue and whether the
// conversion has been counted.
void fail(BuildState& state, AttachmentJob& job, std::string_view issue, ThreadTally& tally,
          bool conversion_counted) {
  record_failure(state, job.message, job.c, job.uri, job.extension, job.name, issue, tally,
                 conversion_counted);
}

// The candidate's bytes. Without them the candidate has its row (a failure or a skip) unless the
// build was cancelled, when `step` says to stop.
std::optional<std::string> download_candidate(BuildState& state,
                                              const MailThreadAttachments& thread,
                                              AttachmentJob& job, ThreadTally& tally, Step& step) {
  // The download stops within itself when the build is cancelled or its time is up.
  microsoft::AttachmentTransfer transfer;
  transfer.max_bytes = static_cast<std::size_t>(kMaxAttachmentBytes);
  // The clock starts here, for each download anew; the conversion that follows has a time limit of
  // its own.
  transfer.deadline = Clock::now() + kAttachmentTimeLimit;
  // The deadline is captured by value, so the callback holds no reference to the transfer object
  // that stores it.
  transfer.cancelled = [deadline = transfer.deadline] {
    return kilnar_cancelled().load(std::memory_order_relaxed) || Clock::now() >= deadline;
  };
  auto bytes =
      download_email_attachment_bytes(*state.app, thread.provider, thread.account_id,
                                      job.c.message_id, job.c.attachment_id, job.c.size, transfer);
  if (bytes)
    return std::move(*bytes);
  // A cancel and an expired deadline both stop the transfer through the same callback, so the
  // cause is read from the flag and the clock. Cancel comes first: a cancelled build must leave no
  // failure note, even if the time ran out as well. A download that fails for another reason after
  // 120 seconds is also recorded as a timeout.
  if (kilnar_cancelled().load(std::memory_order_relaxed)) {
    step = Step::Stop;
  } else if (Clock::now() >= transfer.deadline) {
    fail(state, job, kIssueTimeout, tally, false);
  } else if (bytes.error().kind == utils::FailureKind::OverLimit) {
    // Delivered larger than it declared: the same limit as a declared size.
    job.message.attachment_rows.push_back(
        attachment_row(job.c, "skipped", std::nullopt, attachment_size_limit_reason(), false));
  } else {
    utils::log_warn("vellumark",
                    fmt::format("Attachment download failed {}: {}", job.name, bytes.error().text));
    fail(state, job, kIssueDownloadFailed, tally, false);
  }
  // Step is still Next here unless the build was cancelled, so an empty result by itself does not
  // end the walk.
  return std::nullopt;
}

// The conversion of the bytes written to the temporary file, removed afterwards; nothing when the
// candidate has its failure row.
std::optional<convert::ConvertFileResult> convert_candidate(BuildState& state,
                                                            const MailThreadAttachments& thread,
                                                            AttachmentJob& job,
                                                            ThreadTally& tally) {
  LocalConversionRequest request;
  request.path = job.temp;
  request.profile = thread.profile;
  request.enable_summaries = state.enable_summaries;
  request.use_local_ai = state.settings.use_local_ai_automatically;
  // Every conversion, plain text too, runs within the conversion budget, whose time is the
  // attachment's limit.
  request.held_to_budget = true;
  // The result is held while the temporary file is removed, so the file goes whether the
  // conversion worked or not. An error from the removal is ignored and does not change the
  // candidate's outcome.
  auto converted = convert_local_file_inhouse_primary(request);
  std::error_code ec;
  fs::remove(job.temp, ec);
  // Counted before the result is examined, which is why each failure below passes true to fail.
  ++tally.conversions;

  if (!converted) {
    utils::log_warn("vellumark", fmt::format("Attachment conversion failed {}: {}", job.name,
                                             converted.error().text));
    fail(state, job, kIssueConvertFailed, tally, true);
    return std::nullopt;
  }
  // Has to come before the check for a failed outcome; otherwise a timed-out conversion with that
  // outcome would be recorded as an ordinary conversion failure.
  if (conversion_timed_out(*converted)) {
    fail(state, job, kIssueTimeout, tally, true);
    return std::nullopt;
  }
  if (const auto* failed = std::get_if<convert::OutcomeFailed>(&converted->outcome)) {
    utils::log_warn("vellumark", fmt::format("Attachment conversion failed {}: {}", job.name,
                                             convert::display_name(failed->code)));
    fail(state, job, kIssueConvertFailed, tally, true);
    return std::nullopt;
  }
  return std::move(*converted);
}

// A converted attachment's document, its place after the thread, navigation, page accounting
// and row.
void record_converted(BuildState& state, AttachmentJob& job,
                      const convert::ConvertFileResult& converted) {
  // The temporary file has already been removed by convert_candidate, so the post-processing gets
  // its path and not a file to read.
  state.converted_documents[job.uri] = apply_text_postprocessing(job.temp, converted.markdown);
  state.processed_email_threads.push_back(job.uri);
  state.attachment_nav[job.uri] = make_attachment_nav_meta(job.extension, job.name, std::nullopt);
  // Full and partial successes are separate outcome types that may each carry page accounting; the
  // result holds at most one of them, so only one of the two blocks can store a value.
  if (const auto* s = std::get_if<convert::OutcomeSuccess>(&converted.outcome);
      s && s->page_accounting)
    state.pdf_page_accounting[job.uri] = *s->page_accounting;
  if (const auto* p = std::get_if<convert::OutcomePartial>(&converted.outcome);
      p && p->page_accounting)
    state.pdf_page_accounting[job.uri] = *p->page_accounting;
  job.message.attachment_rows.push_back(
      attachment_row(job.c, "converted", job.uri, std::nullopt, false));
}

// A downloaded candidate: a copy of bytes converted before, over the limits, or written to its
// temporary file and converted.
Step take_in_candidate(BuildState& state, const MailThreadAttachments& thread, AttachmentJob& job,
                       const MessageNumbers& numbers, ThreadTally& tally) {
  Step step = Step::Next;
  auto bytes = download_candidate(state, thread, job, tally, step);
  if (!bytes)
    return step;

  // Taken while the bytes are still in memory; the buffer is emptied before the conversion, yet
  // the digest is needed after it.
  const std::string digest = utils::sha256_hex(*bytes);
  // Duplicates are settled before the size checks, so a repeated attachment adds nothing to the
  // thread's total and is still linked to its document when that total is used up.
  if (const auto hit = tally.seen.find(digest); hit != tally.seen.end()) {
    job.message.attachment_rows.push_back(
        attachment_dedup_row(job.c, hit->second.uri, hit->second.message_number));
    return Step::Next;
  }
  if (auto reason = downloaded_bytes_skip_reason(bytes->size(), tally.total_bytes)) {
    job.message.attachment_rows.push_back(
        attachment_row(job.c, "skipped", std::nullopt, std::move(reason), false));
    return Step::Next;
  }
  // Added before the write, so accepted bytes stay counted even if the write or the conversion
  // fails.
  tally.total_bytes += bytes->size();

  if (auto written = utils::write_file(job.temp, *bytes); !written) {
    utils::log_warn("vellumark",
                    fmt::format("Failed to write attachment temp {}: {}",
                                utils::debug_quote(job.temp.string()), written.error()));
    fail(state, job, kIssueDownloadFailed, tally, false);
    return Step::Next;
  }
  // Gives the buffer back before the conversion, which works from the file, so the attachment is
  // not held in memory twice.
  bytes->clear();
  bytes->shrink_to_fit();

  const auto converted = convert_candidate(state, thread, job, tally);
  if (!converted)
    return Step::Next;
  record_converted(state, job, *converted);
  // Only converted content is remembered. If the first copy fails, a later copy with the same
  // bytes is tried again and does not point at a failure note.
  tally.seen.emplace(digest, DedupHit{job.uri, numbers.of(job.c.message_id)});
  return Step::Next;
}

} // namespace

// Both limits are inclusive. With 100000000 bytes taken, 4857600 more make exactly 104857600 and
// pass this second check, while one byte more is refused. The single-attachment limit is tested
// first and so gives the reason when both are exceeded.
std::optional<std::string> downloaded_bytes_skip_reason(std::uint64_t size, std::uint64_t taken) {
  if (size > static_cast<std::uint64_t>(kMaxAttachmentBytes))
    return attachment_size_limit_reason();
  if (taken + size > kMaxThreadAttachmentBytes)
    return "thread total attachment size limit reached";
  return std::nullopt;
}

convert::MailAttachmentRow attachment_row(const EmailAttachmentCandidate& c,
                                          std::string_view status,
                                          const std::optional<std::string>& attachment_uri,
                                          const std::optional<std::string>& skip_reason,
                                          bool failed) {
  convert::MailAttachmentRow row;
  row.filename = sanitize_attachment_basename(c.filename);
  row.mime_type = c.mime_type;
  // The size the candidate came with, not a count of the bytes downloaded.
  row.size = c.size;
  row.status = std::string(status);
  row.failed = failed;
  // Without a URI the placeholder stays unset, as for skipped and metadata-only rows, which have
  // no document to refer to.
  if (attachment_uri)
    row.ctx_placeholder = utils::attachment_ctx_placeholder(*attachment_uri);
  row.skip_reason = skip_reason;
  row.reference_url = c.reference_url;
  return row;
}

convert::MailAttachmentRow attachment_dedup_row(const EmailAttachmentCandidate& c,
                                                std::string_view attachment_uri,
                                                std::uint32_t duplicate_of_message) {
  // Status and link are those of the first copy, while name, type and size stay those of this
  // candidate.
  convert::MailAttachmentRow row =
      attachment_row(c, "converted", std::string(attachment_uri), std::nullopt, false);
  row.duplicate_of_message = duplicate_of_message;
  return row;
}

EmailAttachmentNavMeta
make_attachment_nav_meta(std::string_view extension, std::string_view name,
                         const std::optional<std::string>& conversion_issue) {
  // Kept for any extension not listed below, an empty one included; the comparisons are exact, so
  // upper-case letters also end here.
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
  // Dividing by the count plus one keeps the last attachment below the start of the next thread.
  // In the second of 4 threads, the first of 3 attachments gives 1/4 and the last 3/4, never a
  // full share.
  const double fraction = static_cast<double>(attachment_index + 1) /
                          static_cast<double>(std::max<std::size_t>(attachment_count + 1, 1));
  // The share is cut to a whole number before the base is added. Thread index 1 of 4 with fraction
  // 0.25 and span 40 gives 1.25 / 4 * 40 = 12.5, cut to 12; a base of 10 makes 22.
  const double share = std::trunc((fraction + static_cast<double>(thread_index)) /
                                  static_cast<double>(thread_total) * span_percent);
  return static_cast<std::uint64_t>(base_percent + share);
}

void emit_email_attachment_progress(handler::AppHandle& app, std::size_t thread_index,
                                    std::size_t thread_total, std::size_t attachment_index,
                                    std::size_t attachment_count, std::string_view file_name,
                                    std::string_view file_path, double base_percent,
                                    double span_percent) {
  app.emit("sv://progress-file", {{"current", thread_index + 1},
                                  {"total", thread_total},
                                  {"file_name", utils::lossy_utf8(file_name)},
                                  {"file_path", utils::lossy_utf8(file_path)},
                                  {"file_type", "email-attachment"}});
  const auto percent = email_attachment_progress_percent(
      thread_index, thread_total, attachment_index, attachment_count, base_percent, span_percent);
  // The cap holds the event to 100 even if base and span add up to more.
  app.emit("sv://progress-percent", {{"value", std::min<std::uint64_t>(percent, 100)}});
}

std::expected<std::string, utils::Failure> download_email_attachment_bytes(
    handler::AppHandle& app, std::string_view provider, std::string_view account_id,
    std::string_view message_id, std::string_view attachment_id,
    std::optional<std::int64_t> known_size, const microsoft::AttachmentTransfer& transfer) {
  if (provider == "microsoft") {
    // Only this branch passes on the known size; the Gmail call gets its limits from the transfer
    // alone.
    return microsoft::fetch_microsoft_file_attachment_bytes(account_id, message_id, attachment_id,
                                                            known_size, transfer);
  }
  return google::fetch_gmail_attachment_bytes(app, account_id, message_id, attachment_id,
                                              transfer.request_limits(transfer.max_bytes));
}

void process_email_thread_attachments(BuildState& state, const MailThreadAttachments& thread,
                                      std::vector<convert::MailMessage>& messages) {
  const MessageNumbers numbers = message_numbers(messages);
  const std::vector<Candidate> candidates = gather_candidates(thread, messages);
  // Created anew on every call, so limits and duplicates do not carry over from one thread to the
  // next.
  ThreadTally tally;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (kilnar_cancelled().load(std::memory_order_relaxed))
      return;
    AttachmentJob job =
        attachment_job(state, thread, candidates[k].candidate, messages[candidates[k].message]);
    // Sent before the filter, so skipped candidates move the progress on as well.
    pack::emit_email_attachment_progress(*state.app, thread.position, state.total, k,
                                         candidates.size(), job.name, thread.item,
                                         state.progress_base, state.progress_span);
    if (auto row = row_before_download(job, tally)) {
      job.message.attachment_rows.push_back(std::move(*row));
      continue;
    }
    // Counted here, before the outcome is known, so that attachments which keep failing still run
    // into the download limit.
    ++tally.downloads;
    if (take_in_candidate(state, thread, job, numbers, tally) == Step::Stop)
      return;
  }
}

} // namespace vellumark::pack
