#pragma once
// The summary scan: how large a build of the project's stored selection would be, and what changed
// since the last export, computed before any build. It converts and writes nothing.

#include "export/baseline.hpp"
#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "sources/scan_local_path.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vellumark::export_ {

// A Microsoft conversation is counted from one page of its message listing.
inline constexpr std::uint64_t kMicrosoftConversationPageSize = 50;

struct SummaryScanResult {
  std::uint64_t supported_files = 0;
  std::uint64_t unsupported_files = 0;
  std::vector<sources::UnsupportedFileInfo> unsupported_sample;
  std::uint64_t total_items_to_convert = 0;
  std::uint64_t knowledge_count = 0;
  std::uint64_t cloud_file_items = 0;
  std::uint64_t max_allowed_files = sources::kMaxSelectionItems;
  std::uint64_t email_thread_count = 0;
  std::uint64_t email_message_count = 0;
  ExportFreshnessScan export_freshness;
  bool operator==(const SummaryScanResult&) const = default;
};
// Keys in record order.
nlohmann::ordered_json to_json(const SummaryScanResult& r);

// The mail threads of a scan to count: Outlook conversations ("email-thread://microsoft/...")
// apart from every other thread, each list in scan order.
struct SummaryThreadJobs {
  std::vector<sources::MailThreadRow> gmail;
  std::vector<sources::MailThreadRow> outlook;
};
SummaryThreadJobs
split_summary_thread_jobs(const std::vector<sources::MailThreadRow>& email_threads);

// What the file-system part hands to the mail counting: every count of the reply but the
// messages of the threads and the new messages since the export.
struct SummaryScanBlockingPayload {
  SummaryScanResult counts; // email_message_count starts at the single Gmail messages
  SummaryThreadJobs threads;
  ExportFreshnessFilePart freshness;
};

// Reads the project record, scans its selection and compares it with the export baseline.
std::expected<SummaryScanBlockingPayload, std::string>
summary_scan_blocking_step(const std::string& project_id);

// Counts the messages of the payload's threads (Gmail first, all at once, then Outlook) and the
// messages added since the export. A count that fails is a warning and adds nothing.
SummaryScanResult finish_summary_scan(SummaryScanBlockingPayload payload,
                                      const pack::MailThreadMessageCounter& count_messages);

// Both steps; `count_messages` stands for the application's mail services.
std::expected<SummaryScanResult, std::string>
run_summary_scan(const std::string& project_id,
                 const pack::MailThreadMessageCounter& count_messages);

// {projectId}: the summary of the project's stored selection.
std::expected<nlohmann::ordered_json, std::string>
vellumark_summary_scan(const handler::ProjectArgs& args, handler::AppHandle& app);

} // namespace vellumark::export_