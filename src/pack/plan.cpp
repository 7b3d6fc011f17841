// The checking stage of a build: the selection scan, the item limit and, for every local file,
// whether it must be converted again or its per-item document can be reused; and, in the
// combining stage, the removal of per-item documents the build no longer expects.

#include "pack/build_state.hpp"
#include "pack/output/documents.hpp"
#include "pack/stages/local_files.hpp"
#include "store/file_metadata.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) {
  return utils::debug_quote(path.string());
}

enum class Reuse { reuse, convert };

// The front matter of a per-item document is at its start; the rest is read only when the
// start does not hold all of it.
constexpr std::size_t kFrontMatterRead = 64 * 1024;

// An unchanged file keeps its document only when that document is at least as new as the file.
// A document read whole on the way is kept for combining, which would read it again.
Reuse decide_reuse(const fs::path& path, const std::string& modified, const fs::path& document,
                   std::optional<std::string>* whole) {
  std::error_code ec;
  if (!fs::exists(document, ec))
    return Reuse::convert;
  auto text = utils::read_file(document, kFrontMatterRead);
  bool complete = text && text->size() < kFrontMatterRead;
  if (text && !complete && !front_matter_closing(*text)) {
    text = utils::read_file(document);
    complete = text.has_value();
  }
  auto keep = [&] {
    if (whole && complete)
      *whole = std::move(*text);
    return Reuse::reuse;
  };
  if (text) {
    if (auto recorded = parse_source_modified_from_frontmatter(*text);
        recorded && *recorded == modified)
      return keep();
  }
  const auto status = fs::status(document, ec);
  if (ec || !fs::is_regular_file(status)) {
    utils::log_warn("vellumark",
                    fmt::format("Cannot read individual file metadata: {}, will convert: {}",
                                ec ? ec.message() : "not a regular file", quoted(path)));
    return Reuse::convert;
  }
  const auto document_time = fs::last_write_time(document, ec);
  if (ec) {
    utils::log_warn("vellumark",
                    "Cannot get individual file modified time, will convert: " + quoted(path));
    return Reuse::convert;
  }
  const auto source_time = fs::last_write_time(path, ec);
  if (ec) {
    utils::log_warn("vellumark",
                    "Cannot get source file modified time, will convert: " + quoted(path));
    return Reuse::convert;
  }
  return document_time < source_time ? Reuse::convert : keep();
}

// A candidate as the store knows it, looked up before the file work starts.
struct Candidate {
  std::string key;
  bool key_canonical = false;
  std::string file_id;
  std::optional<store::FileMetadata> stored;
  std::optional<std::string> output_name; // the name its document has from earlier builds
};

// What the file work found for one candidate.
struct Checked {
  std::optional<std::string> warning;  // the candidate is left out, with this warning
  bool too_large = false;              // over the size limit
  bool generated = false;              // the program's own Markdown
  std::optional<bool> generated_known; // told by the bytes read for the checksum
  bool unchanged = false;
  std::string modified;
  std::optional<std::string> checksum;
  std::optional<Reuse> reuse;          // decided here when the document's name was known
  std::optional<std::string> document; // read whole while deciding
  std::string base_slug;               // the name to make unique when none is stored
};

// A file whose time is the recorded one may still have changed: a copy that keeps times or a
// restore puts the old time back on new content. Its size then differs from the recorded one, or
// its inode changed (content, time, rename) after its document was written: the status change
// time cannot be set back.
bool changed_behind_its_time(const fs::path& path, std::uint64_t size,
                             const store::FileMetadata& stored, const std::string* output_name,
                             const fs::path& individual_dir) {
  if (!stored.file_size || *stored.file_size < 0 ||
      static_cast<std::uint64_t>(*stored.file_size) != size)
    return true;
  if (output_name == nullptr)
    return false;
  struct stat source {};
  struct stat document {};
  if (::stat(path.c_str(), &source) != 0 ||
      ::stat((individual_dir / (*output_name + ".md")).c_str(), &document) != 0)
    return false;
  const auto& changed = source.st_ctim;
  const auto& written = document.st_mtim;
  return changed.tv_sec > written.tv_sec ||
         (changed.tv_sec == written.tv_sec && changed.tv_nsec > written.tv_nsec);
}

