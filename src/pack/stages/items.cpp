// The local-file stage of a build: every changed local file becomes one per-item document in the
// `individual` folder, with its consent block, sections, redactions and file record; a file that
// cannot be converted gets a placeholder document and is reported, and the build goes on.

#include "convert/web/libxml_init.hpp"
#include "pack/build_state.hpp"
#include "pack/output/consent.hpp"
#include "pack/stages/local_files.hpp"
#include "pack/stages/records.hpp"
#include "sources/path_privacy.hpp"
#include "utils/concurrency.hpp"
#include "utils/failure.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/regular_file.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <unistd.h>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) {
  return utils::debug_quote(path.string());
}

// The reason a failed item is reported with, and the error code of its placeholder.
std::string failure_reason(utils::FailureKind kind) {
  switch (kind) {
  case utils::FailureKind::Unsupported:
    return "Unsupported file type";
  case utils::FailureKind::PermissionDenied:
    return "Permission denied";
  default:
    return "Conversion failed";
  }
}

convert::ConversionErrorCode failure_code(utils::FailureKind kind) {
  return kind == utils::FailureKind::Unsupported ? convert::ConversionErrorCode::UnsupportedFileType
                                                 : convert::ConversionErrorCode::Unknown;
}

// The time a consent block records: the file's modification time, unless it lies before 1970.
std::optional<std::string> source_modified_for_consent(const std::string& modified) {
  auto t = utils::parse_rfc3339_unix(modified);
  if (!t || t->seconds < 0)
    return std::nullopt;
  return modified;
}

struct ItemNames {
  std::string file_name;
  std::string file_type;
};

ItemNames names_of(const fs::path& path) {
  return {utils::file_name_utf8(path).value_or("unknown"),
          utils::extension_utf8(path).value_or("unknown")};
}

// The error as the placeholder shows it: the converters name the file by its full path, and the
// placeholder travels into the combined documents and the export, so the path is shown the way
// every other local path of a pack is.
std::string placeholder_error(const std::string& error, const LocalItem& item,
                              const std::vector<fs::path>& anchors) {
  std::string text = error;
  for (const std::string& path : {item.path.string(), item.key}) {
    if (path.empty())
      continue;
    const std::string shown = sources::export_display_path_for_local_file(path, anchors);
    text = utils::replace_all(text, utils::debug_quote(path), utils::debug_quote(shown));
    text = utils::replace_all(text, path, shown);
  }
  return text;
}

void fail_local_item(BuildState& state, const LocalItem& item, const utils::Failure& failure,
                     std::size_t n) {
  const std::string& error = failure.text;
  const auto names = names_of(item.path);
  utils::log_raw(fmt::format("[ERROR] Failed to convert file {}: {}", quoted(item.path), error));
  const std::string reason = failure_reason(failure.kind);
  emit_unsupported(state, names.file_name, names.file_type,
                   reason + ": " +
                       std::string(utils::truncate_chars(utils::lossy_utf8(error), 100)));

  std::error_code ec;
  if (fs::exists(item.path, ec)) {
    if (auto hash = utils::compute_file_hash(item.path))
      state.project.checksums[item.key] = *hash;
    if (auto modified = utils::get_file_modified_time(item.path))
      state.project.file_modified_timestamps[item.key] = *modified;
    if (auto size = utils::get_file_size(item.path))
      state.project.file_sizes[item.key] = *size;
  }

  const auto code = failure_code(failure.kind);
  const std::string slug = normalized_slug_for_file(
      item.path, item.key, state.project.selected_paths, state.used_slugs, state.project);
  const fs::path document = state.individual_dir / (slug + ".md");
  const std::string placeholder =
      convert::failure_body(item.path, code, placeholder_error(error, item, state.anchor_paths));
  if (auto ok = utils::write_file(document, placeholder); ok) {
    state.converted_documents[item.key] = placeholder;
  } else {
    utils::log_error("vellumark", fmt::format("Failed to write placeholder markdown for {}: {}",
                                              quoted(item.path), ok.error()));
  }
  state.manifest_file_status[item.key] =
      ManifestFileStatus{"file://" + item.key, utils::lossy_utf8(document.string()),
                         convert::ConversionStatus::Failed, code};
  state.failed_items.push_back(item.key);
  state.failure_reasons[item.key] = reason;
  emit_percent(state, processing_percent(state, n + 1));
}

