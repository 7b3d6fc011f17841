#pragma once
// The export baseline: after each successful export the project record keeps the selected
// folders, the state of every local file and the message count of every selected mail thread.
// The summary scan compares the project as it stands with it and tells how many files were
// modified or added and how many messages arrived since the last export.

#include "pack/staging/inputs_snapshot.hpp"
#include "sources/scan_local_path.hpp"
#include "store/metadata.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::export_ {

struct ExportSnapshotV1 {
  std::uint32_t v = 1;
  std::vector<std::string> folder_paths;                     // sorted, unique
  std::map<std::string, pack::LocalFileStateV1> local_files; // canonical file key -> state
  std::map<std::string, std::uint32_t> email_threads;        // thread URI -> message count
  bool operator==(const ExportSnapshotV1&) const = default;
};

utils::json::Json to_json(const ExportSnapshotV1& s);
// Compact JSON, keys in record order.
std::expected<std::string, std::string> serialize_export_snapshot(const ExportSnapshotV1& s);
std::expected<ExportSnapshotV1, std::string> parse_export_snapshot(std::string_view text);

// The baseline of the walk an export made of its selection; threads whose count fails are left
// out (with a warning).
ExportSnapshotV1 collect_export_baseline(const pack::ExportSelectionWalk& walk,
                                         const pack::MailThreadMessageCounter& count_messages);

// Reloads the project record (without its per-file maps, which saving it leaves as they are),
// records the baseline of `walk` with its time and saves the record. The counter stands for the
// application's mail services.
std::expected<void, std::string>
persist_export_baseline_after_export_success(const std::string& project_id,
                                             const pack::MailThreadMessageCounter& count_messages,
                                             const pack::ExportSelectionWalk& walk);

struct ExportFreshnessEmailJob {
  std::string uri;
  std::string account_id;
  std::string thread_id;
  std::uint32_t baseline_count = 0;
  convert::MailProvider provider = convert::MailProvider::Gmail;
  bool operator==(const ExportFreshnessEmailJob&) const = default;
};

struct ExportFreshnessFilePart {
  std::uint32_t modified_files = 0;
  std::uint32_t new_files = 0;
  bool has_baseline = false;
  std::vector<ExportFreshnessEmailJob> jobs;
};

// Compares the local files of `scan` (the selection scan of the project's own selection) with
// the project's baseline and lists the mail threads to recount.
ExportFreshnessFilePart
export_freshness_file_part_and_jobs(const store::ProjectMetadata& project,
                                    const sources::SelectionScanResult& scan);

struct ExportFreshnessScan {
  bool computed = false;
  bool has_baseline = false;
  std::uint32_t modified_files = 0;
  std::uint32_t new_files = 0;
  std::uint32_t new_emails = 0;
  bool operator==(const ExportFreshnessScan&) const = default;
};

utils::json::Json to_json(const ExportFreshnessScan& s);

// Recounts the threads of `part`, one after another, and sums what each gained since the export.
// A failed count is a warning and adds nothing.
ExportFreshnessScan
finish_export_freshness_scan(const ExportFreshnessFilePart& part,
                             const pack::MailThreadMessageCounter& count_messages);

} // namespace vellumark::export_
namespace vellumark::utils::json {
template <> struct Decode<export_::ExportSnapshotV1> {
  static constexpr std::string_view expected = "struct ExportSnapshotV1";
  static std::expected<export_::ExportSnapshotV1, std::string> from(Node n);
};
} // namespace vellumark::utils::json
