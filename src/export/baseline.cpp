/*
 * Records what an export contained and later works out how far the project has moved on from it.
 * After an export, the selection walk and fresh message counts become a snapshot, which is
 * serialized to JSON and stored with the project. A later check runs in two steps: the first
 * parses that snapshot, compares local files and lists mail threads as jobs, and the second
 * recounts those threads and adds up the gains. Only the second step calls the message counter, so
 * the file comparison can run without a mail service.
 */
#include "export/baseline.hpp"
#include "utils/json_dump.hpp"

#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>

namespace vellumark::export_ {

namespace fs = std::filesystem;
using utils::json::Json;

namespace {

// An unset counter becomes an ordinary error, so callers treat a lacking mail service like any
// failed count and skip the thread.
std::expected<std::uint64_t, std::string>
count_thread(const pack::MailThreadMessageCounter& counter, const sources::MailThreadRow& row) {
  if (!counter)
    return std::unexpected(std::string("no mail service available"));
  return counter(row);
}

// The folder key as a prefix of the file keys below it: trailing slashes dropped, one added.
std::string folder_prefix(std::string_view folder_key) {
  while (folder_key.ends_with('/'))
    folder_key.remove_suffix(1);
  return std::string(folder_key) + "/";
}

} // namespace

// The member names must stay in step with Decode at the end, which reads them back.
Json to_json(const ExportSnapshotV1& s) {
  Json j;
  j["v"] = s.v;
  j["folder_paths"] = s.folder_paths;
  // The keys come from sorted maps, so each is new: appending spares a search of the members
  // so far for every file.
  Json files = Json::object();
  for (const auto& [k, v] : s.local_files)
    utils::json::append_new_member(files, k, to_json(v));
  j["local_files"] = std::move(files);
  Json threads = Json::object();
  for (const auto& [k, v] : s.email_threads)
    utils::json::append_new_member(threads, k, v);
  j["email_threads"] = std::move(threads);
  return j;
}

// Exceptions from building or dumping the JSON are turned into an error value here.
std::expected<std::string, std::string> serialize_export_snapshot(const ExportSnapshotV1& s) {
  try {
    return utils::json_dump(to_json(s), -1);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<ExportSnapshotV1, std::string> parse_export_snapshot(std::string_view text) {
  return utils::json::decode_text<ExportSnapshotV1>(text);
}

ExportSnapshotV1 collect_export_baseline(const pack::ExportSelectionWalk& walk,
                                         const pack::MailThreadMessageCounter& count_messages) {
  ExportSnapshotV1 snapshot;
  snapshot.folder_paths = walk.local.folder_keys;
  // File states come from the walk and are not read again here, so a file changed after the walk
  // recorded it shows up as modified in the next check.
  snapshot.local_files = walk.local.files;
  for (const auto& row : walk.scan.email_threads) {
    auto counted = count_thread(count_messages, row);
    if (!counted) {
      utils::log_warn(
          "export_baseline",
          fmt::format("skip {} thread {}: {}",
                      row.provider == convert::MailProvider::Outlook ? "Microsoft" : "Google",
                      row.uri, counted.error()));
      // The thread stays out of the snapshot instead of being stored as 0, which would make all
      // its messages look new later. Without an entry it gets no recount job.
      continue;
    }
    snapshot.email_threads[row.uri] = static_cast<std::uint32_t>(*counted);
  }
  return snapshot;
}

std::expected<void, std::string>
persist_export_baseline_after_export_success(const std::string& project_id,
                                             const pack::MailThreadMessageCounter& count_messages,
                                             const pack::ExportSelectionWalk& walk) {
  std::expected<std::string, std::string> text;
  // Guards the collection too, since the counter is called there and may throw.
  try {
    text = serialize_export_snapshot(collect_export_baseline(walk, count_messages));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("export baseline join: ") + e.what());
  }
  if (!text)
    return std::unexpected("export snapshot serialize: " + text.error());
  // Only the baseline's own fields: an edit of the project made while it exported stays.
  const std::string now = utils::now_rfc3339();
  return store::write_export_baseline(project_id, now, *text, now);
}

// A project with no snapshot, an unparsable one or one of another version gives the same result:
// has_baseline false, zero counts and no jobs.
ExportFreshnessFilePart
export_freshness_file_part_and_jobs(const store::ProjectMetadata& project,
                                    const sources::SelectionScanResult& scan) {
  ExportFreshnessFilePart out;
  if (!project.last_export_snapshot_json)
    return out;
  auto baseline = parse_export_snapshot(*project.last_export_snapshot_json);
  if (!baseline || baseline->v != 1)
    return out;
  out.has_baseline = true;

  std::set<std::string> selection_keys;
  for (const auto& item : project.selected_paths)
    selection_keys.insert(pack::selection_key_for_export(item));

  // Keyed by canonical file key, the same form the baseline uses, so two paths with one key count
  // once. Files whose state can't be read are dropped and count as neither modified nor new.
  std::map<std::string, pack::LocalFileStateV1> present;
  for (const auto& file : scan.local_files) {
    if (auto state = pack::stat_local_file_export_state(file))
      present[pack::canonical_file_key_for_export(file)] = *state;
  }
  std::vector<std::string> prefixes;
  for (const auto& folder : baseline->folder_paths)
    prefixes.push_back(folder_prefix(folder));
  // The loop runs over files present now, so a file that was in the baseline and has since gone is
  // not counted.
  for (const auto& [key, state] : present) {
    if (auto known = baseline->local_files.find(key); known != baseline->local_files.end()) {
      if (known->second != state)
        ++out.modified_files;
      continue;
    }
    // An unknown file is new only if it lies below a folder that was exported; a file selected on
    // its own since then is not counted. The break matters for nested folders: with "/p" and
    // "/p/docs", the file "/p/docs/a.txt" adds 1, not 2.
    for (const auto& prefix : prefixes) {
      if (key.starts_with(prefix)) {
        ++out.new_files;
        break;
      }
    }
  }

  // A thread needs a recount only if it was in the baseline, is still selected and appears in the
  // scan. The scan row supplies the account and thread ids, which the snapshot does not hold.
  for (const auto& [uri, count] : baseline->email_threads) {
    if (!selection_keys.contains(uri))
      continue;
    for (const auto& row : scan.email_threads) {
      if (row.uri == uri) {
        out.jobs.push_back({uri, row.account_id, row.thread_id, count, row.provider});
        // The first row with this URI wins, so a thread listed twice is not recounted and added
        // twice.
        break;
      }
    }
  }
  return out;
}

Json to_json(const ExportFreshnessScan& s) {
  Json j;
  j["computed"] = s.computed;
  j["has_baseline"] = s.has_baseline;
  j["modified_files"] = s.modified_files;
  j["new_files"] = s.new_files;
  j["new_emails"] = s.new_emails;
  return j;
}

ExportFreshnessScan
finish_export_freshness_scan(const ExportFreshnessFilePart& part,
                             const pack::MailThreadMessageCounter& count_messages) {
  ExportFreshnessScan scan;
  // Set even when there was no baseline or every recount failed; has_baseline tells the first case
  // apart.
  scan.computed = true;
  scan.has_baseline = part.has_baseline;
  scan.modified_files = part.modified_files;
  scan.new_files = part.new_files;
  std::uint64_t added = 0;
  for (const auto& job : part.jobs) {
    auto now = count_thread(count_messages, {job.uri, job.account_id, job.thread_id, job.provider});
    if (!now) {
      utils::log_warn("summary", "export_freshness email refresh skipped: " + now.error());
      continue;
    }
    // A thread that shrank adds nothing, and the test also keeps the unsigned subtraction from
    // wrapping. Counts going from 5 to 8 and from 4 to 2 give 3 in total.
    if (*now > job.baseline_count)
      added += *now - job.baseline_count;
  }
  // Summed in 64 bits and capped, so a huge total sticks at the 32-bit maximum instead of wrapping
  // to a small number.
  scan.new_emails = static_cast<std::uint32_t>(std::min<std::uint64_t>(added, UINT32_MAX));
  return scan;
}

} // namespace vellumark::export_
namespace vellumark::utils::json {

// Only the version is required; the other members default to empty when absent. Problems met while
// reading surface at finish(), so s must not be returned before that check.
std::expected<export_::ExportSnapshotV1, std::string>
Decode<export_::ExportSnapshotV1>::from(Node n) {
  ObjectReader r(n, expected);
  export_::ExportSnapshotV1 s;
  s.v = r.required<std::uint32_t>("v");
  s.folder_paths = r.or_default<std::vector<std::string>>("folder_paths", {});
  s.local_files = r.or_default<std::map<std::string, pack::LocalFileStateV1>>("local_files", {});
  s.email_threads = r.or_default<std::map<std::string, std::uint32_t>>("email_threads", {});
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return s;
}

} // namespace vellumark::utils::json