struct FileIdentity {
  std::string checksum;
  std::string modified;
  std::uint64_t size = 0;
};

// The kind of a failure to read the file. The file helpers say why in words only, so the file
// is asked once more whether it may be read.
utils::Failure read_failure(const LocalItem& item, std::string text) {
  const bool denied = ::access(item.path.c_str(), R_OK) != 0 && errno == EACCES;
  return {denied ? utils::FailureKind::PermissionDenied : utils::FailureKind::Other,
          std::move(text)};
}

// Read together, right before conversion, so that the record describes the bytes converted. A
// file that vanished or became unreadable since checking fails as this one item. A file that
// converts from its bytes is read whole here, once: `content` takes the bytes for the converter,
// and its size and time are those of the file read.
std::expected<FileIdentity, utils::Failure> read_identity(const LocalItem& item,
                                                          std::optional<std::string>& content) {
  std::optional<utils::FileStamp> read_stamp;
  if (converts_from_bytes(item.path)) {
    struct stat status {};
    // A file that cannot be read is left to the steps below, which say why in their words.
    if (auto bytes = utils::read_regular_file(item.path, status)) {
      content = std::move(*bytes);
      read_stamp = utils::file_stamp(item.path, status);
    }
  }
  FileIdentity id;
  auto hash = item.checksum ? std::expected<std::string, std::string>(*item.checksum)
              : content     ? std::expected<std::string, std::string>(utils::sha256_hex(*content))
                            : utils::compute_file_hash(item.path);
  if (!hash)
    return std::unexpected(read_failure(item, std::move(hash.error())));
  id.checksum = std::move(*hash);
  auto stamp = read_stamp ? std::expected<utils::FileStamp, std::string>(std::move(*read_stamp))
                          : utils::get_file_stamp(item.path);
  if (!stamp)
    return std::unexpected(read_failure(item, std::move(stamp.error())));
  if (!stamp->modified)
    return std::unexpected(utils::Failure{utils::FailureKind::Other, stamp->modified.error()});
  id.modified = std::move(*stamp->modified);
  id.size = stamp->size;
  return id;
}

// The section writes of converted items wait here and reach the store a batch at a time, each
// batch in one transaction: one commit per batch instead of three per item, and the write lock
// is held only while a batch is written, never across a conversion. A batch is written on the
// file work pool while the items go on, one batch at a time and in order, so the store sees
// the same writes as if they were made here. Whatever is still waiting when the stage ends,
// by cancellation or error too, is written then.
class SectionWrites {
public:
  SectionWrites(store::Database& store, const BuildState& state) : store_(store), state_(state) {}
  SectionWrites(const SectionWrites&) = delete;
  SectionWrites& operator=(const SectionWrites&) = delete;
  ~SectionWrites() {
    flush();
    wait();
  }

  void add(std::string file_id, convert::ConvertFileResult& result, std::int32_t version) {
    if (state_.default_author_id.empty() || result.sections.empty())
      return;
    if (pending_.empty())
      first_at_ = std::chrono::steady_clock::now();
    Pending p{std::move(file_id), {}, version};
    p.records.sections = std::move(result.sections);
    p.records.redactions = std::move(result.redactions);
    pending_.push_back(std::move(p));
    if (pending_.size() >= kMaxItems || std::chrono::steady_clock::now() - first_at_ >= kMaxAge)
      flush();
  }

private:
  static constexpr std::size_t kMaxItems = 500;
  static constexpr auto kMaxAge = std::chrono::milliseconds(250);
  struct Pending {
    std::string file_id;
    convert::ConvertFileResult records; // sections and redactions only
    std::int32_t version = 1;
  };

  void flush() {
    if (pending_.empty())
      return;
    // Each batch waits for the one before it, so they reach the store in order while the
    // items go on converting.
    writing_ = utils::start_task(
        [this, before = std::move(writing_), batch = std::exchange(pending_, {})]() mutable {
          if (before.valid())
            before.get();
          write(batch);
        });
  }

