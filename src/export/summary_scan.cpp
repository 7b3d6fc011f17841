/*
 * Counts what a project's selection holds for an export and works out the export's freshness
 * alongside. A blocking step reads the project metadata, scans the selection and fills a payload
 * with the counts that need no mail service, the mail threads split by provider, and the first
 * part of the freshness check. The finishing step consumes that payload: it asks for the message
 * count of each thread on the work pool, adds the answers to the totals and completes the
 * freshness result. Both uses of the mail counter share one store of answers, and the command
 * handler returns the outcome as JSON.
 */
#include "export/summary_scan.hpp"

#include "export/gate.hpp"
#include "pack/mail/mail_counts.hpp"
#include "sources/calibre.hpp"
#include "store/metadata.hpp"
#include "store/project_commands.hpp"
#include "utils/log.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace vellumark::export_ {

namespace {

using Count = std::expected<std::uint64_t, std::string>;

// The counter as the scan uses it: a Microsoft conversation counts one page of its listing.
pack::MailThreadMessageCounter paged_counter(const pack::MailThreadMessageCounter& count_messages) {
  // Holds the counter by reference, so the counter must outlive the returned function. Errors and
  // the counts of other providers pass through unchanged.
  return [&count_messages](const sources::MailThreadRow& row) -> Count {
    if (!count_messages)
      return std::unexpected(std::string("no mail service available"));
    auto counted = count_messages(row);
    if (counted && row.provider == convert::MailProvider::Outlook)
      return std::min(*counted, kMicrosoftConversationPageSize);
    return counted;
  };
}

// Each thread asked of the mail services once per scan: the message count and the new mail since
// the export read the same answer. The counts run side by side, so the answers are kept under a
// lock; a count that throws is not kept.
pack::MailThreadMessageCounter counted_once(const pack::MailThreadMessageCounter& count_messages) {
  struct Answers {
    std::mutex mutex;
    std::map<std::string, Count> by_uri;
  };
  // A std::function needs a copyable callable and a mutex cannot be copied; through the shared
  // pointer, all copies of the function also use one store.
  auto answers = std::make_shared<Answers>();
  return [&count_messages, answers](const sources::MailThreadRow& row) -> Count {
    {
      // The lock covers the lookup only. Held during the call to the mail service, it would make
      // the counts run one after another.
      std::lock_guard lock(answers->mutex);
      if (auto it = answers->by_uri.find(row.uri); it != answers->by_uri.end())
        return it->second;
    }
    // Calling an empty std::function would throw; an error value is instead logged by the awaiting
    // side as a skipped thread.
    if (!count_messages)
      return std::unexpected(std::string("no mail service available"));
    Count counted = count_messages(row);
    std::lock_guard lock(answers->mutex);
    // Errors are stored like counts, so a thread that failed with an error value gives the
    // freshness check that same answer without another request.
    answers->by_uri.emplace(row.uri, counted);
    return counted;
  };
}

// Every count of the list is started before the first is awaited.
std::vector<utils::Task<Count>> start_counts(const pack::MailThreadMessageCounter& counter,
                                             const std::vector<sources::MailThreadRow>& rows) {
  std::vector<utils::Task<Count>> futures;
  futures.reserve(rows.size());
  for (const auto& row : rows) {
    // The task refers to the counter and to a row inside the caller's list, so both must stay
    // alive and in place until the task has been awaited.
    auto task = [&counter, &row] { return counter(row); };
    futures.push_back(utils::start_task(task));
  }
  return futures;
}

// Awaits the counts in list order and sums those that arrived.
std::uint64_t await_counts(std::vector<utils::Task<Count>>& futures, std::string_view skipped,
                           std::string_view failed) {
  std::uint64_t total = 0;
  for (auto& future : futures) {
    // Caught inside the loop so that one failing thread costs only its own count: answers of 3, an
    // error and 5 sum to 8 with one warning logged.
    try {
      auto counted = future.get();
      if (counted)
        total += *counted;
      else
        utils::log_warn("summary", fmt::format("{}: {}", skipped, counted.error()));
    } catch (const std::exception& e) {
      utils::log_warn("summary", fmt::format("{}: {}", failed, e.what()));
    }
  }
  return total;
}

} // namespace

nlohmann::ordered_json to_json(const SummaryScanResult& r) {
  nlohmann::ordered_json sample = nlohmann::ordered_json::array();
  for (const auto& info : r.unsupported_sample)
    sample.push_back(to_json(info));
  nlohmann::ordered_json j;
  j["supported_files"] = r.supported_files;
  j["unsupported_files"] = r.unsupported_files;
  j["unsupported_sample"] = std::move(sample);
  j["total_items_to_convert"] = r.total_items_to_convert;
  j["knowledge_count"] = r.knowledge_count;
  j["cloud_file_items"] = r.cloud_file_items;
  j["max_allowed_files"] = r.max_allowed_files;
  j["email_thread_count"] = r.email_thread_count;
  j["email_message_count"] = r.email_message_count;
  j["export_freshness"] = to_json(r.export_freshness);
  return j;
}