// The checksum of a changed file. A Markdown file is read whole once: the same bytes tell whether
// the program wrote it, as is_vellumark_generated_markdown would find on reading it again.
std::expected<std::string, std::string> changed_file_hash(const fs::path& path,
                                                          std::optional<bool>& generated) {
  if (is_markdown_file_name(path)) {
    // A file that cannot be read is hashed below, which says why in its words.
    if (auto bytes = utils::read_file(path)) {
      generated = utils::is_valid_utf8(*bytes) && is_vellumark_generated_markdown_text(*bytes);
      return utils::sha256_hex(*bytes);
    }
  }
  return utils::compute_file_hash(path);
}

// Size, time, checksum when needed, and whether an unchanged file's document can be reused: the
// part of checking that reads files, run on several threads at once, a run of neighbouring
// candidates at a time.
std::vector<Checked> check_candidates(const BuildState& state, const SelectedRoots& roots,
                                      std::span<const fs::path* const> paths,
                                      std::span<const Candidate> candidates,
                                      const fs::path& individual_dir) {
  std::vector<Checked> checked(paths.size());
  std::vector<bool> settled(paths.size(), false);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const fs::path& path = *paths[k];
    const Candidate& c = candidates[k];
    Checked& out = checked[k];
    settled[k] = true;
    // Size and time come from one status of the file.
    auto stamp = utils::get_file_stamp(path);
    if (!stamp) {
      out.warning = fmt::format("Failed to get file size for {}: {}", quoted(path), stamp.error());
      continue;
    }
    const std::uint64_t size = stamp->size;
    if (size > sources::kMaxSourceFileBytes) {
      out.too_large = true;
      continue;
    }
    auto& modified = stamp->modified;
    if (!modified) {
      out.warning =
          fmt::format("Failed to get modified time for {}: {}", quoted(path), modified.error());
      continue;
    }
    out.modified = std::move(*modified);
    out.unchanged = !state.force_full && c.stored && c.stored->modified_timestamp &&
                    *c.stored->modified_timestamp == out.modified && c.stored->checksum.has_value();
    if (out.unchanged &&
        changed_behind_its_time(path, size, *c.stored, c.output_name ? &*c.output_name : nullptr,
                                individual_dir)) {
      // Its content may have changed with the time put back: only its bytes can tell.
      auto hash = utils::compute_file_hash(path);
      if (!hash) {
        out.warning = fmt::format("Failed to compute hash for {}: {}", quoted(path), hash.error());
        continue;
      }
      out.unchanged = *hash == *c.stored->checksum;
      if (!out.unchanged)
        out.checksum = std::move(*hash);
    }
    if (!out.unchanged) {
      auto hash = changed_file_hash(path, out.generated_known);
      if (!hash) {
        out.warning = fmt::format("Failed to compute hash for {}: {}", quoted(path), hash.error());
        continue;
      }
      out.checksum = std::move(*hash);
    }
    settled[k] = false;
  }
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (settled[k])
      continue;
    const fs::path& path = *paths[k];
    const Candidate& c = candidates[k];
    Checked& out = checked[k];
    if (out.generated_known ? *out.generated_known : is_vellumark_generated_markdown(path)) {
      out.generated = true;
      continue;
    }
    if (out.unchanged && c.output_name)
      out.reuse = decide_reuse(path, out.modified, individual_dir / (*c.output_name + ".md"),
                               &out.document);
    if (!c.output_name)
      out.base_slug = base_slug_for_file(path, roots);
  }
  return checked;
}

// Candidates checked together: enough to make a run worth handing out, few enough that every
// thread gets several runs.
std::size_t check_run_length(std::size_t candidates, unsigned threads) {
  return std::clamp<std::size_t>(candidates / (std::max(threads, 1u) * 4), 16, 64);
}

// The stored records of the project, read over one connection in one read snapshot (it writes
// nothing and blocks no writer). When the read fails, each record is looked up on its own over
// the same connection; when the store cannot be opened, each lookup opens it again. A record
// that cannot be read counts as absent.
struct StoredRecords {
  std::optional<store::Database> store;
  std::optional<store::Transaction> snapshot;
  std::optional<std::unordered_map<std::string, store::FileMetadata>> rows;
};

StoredRecords read_stored_records(const std::string& project_id) {
  StoredRecords r;
  if (!store::database_exists(project_id))
    return r;
  if (auto db = store::open_database(project_id))
    r.store = std::move(*db);
  else
    return r;
  if (auto tx = r.store->transaction(store::TransactionKind::deferred))
    r.snapshot.emplace(std::move(*tx));
  if (auto all = store::read_file_metadata_rows(*r.store, project_id)) {
    r.rows = std::move(*all);
    r.snapshot.reset();
  }
  return r;
}

std::string name_or(const fs::path& path, std::string fallback) {
  return utils::file_name_utf8(path).value_or(std::move(fallback));
}