  void wait() {
    if (writing_.valid())
      writing_.get();
  }

  void write(const std::vector<Pending>& batch) {
    // Without the transaction (the store stayed locked) every write commits on its own.
    auto tx = store_.transaction(store::TransactionKind::immediate);
    for (const auto& p : batch) {
      store_item_sections(store_, state_.project_id, state_.default_author_id, p.file_id, p.records,
                          p.version);
    }
    if (!tx) {
      utils::log_warn("vellumark", "Failed to start transaction for sections: " + tx.error());
      return;
    }
    if (auto ok = tx->commit(); !ok)
      utils::log_warn("vellumark", "Failed to commit sections: " + ok.error());
  }

  store::Database& store_;
  const BuildState& state_;
  std::vector<Pending> pending_;
  std::chrono::steady_clock::time_point first_at_;
  utils::Task<void> writing_; // the batch being written, if any
};

// Per-item documents are written to the `individual` folder by a few pool workers at a time.
// Files created in one folder from many threads at once queue for the folder, spinning on it,
// while the conversions that could run wait for a processor.
constexpr unsigned kDocumentWriters = 2;

// Conversions run ahead of the reports. A document is written without a name (or, where the folder
// cannot hold an unnamed file, under a pending name) and takes its own name only once its item
// has been reported, so a cancel, or a process stopped at any point, leaves no document the user
// was never told about and no document half written, and the earlier document of an item not
// reached stays as it was. Naming an unnamed file is one change to the folder where renaming a
// pending one is two.
fs::path pending_document(const fs::path& document) {
  fs::path pending = document;
  pending += kPendingDocumentSuffix;
  return pending;
}

class DocumentWriter {
public:
  struct Job {
    fs::path path;
    std::string text;
    std::string error;    // the document could not be written
    bool skipped = false; // the build was cancelled before it was written
    bool named = false;   // it took its own name (set by the thread that reports the items)
    std::optional<utils::UnnamedFile> unnamed; // the written document, until it is named
    std::atomic<std::uint32_t> done{0};
  };

  explicit DocumentWriter(unsigned writers) : queue_(writers) {}
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;
  // Every document handed over is written before the writer ends.
  ~DocumentWriter() { finish(); }

  // Writes what is still queued, waits for the writers, and drops every document that was not
  // given its name. It runs on the thread that names the documents.
  void finish() {
    queue_.wait_idle();
    std::vector<std::shared_ptr<Job>> written;
    {
      const std::lock_guard lock(written_->mutex);
      written = std::exchange(written_->jobs, {});
    }
    for (const auto& job : written) {
      if (job->named)
        continue;
      if (job->unnamed) {
        job->unnamed.reset();
        continue;
      }
      std::error_code ec;
      fs::remove(pending_document(job->path), ec);
    }
  }

  std::shared_ptr<Job> submit(fs::path path, std::string text) {
    auto job = std::make_shared<Job>();
    job->path = std::move(path);
    job->text = std::move(text);
    queue_.submit([job, written = written_] { write(*written, job); });
    return job;
  }

  // Returns once the job's document is written, or known not to be. Documents still queued are
  // written here meanwhile.
  void wait(const Job& job) {
    queue_.help_until([&job] { return job.done.load(std::memory_order_acquire) != 0; });
    while (job.done.load(std::memory_order_acquire) == 0)
      job.done.wait(0, std::memory_order_acquire);
  }

private:
  // The documents written without their own name, shared with the writing jobs.
  struct Written {
    std::mutex mutex;
    std::vector<std::shared_ptr<Job>> jobs;
  };

  static void write(Written& written, const std::shared_ptr<Job>& shared) {
    Job& job = *shared;
    // A build cancelled meanwhile writes no more documents.
    if (kilnar_cancelled().load(std::memory_order_relaxed)) {
      job.skipped = true;
    } else {
      {
        const std::lock_guard lock(written.mutex);
        written.jobs.push_back(shared);
      }
      auto unnamed = utils::UnnamedFile::write(job.path.parent_path(), job.text);
      if (!unnamed)
        job.error = unnamed.error();
      else if (*unnamed)
        job.unnamed = std::move(*unnamed);
      else if (auto ok = utils::write_file(pending_document(job.path), job.text); !ok)
        job.error = ok.error();
    }
    job.done.store(1, std::memory_order_release);
    job.done.notify_all();
  }