SummaryThreadJobs
split_summary_thread_jobs(const std::vector<sources::MailThreadRow>& email_threads) {
  SummaryThreadJobs jobs;
  // Every provider other than Outlook lands in the gmail list.
  for (const auto& row : email_threads)
    (row.provider == convert::MailProvider::Outlook ? jobs.outlook : jobs.gmail).push_back(row);
  return jobs;
}

std::expected<SummaryScanBlockingPayload, std::string>
summary_scan_blocking_step(const std::string& project_id) {
  // The id is checked before it is used to find the metadata, and both failures carry the same
  // prefix.
  if (auto ok = store::check_project_id(project_id); !ok)
    return std::unexpected("Failed to load project metadata: " + ok.error());
  auto project = store::read_project_metadata(project_id);
  if (!project)
    return std::unexpected("Failed to load project metadata: " + project.error());

  const auto scan =
      sources::run_selection_scan(project->selected_paths, sources::project_exclusions(*project),
                                  project->convert_markdown_sources);

  SummaryScanBlockingPayload payload;
  auto& c = payload.counts;
  // A book held only in formats the build does not read is counted as what it is before any
  // build: not convertible.
  auto unreadable_books = sources::calibre_books_without_convertible_format(
      project_id, scan.calibre_uris, project->convert_markdown_sources);
  c.supported_files = scan.local_files.size();
  // Unreadable books move from the knowledge count to the unsupported one. With 2 web pages, 4
  // books of which 1 is unreadable, and no EPUBs, knowledge is 2 + 4 - 1 + 0 = 5 and unsupported
  // grows by 1.
  c.unsupported_files = scan.total_unsupported_count + unreadable_books.size();
  c.unsupported_sample = scan.unsupported_files;
  c.knowledge_count = scan.web_uris.size() + scan.calibre_uris.size() - unreadable_books.size() +
                      scan.epub_uris.size();
  // Must follow the assignment of the scan's own sample above, which would otherwise overwrite
  // these entries.
  std::ranges::move(unreadable_books, std::back_inserter(c.unsupported_sample));
  c.cloud_file_items = scan.cloud_file_uris.size();
  // Uses the supported and knowledge counts, so those must be set first. A thread counts as one
  // item however many messages it has, and cloud files are left out.
  c.total_items_to_convert = c.supported_files + scan.gmail_message_uris.size() +
                             scan.email_threads.size() + c.knowledge_count;
  // A singly selected message counts as a thread of its own and as one message; the messages of
  // whole threads are added in the finishing step.
  c.email_thread_count = scan.email_threads.size() + scan.gmail_message_uris.size();
  c.email_message_count = scan.gmail_message_uris.size();
  payload.threads = split_summary_thread_jobs(scan.email_threads);
  payload.freshness = export_freshness_file_part_and_jobs(*project, scan);
  return payload;
}

SummaryScanResult finish_summary_scan(SummaryScanBlockingPayload payload,
                                      const pack::MailThreadMessageCounter& count_messages) {
  // Declared before the paged counter, which refers to it, and alive until the freshness scan
  // below has used it too.
  const pack::MailThreadMessageCounter once = counted_once(count_messages);
  const auto counter = paged_counter(once);
  // Moves out the counts alone; the threads and the freshness part of the payload are still needed
  // below.
  SummaryScanResult result = std::move(payload.counts);

  auto gmail = start_counts(counter, payload.threads.gmail);
  result.email_message_count +=
      await_counts(gmail, "thread message count skipped", "thread message count task failed");
  // Started only after the whole gmail list has been awaited, so the two lists never run side by
  // side.
  auto outlook = start_counts(counter, payload.threads.outlook);
  result.email_message_count += await_counts(outlook, "Microsoft thread message count skipped",
                                             "Microsoft thread message count task failed");

  result.max_allowed_files = sources::kMaxSelectionItems;
  // New mail is counted the way the baseline counted it, every page of a conversation: a capped
  // count would hide the growth of a conversation of more than one page.
  result.export_freshness = finish_export_freshness_scan(payload.freshness, once);
  return result;
}

std::expected<SummaryScanResult, std::string>
run_summary_scan(const std::string& project_id,
                 const pack::MailThreadMessageCounter& count_messages) {
  std::expected<SummaryScanBlockingPayload, std::string> payload;
  // An exception from the metadata read or the selection scan becomes an error value here, worded
  // apart from the errors the step returns itself.
  try {
    payload = summary_scan_blocking_step(project_id);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Summary scan task failed: {}", e.what()));
  }
  if (!payload)
    return std::unexpected(payload.error());
  return finish_summary_scan(std::move(*payload), count_messages);
}

std::expected<nlohmann::ordered_json, std::string>
vellumark_summary_scan(const handler::ProjectArgs& args, handler::AppHandle& app) {
  const auto& project_id = args.project_id;
  std::fputs("[vellumark][email] summary scan invoked\n", stdout);
  std::fflush(stdout);
  // The counter made here lasts until the call returns, which covers the references to it held
  // while the scan runs.
  auto result = run_summary_scan(project_id, pack::mail_thread_message_counter(app));
  if (!result)
    return std::unexpected(result.error());
  return to_json(*result);
}

} // namespace vellumark::export_