// Names made during checking, kept apart until the workers, which look up stored names, are done.
using NamedNow = std::unordered_map<std::string, std::string>;

// One checked candidate, taken in candidate order: left out (with its warning or event), or an
// item to convert or to reuse, under its stored name or a new unique one.
void place_candidate(BuildState& state, const fs::path& path, Candidate& known, Checked checked,
                     UsedSlugs& used, NamedNow& named_now) {
  if (checked.warning) {
    utils::log_warn("vellumark", *checked.warning);
    return;
  }
  if (checked.too_large) {
    // Left out, and said so: a selection of one such file would otherwise read as empty.
    utils::log_warn("vellumark",
                    fmt::format("Skipped {}: {}", quoted(path), sources::kFileTooLargeReason));
    emit_unsupported(state, name_or(path, "unknown"),
                     utils::extension_utf8(path).value_or("unknown"), sources::kFileTooLargeReason);
    state.failed_items.push_back(known.key);
    state.failure_reasons[known.key] = std::string(sources::kFileTooLargeReason);
    return;
  }
  if (checked.generated) {
    emit_unsupported(state, name_or(path, "unknown"), utils::extension_utf8(path).value_or("md"),
                     "Skipped: Vellumark export or intermediate markdown");
    return;
  }
  LocalItem item;
  item.path = path;
  item.key = std::move(known.key);
  item.key_canonical = known.key_canonical;
  item.file_id = std::move(known.file_id);
  item.modified = std::move(checked.modified);
  item.stored = std::move(known.stored);
  item.checksum = std::move(checked.checksum);
  if (known.output_name) {
    item.slug = *known.output_name;
  } else if (const auto named = named_now.find(item.key); named != named_now.end()) {
    item.slug = named->second;
  } else {
    item.slug = ensure_unique_slug(checked.base_slug, used);
    named_now.emplace(item.key, item.slug);
  }
  bool convert = !checked.unchanged;
  if (!convert) {
    const Reuse reuse =
        checked.reuse ? *checked.reuse
                      : decide_reuse(path, item.modified,
                                     state.individual_dir / (item.slug + ".md"), &checked.document);
    convert = reuse == Reuse::convert;
  }
  if (convert) {
    state.to_convert.push_back(std::move(item));
  } else {
    item.document = std::move(checked.document);
    state.reuse.push_back(std::move(item));
  }
}

// A legacy record's per-file maps, read beside the scan, become the build's.
std::expected<void, std::string> take_file_maps(BuildState& state) {
  if (!state.file_maps.valid())
    return {};
  auto maps = state.file_maps.get();
  if (!maps) {
    pack::emit_kilnar_error(*state.app, state.project_id, maps.error());
    return std::unexpected(maps.error());
  }
  state.project.checksums = std::move(maps->checksums);
  state.project.file_sizes = std::move(maps->file_sizes);
  state.project.file_modified_timestamps = std::move(maps->file_modified_timestamps);
  state.project.text_extractable = std::move(maps->text_extractable);
  state.project.output_filenames = std::move(maps->output_filenames);
  return {};
}

// Every item of the build: the local files to convert and the items of the other kinds.
std::size_t total_items(const BuildState& state) {
  return state.to_convert.size() + state.scan.email_threads.size() +
         state.scan.cloud_file_uris.size() + state.scan.web_uris.size() +
         state.scan.calibre_uris.size() + state.scan.epub_uris.size();
}

} // namespace