  std::shared_ptr<Written> written_ = std::make_shared<Written>();
  utils::HelpedQueue queue_; // last: it ends, with every write, before what the writes use
};

// What converting one item gave: its document, handed to the writer, or why it failed.
// The stored record is of this very content: a new version needs a change of the file's bytes,
// not only another conversion of them.
bool unchanged_content(const std::optional<store::FileMetadata>& stored,
                       const std::string& checksum) {
  return stored && stored->version_number && stored->checksum == checksum;
}

std::int32_t next_file_version(const std::optional<store::FileMetadata>& stored,
                               const std::string& checksum) {
  if (unchanged_content(stored, checksum))
    return *stored->version_number;
  return stored && stored->version_number ? *stored->version_number + 1 : 1;
}

struct ConvertedItem {
  std::optional<FileIdentity> identity;
  std::string file_id;
  std::int32_t version = 1; // the stored record's version and one
  std::expected<convert::ConvertFileResult, utils::Failure> result{std::unexpect};
  std::string document_text;
  fs::path document;
  std::shared_ptr<DocumentWriter::Job> write; // the document on its way to the folder
  std::string write_error;                    // the document could not be written: the build fails
  bool skipped = false;                       // cancelled before the work began
};

// Waits for the item's document to be written and takes its text back.
void finish_write(ConvertedItem& converted, DocumentWriter& writer) {
  if (!converted.write)
    return;
  const auto& job = *converted.write;
  writer.wait(job);
  if (job.skipped) {
    converted.skipped = true;
    return;
  }
  converted.write_error = job.error;
  converted.document_text = std::move(converted.write->text);
}

std::function<void(const fs::path&)>& document_placed_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// The reported item's document takes its name.
void name_document(ConvertedItem& converted) {
  const auto write = std::exchange(converted.write, {});
  if (!converted.write_error.empty())
    return;
  if (write && write->unnamed) {
    auto named = write->unnamed->name(converted.document, pending_document(converted.document));
    write->unnamed.reset();
    if (!named) {
      converted.write_error = named.error();
      return;
    }
  } else if (std::rename(pending_document(converted.document).c_str(),
                         converted.document.c_str()) != 0) {
    converted.write_error = std::strerror(errno);
    return;
  }
  if (write)
    write->named = true;
  if (const auto& hook = document_placed_hook())
    hook(converted.document);
}

