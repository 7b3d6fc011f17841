// The checking stage of a build: the selection scan, the item limit and, for every local file,
// whether it must be converted again or its per-item document can be reused; and, in the
// combining stage, the removal of per-item documents the build no longer expects.

#include "commands/vellumark_build_state.hpp"
#include "commands/vellumark_documents.hpp"
#include "commands/vellumark_local.hpp"
#include "utils/file_metadata.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace vellumark::commands {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) {
  return utils::debug_quote(path.string());
}

enum class Reuse { reuse, convert };

// An unchanged file keeps its document only when that document is at least as new as the file.
Reuse decide_reuse(const LocalItem& item, const fs::path& document) {
  // The error-code overloads keep file system failures from throwing; each failure leads to a
  // conversion, which costs time but cannot leave an item without a document.
  std::error_code ec;
  if (!fs::exists(document, ec))
    return Reuse::convert;
  // The source time recorded in the document is tried first. A match settles the matter whatever
  // the document's own file time says, for instance after the folder was copied. An unreadable
  // document, a missing value or a different one falls through to the file times below.
  if (auto text = utils::read_file(document)) {
    if (auto recorded = parse_source_modified_from_frontmatter(*text);
        recorded && *recorded == item.modified)
      return Reuse::reuse;
  }
  const auto status = fs::status(document, ec);
  if (ec || !fs::is_regular_file(status)) {
    utils::log_warn("vellumark",
                    fmt::format("Cannot read individual file metadata: {}, will convert: {}",
                                ec ? ec.message() : "not a regular file", quoted(item.path)));
    return Reuse::convert;
  }
  const auto document_time = fs::last_write_time(document, ec);
  if (ec) {
    utils::log_warn("vellumark",
                    "Cannot get individual file modified time, will convert: " + quoted(item.path));
    return Reuse::convert;
  }
  const auto source_time = fs::last_write_time(item.path, ec);
  if (ec) {
    utils::log_warn("vellumark",
                    "Cannot get source file modified time, will convert: " + quoted(item.path));
    return Reuse::convert;
  }
  // Equal times count as new enough: only a document strictly older than its source is converted
  // again.
  return document_time < source_time ? Reuse::convert : Reuse::reuse;
}

std::string name_or(const fs::path& path, std::string fallback) {
  return utils::file_name_utf8(path).value_or(std::move(fallback));
}

} // namespace