std::expected<void, std::string> plan_build(BuildState& state) {
  // The stored records are read while the selection is scanned.
  auto stored_records =
      utils::start_task([&state] { return read_stored_records(state.project_id); });
  state.scan = sources::run_selection_scan(state.project.selected_paths, state.exclusions,
                                           state.project.convert_markdown_sources);
  if (auto ok = sources::check_selection_item_limit(state.scan); !ok) {
    utils::log_error("vellumark", ok.error());
    return ok;
  }
  const auto& candidates = state.scan.local_files;
  if (candidates.empty()) {
    utils::log_warn("vellumark", "WARNING: No files found from selected paths! This might "
                                 "indicate a path format mismatch.");
  }

  if (auto ok = take_file_maps(state); !ok)
    return ok;
  StoredRecords records = stored_records.get();
  auto& store = records.store;
  auto& snapshot = records.snapshot;
  const auto& rows = records.rows;
  // Keys and records, in candidate order over the one connection where the records are
  // looked up one by one; the file work then runs side by side.
  std::vector<const fs::path*> paths;
  std::vector<Candidate> known(candidates.size());
  paths.reserve(candidates.size());
  for (const fs::path& path : candidates)
    paths.push_back(&path);
  auto know = [&](LocalPathTexts& path_texts, std::size_t i) {
    Candidate& c = known[i];
    c.key = path_texts(*paths[i], &c.key_canonical);
    c.file_id = store::compute_file_id(state.project_id, c.key);
    if (rows) {
      if (auto it = rows->find(c.key); it != rows->end())
        c.stored = it->second;
    } else if (auto stored = store ? store::read_file_metadata_row(*store, state.project_id, c.key)
                                   : store::get_file_metadata(state.project_id, c.key);
               stored) {
      c.stored = std::move(*stored);
    }
    if (auto name = state.output_names().find(c.key); name != state.output_names().end())
      c.output_name = name->second;
  };
  if (!rows) {
    LocalPathTexts path_texts;
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (auto ok = check_cancelled(state); !ok)
        return ok;
      know(path_texts, i);
    }
    snapshot.reset();
  }

  UsedSlugs used = seed_used_slugs(state.output_names());
  // The workers look up stored names while candidates are taken in order: names made here join
  // the output names only once the workers are done.
  NamedNow named_now;
  state.to_convert.reserve(candidates.size());
  state.reuse.reserve(candidates.size());
  const std::size_t n = candidates.size();
  std::expected<void, std::string> outcome;
  const auto take = [&](std::size_t index, Checked checked) {
    if (auto ok = check_cancelled(state); !ok) {
      outcome = ok;
      return false;
    }
    if (index % 100 == 0 || index + 1 == n) {
      const auto percent = 10 + static_cast<std::uint64_t>(10.0 * static_cast<double>(index) /
                                                           static_cast<double>(n));
      emit_percent(state, std::min<std::uint64_t>(percent, 20));
    }
    place_candidate(state, *paths[index], known[index], std::move(checked), used, named_now);
    return true;
  };
  const unsigned threads = utils::file_work_threads();
  const std::size_t run = check_run_length(n, threads);
  const std::size_t runs = (n + run - 1) / run;
  const SelectedRoots roots(state.project.selected_paths);
  utils::ordered_map_per_worker(
      runs, threads,
      [&] {
        // With the records read at once, each thread finds the keys of its candidates.
        return [&, path_texts = std::make_unique<LocalPathTexts>()](std::size_t r) {
          const std::size_t from = r * run;
          const std::size_t count = std::min(run, n - from);
          if (rows) {
            for (std::size_t i = from; i < from + count; ++i)
              know(*path_texts, i);
          }
          return check_candidates(state, roots, std::span(paths).subspan(from, count),
                                  std::span(known).subspan(from, count), state.individual_dir);
        };
      },
      [&](std::size_t r, std::vector<Checked> checked) {
        for (std::size_t k = 0; k < checked.size(); ++k) {
          if (!take(r * run + k, std::move(checked[k])))
            return false;
        }
        return true;
      });
  for (auto& [key, name] : named_now)
    state.output_names().emplace(key, std::move(name));
  if (!outcome)
    return outcome;

  state.total = total_items(state);
  return {};
}

std::expected<void, std::string> remove_old_individual_documents(BuildState& state) {
  std::error_code ec;
  if (!fs::is_directory(state.individual_dir, ec))
    return {};

  std::unordered_set<std::string> expected;
  const auto& names = state.output_names();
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

  // Listed with the system's calls: the listing's entry type tells regular files (a link is
  // followed) without a status call for each of thousands of documents.
  DIR* dir = ::opendir(state.individual_dir.c_str());
  if (!dir)
    return std::unexpected("Failed to read individual directory: " +
                           std::error_code(errno, std::generic_category()).message());
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0)
        return std::unexpected("Failed to read directory entry: " +
                               std::error_code(errno, std::generic_category()).message());
      break;
    }
    const std::string_view name = e->d_name;
    // A pending document is left only by a build that ended without cleaning up.
    const bool pending = name.ends_with(kPendingDocumentSuffix);
    // The name's extension, as a path gives it, is ".md".
    if (!pending && (name.size() <= 3 || !name.ends_with(".md")))
      continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular || !utils::is_valid_utf8(name) ||
        (!pending && expected.contains(std::string(name))))
      continue;
    std::error_code rec;
    if (!fs::remove(state.individual_dir / name, rec) || rec) {
      utils::log_warn("vellumark", fmt::format("Failed to remove old file {}: {}", name,
                                               rec ? rec.message() : "not removed"));
    }
  }
  return {};
}

} // namespace vellumark::pack