// The records of a converted item: its state entries, sections and file record.
// `in_folder`: its document is a file in the folder, read from there when the pack is combined.
void record_converted_item(BuildState& state, const LocalItem& item, ConvertedItem& converted,
                           std::optional<SectionWrites>& section_writes, bool in_folder) {
  const FileIdentity& identity = *converted.identity;
  convert::ConvertFileResult& result = *converted.result;
  const fs::path& document = converted.document;
  const std::string& file_id = converted.file_id;
  const std::int32_t version = converted.version;
  const auto& outcome = result.outcome;
  if (const auto* s = std::get_if<convert::OutcomeSuccess>(&outcome); s && s->page_accounting)
    state.pdf_page_accounting[item.key] = *s->page_accounting;
  if (const auto* p = std::get_if<convert::OutcomePartial>(&outcome); p && p->page_accounting)
    state.pdf_page_accounting[item.key] = *p->page_accounting;
  if (result.conversion_issue)
    state.conversion_issues[item.key] = *result.conversion_issue;
  if (const auto* f = std::get_if<convert::OutcomeFailed>(&outcome))
    state.failed_outcomes.emplace_back(
        item.key, fmt::format("{}: {}", convert::to_string(f->code), f->reason));
  if (in_folder) {
    state.documents_in_folder.insert_or_assign(item.key, document);
    state.converted_documents[item.key].clear();
  } else {
    state.converted_documents[item.key] = std::move(converted.document_text);
  }
  state.manifest_file_status[item.key] =
      ManifestFileStatus{"file://" + item.key, utils::lossy_utf8(document.string()),
                         convert::status_of(outcome), convert::error_code_of(outcome)};

  if (section_writes) {
    section_writes->add(file_id, result, version);
  } else {
    store_item_sections(state.project_id, state.default_author_id, file_id, result, version);
  }

  store::FileMetadata record;
  record.checksum = identity.checksum;
  record.file_size = static_cast<std::int64_t>(identity.size);
  record.modified_timestamp = identity.modified;
  if (auto it = state.output_names().find(item.key); it != state.output_names().end())
    record.output_filename = it->second;
  record.file_id = file_id;
  if (!state.default_author_id.empty())
    record.author_id = state.default_author_id;
  record.version_number = version;
  if (unchanged_content(item.stored, identity.checksum)) {
    // Converted again without a change (a forced rebuild): still the same version.
    record.previous_checksum = item.stored->previous_checksum;
    record.version_timestamp = item.stored->version_timestamp;
  } else if (item.stored) {
    record.previous_checksum = item.stored->checksum;
  }
  if (!record.version_timestamp)
    record.version_timestamp = utils::now_rfc3339();
  record.source_uri = "file://" + item.key;
  state.file_metadata_records.emplace_back(item.key, std::move(record));

  state.project.checksums[item.key] = identity.checksum;
  state.project.file_modified_timestamps[item.key] = identity.modified;
  state.project.file_sizes[item.key] = identity.size;
}

// The outcome's copy of the converted text, for callers that read the outcome alone.
void drop_outcome_text(convert::ConvertFileResult& result) {
  std::visit(
      [](auto& outcome) {
        if constexpr (requires { outcome.markdown; })
          std::string().swap(outcome.markdown);
      },
      result.outcome);
}

// The part of an item's work that touches only the item: reading its identity, converting,
// composing and writing its document. It runs on several threads at once.
ConvertedItem convert_item(const BuildState& state, const LocalItem& item,
                           std::span<const store::AnonymizationRule> rules,
                           std::string_view profile, DocumentWriter& writer) {
  ConvertedItem out;
  if (kilnar_cancelled().load(std::memory_order_relaxed)) {
    out.skipped = true;
    return out;
  }
  std::optional<std::string> content;
  auto identity = read_identity(item, content);
  if (!identity) {
    out.result = std::unexpected(identity.error());
    return out;
  }
  out.identity = std::move(*identity);
  out.version = next_file_version(item.stored, out.identity->checksum);
  // Checking derived it; an item made elsewhere may come without it.
  out.file_id =
      item.file_id.empty() ? store::compute_file_id(state.project_id, item.key) : item.file_id;

  LocalConversionRequest request;
  request.path = item.path;
  request.profile = std::string(profile);
  request.file_id = out.file_id;
  if (!state.default_author_id.empty())
    request.author_id = state.default_author_id;
  request.anonymize = state.project.anonymization_enabled;
  request.rules = rules;
  request.file_version = static_cast<std::uint32_t>(out.version);
  request.content_hash = out.identity->checksum;
  request.enable_summaries = state.enable_summaries;
  request.use_local_ai = state.settings.use_local_ai_automatically;
  out.result = convert_local_file_inhouse_primary(request, std::move(content));
  if (!out.result)
    return out;

  // The build holds one text of the document at a time: the outcome's copy is never read here,
  // and the converter's text goes as soon as the body is made from it.
  drop_outcome_text(*out.result);
  std::string body = strip_generated_header_rule(
      apply_text_postprocessing(item.path, std::exchange(out.result->markdown, {})));
  std::string consent_block;
  if (state.consent.include_metadata) {
    // The block shows the path checking resolved.
    if (item.key_canonical)
      sources::note_canonical_local_path(item.key);
    const auto author = extract_epub_author_for_consent(item.path, body);
    consent_block = build_consent_yaml_block(
        state.consent, state.project_id, "file",
        utils::file_name_utf8(item.path).value_or("Untitled"), "file://" + item.key, author,
        author ? "author" : "unknown", source_modified_for_consent(out.identity->modified),
        &state.anchor_paths);
  }
  out.document_text = compose_item_document(state.consent, consent_block, body);
  std::string().swap(body);
  // The plan gave every item its output name, in candidate order.
  out.document = state.individual_dir / (item.slug + ".md");
  // A build cancelled meanwhile writes no more documents.
  if (kilnar_cancelled().load(std::memory_order_relaxed)) {
    out.skipped = true;
    return out;
  }
  out.write = writer.submit(out.document, std::move(out.document_text));
  return out;
}

} // namespace