// Fills the scan, the two work lists and the total that later stages read. Trouble with a single
// file is logged and that file is left out; only the item limit or a cancelled build ends the plan
// with an error. After a cancel the lists hold just the files handled so far.
std::expected<void, std::string> plan_build(BuildState& state) {
  state.scan = run_selection_scan(state.project.selected_paths, state.exclusions,
                                  state.project.convert_markdown_sources);
  if (auto ok = check_selection_item_limit(state.scan); !ok) {
    utils::log_error("vellumark", ok.error());
    return ok;
  }
  const auto& candidates = state.scan.local_files;
  // Only a warning, because the scan may still hold mail threads, cloud files or other items that
  // are not local.
  if (candidates.empty()) {
    utils::log_warn("vellumark", "WARNING: No files found from selected paths! This might "
                                 "indicate a path format mismatch.");
  }

  // The stored records of every candidate are read over one connection; when it cannot be
  // opened, each record is looked up on its own. A record that cannot be read counts as absent.
  std::optional<utils::Database> store;
  if (!candidates.empty() && utils::database_exists(state.project_id)) {
    if (auto db = utils::open_database(state.project_id))
      store = std::move(*db);
  }
  // One read snapshot for all lookups instead of one per lookup; it writes nothing and blocks
  // no writer.
  std::optional<utils::Transaction> snapshot;
  // A transaction that cannot be started is simply left out, and the lookups still use the open
  // connection. The snapshot is declared after the store, so it is destroyed first, while its
  // connection still exists.
  if (store) {
    if (auto tx = store->transaction(utils::TransactionKind::deferred))
      snapshot.emplace(std::move(*tx));
  }

  LocalPathTexts path_texts;
  UsedSlugs used = seed_used_slugs(state.output_names());
  const std::size_t n = candidates.size();
  std::size_t i = 0;
  for (const fs::path& path : candidates) {
    const std::size_t index = i++;
    if (auto ok = check_cancelled(state); !ok)
      return ok;
    // Progress goes out for each hundredth file and for the last one, counting skipped files too.
    // With 250 files it is sent at indexes 0, 100, 200 and 249, giving 10, 14, 18 and 19 percent.
    if (index % 100 == 0 || index + 1 == n) {
      const auto percent = 10 + static_cast<std::uint64_t>(10.0 * static_cast<double>(index) /
                                                           static_cast<double>(n));
      emit_percent(state, std::min<std::uint64_t>(percent, 20));
    }

    const auto size = utils::get_file_size(path);
    if (!size) {
      utils::log_warn("vellumark", fmt::format("Failed to get file size for {}: {}", quoted(path),
                                               size.error()));
      continue;
    }
    // A file of exactly the limit still takes part. A larger one is left out without a log line
    // and enters neither list.
    if (*size > kMaxSourceFileBytes)
      continue;

    LocalItem item;
    item.path = path;
    item.key = path_texts(path);
    auto modified = utils::get_file_modified_time(path);
    if (!modified) {
      utils::log_warn("vellumark", fmt::format("Failed to get modified time for {}: {}",
                                               quoted(path), modified.error()));
      continue;
    }
    item.modified = std::move(*modified);
    auto stored = store ? utils::read_file_metadata_row(*store, state.project_id, item.key)
                        : utils::get_file_metadata(state.project_id, item.key);
    if (stored)
      item.stored = std::move(*stored);

    // Decided from the stored record alone, without reading the file's content. All conditions
    // must hold: no forced full build, a stored time equal to the current one, and a stored
    // checksum, since no new hash is computed for an unchanged file.
    const bool unchanged = !state.force_full && item.stored && item.stored->modified_timestamp &&
                           *item.stored->modified_timestamp == item.modified &&
                           item.stored->checksum.has_value();
    // Hashing reads the file, so only new or changed files pay for it. An unchanged file leaves
    // item.checksum unset, even when it is converted after all because its document is missing or
    // old; the earlier checksum is then found in item.stored.
    if (!unchanged) {
      auto hash = utils::compute_file_hash(path);
      if (!hash) {
        utils::log_warn("vellumark", fmt::format("Failed to compute hash for {}: {}", quoted(path),
                                                 hash.error()));
        continue;
      }
      item.checksum = std::move(*hash);
    }

    // Keeps the program's own Markdown from being fed back in as a source. The test comes before
    // the slug step, so no slug is requested for such a file.
    if (is_vellumark_generated_markdown(path)) {
      emit_unsupported(state, name_or(path, "unknown"), utils::extension_utf8(path).value_or("md"),
                       "Skipped: Vellumark export or intermediate markdown");
      continue;
    }

    item.slug =
        normalized_slug_for_file(path, item.key, state.project.selected_paths, used, state.project);
    // This must be the same slug plus ".md" form that the cleanup below builds from the output
    // names; if the two differed, the cleanup would remove documents still in use.
    const fs::path document = state.individual_dir / (item.slug + ".md");
    // The document is examined only for an unchanged file; a changed one is converted whatever its
    // document looks like.
    if (!unchanged || decide_reuse(item, document) == Reuse::convert) {
      state.to_convert.push_back(std::move(item));
    } else {
      state.reuse.push_back(std::move(item));
    }
  }

  // Reused files are not counted, as they need no work. Three files to convert, two mail threads
  // and one web address give 6, however many files are reused.
  state.total = state.to_convert.size() + state.scan.email_threads.size() +
                state.scan.cloud_file_uris.size() + state.scan.web_uris.size() +
                state.scan.calibre_uris.size() + state.scan.epub_uris.size();
  return {};
}

// Relies on the scan and the lists made by plan_build, so it must run after it. What counts as
// expected is the output name of each listed item, not whether its document exists.
std::expected<void, std::string> remove_old_individual_documents(BuildState& state) {
  std::error_code ec;
  if (!fs::is_directory(state.individual_dir, ec))
    return {};

  std::set<std::string> expected;
  const auto& names = state.output_names();
  // Items without an output name add nothing. An empty name must be passed over too: it would put
  // ".md" in the set and so get past the check for an empty set below.
  auto expect = [&](const std::string& key) {
    if (auto it = names.find(key); it != names.end() && !it->second.empty())
      expected.insert(it->second + ".md");
  };
  for (const auto& item : state.to_convert)
    expect(item.key);
  for (const auto& item : state.reuse)
    expect(item.key);
  for (const auto& row : state.scan.email_threads)
    expect(row.uri);
  for (const auto* list : {&state.scan.cloud_file_uris, &state.scan.web_uris,
                           &state.scan.calibre_uris, &state.scan.epub_uris}) {
    for (const auto& uri : *list)
      expect(uri);
  }
  if (expected.empty()) {
    utils::log_warn("vellumark",
                    "No expected files found - skipping cleanup to avoid deleting all files");
    return {};
  }

  fs::directory_iterator it(state.individual_dir, ec);
  if (ec)
    return std::unexpected("Failed to read individual directory: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      return std::unexpected("Failed to read directory entry: " + ec.message());
    const fs::path entry = it->path();
    std::error_code sec;
    // Folders, other file types and names such as "A.MD" are left alone, since the extension is
    // compared exactly.
    if (!it->is_regular_file(sec) || entry.extension() != ".md")
      continue;
    // A name with no UTF-8 form cannot be compared with the expected names, so the file is kept.
    const auto name = utils::file_name_utf8(entry);
    if (!name || expected.contains(*name))
      continue;
    // A separate error code keeps a failed removal from disturbing the directory walk. Such a
    // failure is logged and the cleanup goes on; a file that had already vanished is reported as
    // "not removed".
    std::error_code rec;
    if (!fs::remove(entry, rec) || rec) {
      utils::log_warn("vellumark", fmt::format("Failed to remove old file {}: {}", *name,
                                               rec ? rec.message() : "not removed"));
    }
  }
  return {};
}

} // namespace vellumark::commands