void set_document_placed_hook_for_tests(std::function<void(const fs::path&)> hook) {
  document_placed_hook() = std::move(hook);
}

std::expected<void, std::string> process_local_files(BuildState& state) {
  const bool with_metadata = state.consent.include_metadata;
  const std::string profile = with_metadata ? "llm_body" : "llm_full";
  // One connection serves every item; when the store cannot be opened here, each item tries
  // again on its own, as a single store call would.
  auto store = state.to_convert.empty() ? std::expected<store::Database, std::string>(std::unexpect)
                                        : store::open_database(state.project_id);
  std::vector<store::AnonymizationRule> rules;
  if (state.project.anonymization_enabled && !state.to_convert.empty()) {
    auto r = store ? store::get_anonymization_rules(*store, state.project_id)
                   : store::get_anonymization_rules(state.project_id);
    if (r)
      rules = std::move(*r);
  }

  std::optional<SectionWrites> section_writes;
  if (store)
    section_writes.emplace(*store, state);

  // Items convert side by side; everything else (events, logs, records, the store) happens here,
  // item by item in plan order. Summaries ask the local model one file at a time.
  const unsigned threads = state.enable_summaries ? 1u : utils::file_work_threads();
  // The XML library is made ready once, here, before several conversions may use it at once.
  convert::ensure_libxml_initialised();
  std::expected<void, std::string> outcome;
  const auto& items = state.to_convert;
  DocumentWriter writer(kDocumentWriters);
  utils::ordered_map_per_worker(
      items.size(), threads,
      [&] {
        // Each thread resolves the anchors and folders its consent blocks name once.
        return [&, scope = std::make_unique<sources::ResolvedPathScope>()](std::size_t i) {
          return convert_item(state, items[i], rules, profile, writer);
        };
      },
      [&](std::size_t i, ConvertedItem converted) {
        const LocalItem& item = items[i];
        // The writer looks at the cancel flag too: its answer comes before the check.
        finish_write(converted, writer);
        if (auto ok = check_cancelled(state); !ok) {
          outcome = ok;
          return false;
        }
        // Work is skipped only once the build is cancelled, which the check above reports.
        if (converted.skipped) {
          outcome = std::unexpected(std::string(kCancelledText));
          return false;
        }
        const std::size_t n = state.position++;
        const auto names = names_of(item.path);
        emit_progress_file(state, names.file_name, item.key, names.file_type);
        emit_percent(state, processing_percent(state, n));
        if (converted.result)
          name_document(converted);
        if (!converted.result) {
          fail_local_item(state, item, converted.result.error(), n);
          return true;
        }
        if (!converted.write_error.empty()) {
          utils::log_error("vellumark",
                           fmt::format("Failed to write individual file {}: {}",
                                       quoted(converted.document), converted.write_error));
          outcome = std::unexpected("Failed to write individual file: " + converted.write_error);
          return false;
        }
        // A document that is gone right after a write that succeeded is reported; the stage goes
        // on. One look at the document serves both questions.
        std::error_code ec;
        const fs::file_status placed = fs::status(converted.document, ec);
        if (!fs::exists(placed))
          utils::log_error("vellumark",
                           fmt::format("Individual file was not created: {}",
                                       utils::lossy_utf8(converted.document.native())));
        record_converted_item(state, item, converted, section_writes, fs::is_regular_file(placed));
        emit_percent(state, processing_percent(state, n + 1));
        return true;
      });
  writer.finish();
  return outcome;
}

} // namespace vellumark::pack