#include "pack/output/combine.hpp"
#include "pack/stages/local_files.hpp"

#include "pack/mail/mail_labels.hpp"
#include "pack/output/batching.hpp"
#include "pack/output/consent.hpp"
#include "pack/output/documents.hpp"
#include "pack/output/navigation.hpp"
#include "pack/output/navigation_summaries.hpp"
#include "pack/output/output_names.hpp"
#include "pack/output/structure.hpp"
#include "sources/path_privacy.hpp"
#include "store/database.hpp"
#include "utils/email_attachment_uri.hpp"
#include "utils/email_thread_uri.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmailsNote =
    "# Email Conversion\n\nNo email content could be extracted from the selected threads.\n\n"
    "This may be due to:\n- API errors\n- Missing permissions\n- Corrupted email data\n\n"
    "Please check the logs for details.\n";

std::string_view strip_file_scheme(std::string_view item) {
  if (item.starts_with("file://")) {
    item.remove_prefix(7);
  }
  return item;
}

bool is_mail_item(std::string_view item) {
  return item.starts_with("gmail://") || utils::is_email_thread_uri(item) ||
         item.starts_with(utils::kEmailAttachmentPrefix);
}

bool is_knowledge_item(std::string_view item) {
  return item.starts_with("web://") || item.starts_with("calibre://") ||
         item.starts_with("epub://");
}

// A view of `text`.
std::string_view full_strip(std::string_view text, const store::ConsentSettings& consent) {
  return strip_item_document(text, consent, &strip_nav_index_file_structure_block).body;
}

std::string short_strip(std::string_view text) {
  const std::string header_removed = strip_vellumark_markdown_header(text);
  return std::string(strip_nav_index_file_structure_block(header_removed));
}

std::string last_component_or_untitled(std::string_view path) {
  const auto name = utils::file_name_utf8(fs::path(std::string(path)));
  return name && !name->empty() ? *name : "Untitled";
}

std::string without_prefix(std::string label, std::string_view prefix) {
  if (label.starts_with(prefix)) {
    label.erase(0, prefix.size());
  }
  return label;
}

// The navigation source of an item, and whether it is the item's path as shown.
struct NavSource {
  std::string label;
  bool is_path = false;
};

// `shown` is the path as shown, when the caller has it already.
NavSource nav_source_of(std::string_view uri, const std::vector<fs::path>& anchors,
                        const std::string* shown = nullptr) {
  std::string label = combine_infer_source(uri);
  if (label != "Local") {
    return {std::move(label), false};
  }
  return {shown ? *shown
                : sources::export_display_path_for_local_file(strip_file_scheme(uri), anchors),
          true};
}

// Neighbouring items one thread takes at a time.
constexpr std::size_t kItemsPerRun = 8;

// As utils::ordered_map_per_worker on the file work pool, but each worker takes a few
// neighbouring items at a time: neighbours (files of one folder) share the folders their thread
// resolved once, where items dealt out one by one had every thread resolve every folder.
template <class MakeWork, class Consume>
void ordered_map_in_runs(std::size_t count, MakeWork&& make_work, Consume&& consume) {
  using Work = std::invoke_result_t<MakeWork&>;
  using Result = std::invoke_result_t<Work&, std::size_t>;
  const std::size_t runs = (count + kItemsPerRun - 1) / kItemsPerRun;
  utils::ordered_map_per_worker(
      runs, utils::file_work_threads(),
      [&] {
        return [work = make_work(), count](std::size_t r) mutable {
          const std::size_t end = std::min(count, (r + 1) * kItemsPerRun);
          std::vector<Result> results;
          results.reserve(end - r * kItemsPerRun);
          for (std::size_t i = r * kItemsPerRun; i < end; ++i) {
            results.push_back(work(i));
          }
          return results;
        };
      },
      [&](std::size_t r, std::vector<Result> results) {
        for (std::size_t k = 0; k < results.size(); ++k) {
          if (!consume(r * kItemsPerRun + k, std::move(results[k]))) {
            return false;
          }
        }
        return true;
      });
}

// The bytes of the documents read ahead of the combining: a reader waits while they would pass
// the budget, unless its document is among the next few the combining takes, so that the
// combining always finds what it takes next.
class ReadAhead {
public:
  explicit ReadAhead(std::size_t always_ahead) : always_ahead_(always_ahead) {}

  void enter(std::size_t index, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] {
      return stopped_ || held_ + bytes <= kBudget || index < taken_ + always_ahead_;
    });
    held_ += bytes;
  }

  // The combining took its next document, of which `bytes` were held.
  void taken(std::size_t bytes) {
    {
      const std::lock_guard lock(mutex_);
      held_ -= bytes;
      ++taken_;
    }
    freed_.notify_all();
  }

  // Nothing more is taken: no reader waits.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    freed_.notify_all();
  }

private:
  static constexpr std::size_t kBudget = 64 * 1024 * 1024;

  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t always_ahead_;
  std::size_t held_ = 0;
  std::size_t taken_ = 0;
  bool stopped_ = false;
};

double process_random() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The three category bodies and the bookkeeping shared while documents are emitted.
class Combiner {
public:
  // The selection's tree is given to the emitter once it is drawn; the files body goes to
  // `files` as it is made.
  Combiner(CombineInputs& in, BodySpool files)
      : in_(in), emitter_(std::string()), files_(std::move(files)) {}

  std::expected<void, std::string> run() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [item, text] : in_.converted_documents) {
      if (is_mail_item(item)) {
        continue;
      }
      if (is_knowledge_item(item)) {
        result_.knowledge_items.push_back(item);
      } else {
        files.emplace_back(item, std::string());
      }
    }
    // Each file's canonical URI is found once, side by side, for the deduplication and for the
    // set of local files combined.
    std::vector<std::optional<std::string>> uris(files.size());
    ordered_map_in_runs(
        files.size(),
        [&] {
          return [&, scope = std::make_unique<sources::ResolvedPathScope>()](std::size_t i) {
            note_known_canonical(files[i].first);
            return canonical_uri_for_local_pack_dedup(files[i].first);
          };
        },
        [&](std::size_t i, std::optional<std::string> uri) {
          uris[i] = std::move(uri);
          return true;
        });
    for (const std::size_t i : dedupe_local_file_indexes_for_pack(files, uris)) {
      if (uris[i]) {
        combined_local_.insert(std::move(*uris[i]));
      }
      result_.files_items.push_back(std::move(files[i].first));
    }
    if (auto r = emit_threads(); !r)
      return r;
    if (auto r = emit_other_mail(); !r)
      return r;
    // Converted and unchanged files together, in one order: the export reads the categories
    // emails, files, knowledge and expects the identifiers in that order, and a rebuild that
    // reuses a file must give the pack a full build gives.
    if (auto r = emit_files(); !r)
      return r;
    for (const auto& item : result_.knowledge_items) {
      if (auto r = emit_knowledge(item); !r)
        return r;
    }
    return {};
  }

  CombineNavEmitter& emitter() { return emitter_; }
  CombineResult& result() { return result_; }
  BodySpool& files() { return files_; }

private:
  // False when the file identifier was already declared in this build.
  bool claim(const std::string& file_id) { return emitted_.insert(file_id).second; }

  std::string consent_block(std::string_view source_type, std::string_view title,
                            std::string_view uri, const std::optional<std::string>& author,
                            std::string_view role) const {
    if (!in_.consent.include_metadata) {
      return "";
    }
    return build_consent_yaml_block(in_.consent, in_.project_id, source_type, title, uri, author,
                                    role, std::nullopt, &in_.anchors);
  }

  // The block of a local file whose path, as the block shows it, is known already.
  std::string local_file_consent_block(std::string_view title, std::string_view shown_path) const {
    if (!in_.consent.include_metadata) {
      return "";
    }
    return build_consent_yaml_block(in_.consent, in_.project_id, "file", title, shown_path,
                                    std::nullopt, "unknown", std::nullopt, nullptr);
  }

  std::expected<void, std::string> page_accounting(const std::string& item) {
    const auto it = in_.pdf_page_accounting.find(item);
    if (it == in_.pdf_page_accounting.end()) {
      return {};
    }
    const auto& acc = it->second;
    const auto extracted = static_cast<std::uint64_t>(std::count_if(
        acc.pages.begin(), acc.pages.end(), [](const auto& p) { return p.has_text(); }));
    return emitter_.set_page_accounting(acc.total_pages, extracted, acc.extraction_issue());
  }

  std::expected<void, std::string> finish(std::string& body, std::string_view text) {
    const auto escaped = escaped_ctx_declarations(text);
    const std::string_view added = escaped ? std::string_view(*escaped) : text;
    body += added;
    return emitter_.finish_doc(added);
  }

  std::expected<void, std::string> open(std::string& body,
                                        std::expected<std::string, std::string> declaration) {
    if (!declaration) {
      return std::unexpected(declaration.error());
    }
    body += *declaration;
    return {};
  }

  // A scan of the files body can start afresh where a declaration's line begins.
  std::expected<void, std::string> open_file(std::expected<std::string, std::string> declaration) {
    if (!declaration) {
      return std::unexpected(declaration.error());
    }
    if (declaration->starts_with("\n\n")) {
      files_.mark_scan_start(files_.size() + 2);
    }
    files_.append(*declaration);
    return {};
  }

  std::expected<void, std::string> emit_attachment(const std::string& item,
                                                   const std::optional<std::string>& ctx,
                                                   const std::optional<std::string>& parent,
                                                   bool full_chain) {
    const auto text = in_.converted_documents.find(item);
    if (text == in_.converted_documents.end()) {
      return {};
    }
    const std::string file_id = store::compute_file_id(in_.project_id, item);
    if (!claim(file_id)) {
      return {};
    }
    const auto meta = in_.attachment_nav.find(item);
    const bool has_meta = meta != in_.attachment_nav.end();
    const std::string title = has_meta ? meta->second.label : email_attachment_display_label(item);
    const std::string doc_type = has_meta ? meta->second.doc_type : "document";
    const std::string source = email_attachment_source_label(item);
    auto declared = ctx ? emitter_.begin_doc_with_ctx_id(*ctx, file_id, title, doc_type, source)
                        : emitter_.begin_doc(file_id, title, doc_type, source);
    if (auto r = open(result_.emails_body, std::move(declared)); !r)
      return r;
    if (parent) {
      if (auto r = emitter_.set_parent_ctx_id(*parent); !r)
        return r;
    }
    if (has_meta && meta->second.conversion_issue) {
      if (auto r = emitter_.set_conversion_issue(*meta->second.conversion_issue); !r)
        return r;
    }
    if (auto r = page_accounting(item); !r)
      return r;
    if (full_chain) {
      return finish(result_.emails_body, full_strip(text->second, in_.consent));
    }
    return finish(result_.emails_body, short_strip(text->second));
  }

  std::expected<void, std::string> emit_threads() {
    const auto& list = in_.processed_email_threads;
    for (std::size_t i = 0; i < list.size();) {
      const std::string& item = list[i];
      if (!is_email_thread_pack_uri(item)) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < list.size() && list[end].starts_with(utils::kEmailAttachmentPrefix)) {
        ++end;
      }
      const std::vector<std::string> run(list.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                         list.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
      const auto text = in_.converted_documents.find(item);
      if (text == in_.converted_documents.end()) {
        for (const auto& att : run) {
          if (auto r = emit_attachment(att, std::nullopt, std::nullopt, false); !r)
            return r;
        }
        continue;
      }
      const auto ids = emitter_.allocate_ctx_ids(run.size() + 1);
      std::map<std::string, std::string> refs;
      for (std::size_t k = 0; k < run.size(); ++k) {
        refs.emplace(run[k], ids[k + 1]);
      }
      const std::string file_id = store::compute_file_id(in_.project_id, item);
      if (claim(file_id)) {
        const std::string title = email_thread_display_label(item);
        if (auto r = open(
                result_.emails_body,
                emitter_.begin_doc_with_ctx_id(ids[0], file_id, title, combine_infer_doc_type(item),
                                               nav_export_source_label(item, in_.anchors)));
            !r)
          return r;
        result_.emails_body += consent_block("email", title, item, std::nullopt, "unknown");
        const std::string substituted =
            utils::substitute_attachment_ctx_placeholders(text->second, refs);
        if (auto r = finish(result_.emails_body, full_strip(substituted, in_.consent)); !r)
          return r;
      }
      for (std::size_t k = 0; k < run.size(); ++k) {
        if (auto r = emit_attachment(run[k], ids[k + 1], ids[0], true); !r)
          return r;
      }
    }
    return {};
  }

  std::expected<void, std::string> emit_other_mail() {
    const std::set<std::string_view> processed(in_.processed_email_threads.begin(),
                                               in_.processed_email_threads.end());
    for (const auto& [item, text] : in_.converted_documents) {
      if (!is_mail_item(item) || processed.contains(item)) {
        continue;
      }
      const std::string file_id = store::compute_file_id(in_.project_id, item);
      if (!claim(file_id)) {
        continue;
      }
      const bool thread = is_email_thread_pack_uri(item);
      const std::string title =
          thread ? email_thread_display_label(item) : email_attachment_display_label(item);
      if (auto r = open(result_.emails_body,
                        emitter_.begin_doc(file_id, title, combine_infer_doc_type(item),
                                           nav_export_source_label(item, in_.anchors)));
          !r)
        return r;
      if (thread) {
        result_.emails_body += consent_block("email", title, item, std::nullopt, "unknown");
      }
      if (auto r = finish(result_.emails_body, full_strip(text, in_.consent)); !r)
        return r;
    }
    return {};
  }

  // A converted file's part of the files body, prepared away from the bodies: it depends only on
  // the file, its document and the build's inputs, so many are prepared side by side.
  struct PreparedFile {
    std::string file_id;
    std::string label;
    std::string source_label;
    std::string consent;
    // The body is a stretch of the item's document, held by the inputs (`document`) or read
    // into `owned`; or `owned` whole, where a line of it had to be escaped.
    std::string* document = nullptr;
    std::string owned;
    bool escaped = false;
    std::size_t body_at = 0;
    std::size_t body_size = 0;
    // For `label`; a long body's is made from the files body once its own text is released.
    std::optional<std::string> summary;

    std::string_view text() const { return document && !escaped ? *document : owned; }
    std::string_view body() const { return text().substr(body_at, body_size); }

    // `stripped` is a view of the held text.
    void take_body(std::string_view stripped) {
      body_at = stripped.empty() ? 0 : static_cast<std::size_t>(stripped.data() - text().data());
      body_size = stripped.size();
      if (auto with_escapes = escaped_ctx_declarations(stripped)) {
        owned = std::move(*with_escapes);
        escaped = true;
        body_at = 0;
        body_size = owned.size();
      }
    }

    // Nothing reads the document's text again once the body is in the files body.
    void release_text() {
      if (document) {
        release(*document);
      }
      release(owned);
    }
  };

  static void release(std::string& text) { std::string().swap(text); }

  // What an unchanged file's document contributes, read and prepared away from the bodies: it
  // depends only on the file and the build's inputs, so many are prepared side by side.
  struct UnchangedDocument {
    std::optional<std::string> canonical;
    bool present = false;                  // its per-item document exists
    std::optional<std::string> read_error; // it could not be read
    bool deferred = false;                 // to be read where it is combined
    std::size_t held = 0;                  // bytes of it read ahead of the combining
    PreparedFile file;
  };

  // Bodies from this size on have their summaries made as they are combined, one at a time, not
  // beside the other documents prepared: a summary may copy a line of the body, and one long
  // line is the whole body.
  static constexpr std::size_t kSummaryInFilesBodyFrom = 4 * 1024 * 1024;

  static std::optional<std::string> early_summary(const PreparedFile& f,
                                                  std::string_view doc_type) {
    if (f.body_size >= kSummaryInFilesBodyFrom) {
      return std::nullopt;
    }
    return nav_summary_v1(f.body(), doc_type, f.label, f.source_label);
  }

  // Appends the prepared file's block and body to the files body, gives its text back, and
  // returns its summary under `label`.
  std::string append_body(PreparedFile& f, std::string_view label, std::string_view doc_type) {
    files_.append(f.consent);
    files_.append(f.body());
    std::string summary = f.summary && label == f.label
                              ? std::move(*f.summary)
                              : nav_summary_v1(f.body(), doc_type, label, f.source_label);
    f.release_text();
    return summary;
  }

  // The id the build derived for a local file, else derived here.
  std::string file_id_of(const std::string& item) const {
    const auto known = in_.local_file_ids.find(item);
    return known != in_.local_file_ids.end() ? known->second
                                             : store::compute_file_id(in_.project_id, item);
  }

  // A local file whose path checking resolved is not resolved again on this thread.
  void note_known_canonical(const std::string& item) const {
    if (in_.canonical_local_files.contains(item))
      sources::note_canonical_local_path(item);
  }

  // A converted file's document, held by the inputs or read from the individual folder.
  UnchangedDocument prepare_converted(const std::string& item) const {
    UnchangedDocument d;
    d.present = true;
    if (const auto on_disk = in_.documents_in_folder.find(item);
        on_disk != in_.documents_in_folder.end()) {
      auto read = utils::read_file(on_disk->second);
      if (!read) {
        d.read_error = read.error();
        return d;
      }
      d.file.owned = std::move(*read);
    }
    prepare_file(item, d.file);
    return d;
  }

  void prepare_file(const std::string& item, PreparedFile& f) const {
    note_known_canonical(item);
    f.file_id = file_id_of(item);
    f.label = get_display_label_for_any(in_.display_labels, item, in_.anchors);
    auto source = nav_source_of(item, in_.anchors);
    f.source_label = std::move(source.label);
    const bool local = item.starts_with("/") || item.starts_with("file://");
    const std::string title = local ? last_component_or_untitled(strip_file_scheme(item))
                                    : without_prefix(f.label, "Google Drive: ");
    // A local file's block shows its path as its source does.
    if (local && source.is_path) {
      f.consent = local_file_consent_block(title, f.source_label);
    } else {
      const std::string uri = item.starts_with("/") ? "file://" + item : item;
      f.consent = consent_block("file", title, uri, std::nullopt, "unknown");
    }
    if (f.owned.empty()) {
      f.document = &in_.converted_documents.at(item);
    }
    f.take_body(full_strip(f.text(), in_.consent));
    f.summary = early_summary(f, normalize_nav_doc_type(combine_infer_doc_type(item)));
  }

  // Prepares every item side by side, each thread resolving the paths it meets once, and emits
  // the prepared documents in item order.
  template <class Item, class Prepare, class Emit>
  std::expected<void, std::string> prepare_and_emit(const std::vector<Item>& items, Prepare prepare,
                                                    Emit emit) {
    std::expected<void, std::string> outcome;
    ordered_map_in_runs(
        items.size(),
        [&] {
          return [&, scope = std::make_unique<sources::ResolvedPathScope>()](std::size_t i) {
            return prepare(i, items[i]);
          };
        },
        [&](std::size_t i, auto prepared) {
          outcome = emit(items[i], prepared);
          return outcome.has_value();
        });
    return outcome;
  }

  // One entry of the files body: a converted file, or an unchanged one whose earlier document
  // is used again.
  struct FileEntry {
    const std::string* item = nullptr;
    bool unchanged = false;
  };

  // The converted files (deduplicated) and the unchanged ones, by item string in byte order, as
  // a full build would order them all.
  std::vector<FileEntry> file_entries() const {
    std::vector<FileEntry> entries;
    entries.reserve(result_.files_items.size() + in_.reuse_local_files.size());
    for (const auto& item : result_.files_items)
      entries.push_back({&item, false});
    for (const auto& path : in_.reuse_local_files)
      entries.push_back({&path, true});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FileEntry& a, const FileEntry& b) { return *a.item < *b.item; });
    return entries;
  }

  // Documents read from the folder from this size on are read where they are combined, one at
  // a time: read side by side, the documents prepared ahead of the combining would hold many.
  static constexpr std::size_t kReadAsideBelow = 1024 * 1024;

  // The file a document is read from, when the inputs do not hold it.
  std::optional<fs::path> document_file(const FileEntry& e) const {
    if (!e.unchanged) {
      const auto on_disk = in_.documents_in_folder.find(*e.item);
      return on_disk != in_.documents_in_folder.end() ? std::optional(on_disk->second)
                                                      : std::nullopt;
    }
    if (in_.reuse_documents.contains(*e.item)) {
      return std::nullopt;
    }
    return unchanged_document_file(*e.item);
  }

  // The bytes a document's file holds, or 0 when the inputs hold it or it cannot be asked.
  std::size_t document_bytes(const FileEntry& e) const {
    const auto file = document_file(e);
    std::error_code ec;
    const std::uintmax_t size = file ? fs::file_size(*file, ec) : 0;
    return ec ? 0 : static_cast<std::size_t>(size);
  }

  UnchangedDocument prepare_entry(const FileEntry& e) const {
    return e.unchanged ? prepare_unchanged(*e.item) : prepare_converted(*e.item);
  }

  std::expected<void, std::string> emit_files() {
    const std::vector<FileEntry> entries = file_entries();
    ReadAhead read_ahead(std::size_t{utils::file_work_threads()} * kItemsPerRun);
    auto emitted = prepare_and_emit(
        entries,
        [this, &read_ahead](std::size_t i, const FileEntry& e) {
          const std::size_t bytes = document_bytes(e);
          if (bytes >= kReadAsideBelow) {
            UnchangedDocument later;
            later.deferred = true;
            return later;
          }
          read_ahead.enter(i, bytes);
          UnchangedDocument d = prepare_entry(e);
          d.held = bytes;
          return d;
        },
        [this, &read_ahead](const FileEntry& e, UnchangedDocument& d) {
          // Readers waiting for room go on when the combining ends here, by error too.
          struct StopUnlessTaken {
            ReadAhead& read_ahead;
            bool taken = false;
            ~StopUnlessTaken() {
              if (!taken)
                read_ahead.stop();
            }
          } stop{read_ahead};
          if (d.deferred) {
            d = prepare_entry(e);
          }
          auto emitted = e.unchanged ? emit_unchanged(*e.item, d) : append_converted(*e.item, d);
          // The text of a document not combined goes too.
          d.file.release_text();
          if (emitted) {
            read_ahead.taken(d.held);
            stop.taken = true;
          }
          return emitted;
        });
    // The workers read the labels while the documents are emitted: the labels of unchanged
    // documents join them only once every worker is done.
    in_.display_labels.merge(unchanged_labels_);
    return emitted;
  }

  std::expected<void, std::string> append_converted(const std::string& item, UnchangedDocument& d) {
    if (d.read_error) {
      const auto file = in_.documents_in_folder.find(item);
      const std::string shown = utils::debug_quote(
          file != in_.documents_in_folder.end() ? utils::lossy_utf8(file->second.native()) : item);
      utils::log_error("vellumark",
                       fmt::format("Failed to read individual file {}: {}", shown, *d.read_error));
      return std::unexpected("Failed to read individual file: " + *d.read_error);
    }
    return append_file(item, d.file);
  }

  std::expected<void, std::string> append_file(const std::string& item, PreparedFile& f) {
    result_.files_labels.emplace(item, f.label);
    if (!claim(f.file_id)) {
      return {};
    }
    if (auto r = open_file(
            emitter_.begin_doc(f.file_id, f.label, combine_infer_doc_type(item), f.source_label));
        !r)
      return r;
    if (auto r = page_accounting(item); !r)
      return r;
    return emitter_.finish_doc_with_summary(
        append_body(f, f.label, normalize_nav_doc_type(combine_infer_doc_type(item))));
  }

  std::expected<void, std::string> emit_knowledge(const std::string& item) {
    const std::string file_id = store::compute_file_id(in_.project_id, item);
    if (!claim(file_id)) {
      return {};
    }
    const std::string label = get_display_label_for_any(in_.display_labels, item, in_.anchors);
    if (auto r = open(result_.knowledge_body,
                      emitter_.begin_doc(file_id, label, combine_infer_doc_type(item),
                                         nav_export_source_label(item, in_.anchors)));
        !r)
      return r;
    if (item.starts_with("calibre://") || item.starts_with("epub://")) {
      const std::string rest = without_prefix(label, "Book: ");
      constexpr std::string_view kDash = " \xE2\x80\x94 ";
      if (const auto at = rest.find(kDash); at != std::string::npos) {
        result_.knowledge_body += consent_block("book", rest.substr(0, at), item,
                                                rest.substr(at + kDash.size()), "author");
      } else {
        result_.knowledge_body += consent_block("book", rest, item, std::nullopt, "unknown");
      }
    } else {
      result_.knowledge_body += consent_block("web", label, item, std::nullopt, "unknown");
    }
    return finish(result_.knowledge_body,
                  full_strip(in_.converted_documents.at(item), in_.consent));
  }

  fs::path unchanged_document_file(const std::string& path) const {
    const auto named = in_.output_filenames.find(path);
    const std::string slug =
        named != in_.output_filenames.end() ? named->second : legacy_slug_for_file(fs::path(path));
    return in_.individual_folder / (slug + ".md");
  }

  UnchangedDocument prepare_unchanged(const std::string& path) const {
    note_known_canonical(path);
    UnchangedDocument d;
    d.canonical = canonical_uri_for_local_pack_dedup(path);
    const fs::path doc = unchanged_document_file(path);
    auto& f = d.file;
    // Read first; whether a document that cannot be read is there at all is asked only then.
    if (const auto known = in_.reuse_documents.find(path); known != in_.reuse_documents.end()) {
      f.document = &known->second;
    } else if (auto read = utils::read_file(doc); read) {
      f.owned = std::move(*read);
    } else {
      std::error_code ec;
      d.present = fs::exists(doc, ec);
      d.read_error = read.error();
      return d;
    }
    d.present = true;
    f.take_body(full_strip(f.text(), in_.consent));
    // The label is the path as shown, which is also what its block shows and, unless its
    // source is a service, its source.
    f.label = sources::export_display_path_for_local_file(path, in_.anchors);
    auto source = path.starts_with("file://")
                      ? NavSource{nav_export_source_label(path, in_.anchors)}
                      : nav_source_of(path, in_.anchors, &f.label);
    f.source_label = std::move(source.label);
    f.file_id = file_id_of(path);
    f.consent = local_file_consent_block(last_component_or_untitled(path), f.label);
    f.summary = early_summary(f, normalize_nav_doc_type(combine_infer_doc_type(path)));
    return d;
  }

  std::expected<void, std::string> emit_unchanged(const std::string& path, UnchangedDocument& d) {
    if (d.canonical && combined_local_.contains(*d.canonical)) {
      return {};
    }
    if (!d.present) {
      return {};
    }
    if (d.read_error) {
      utils::log_warn("vellumark", fmt::format("Failed to read existing individual file {}: {}",
                                               utils::debug_quote(path), *d.read_error));
      return {};
    }
    auto& f = d.file;
    const auto known = in_.display_labels.find(path);
    const std::string& label = known != in_.display_labels.end()
                                   ? known->second
                                   : unchanged_labels_.try_emplace(path, f.label).first->second;
    if (!claim(f.file_id)) {
      return {};
    }
    if (auto r = open_file(
            emitter_.begin_doc(f.file_id, label, combine_infer_doc_type(path), f.source_label));
        !r)
      return r;
    // A label the build gave the file earlier names it instead of the one prepared.
    if (auto r = emitter_.finish_doc_with_summary(
            append_body(f, label, normalize_nav_doc_type(combine_infer_doc_type(path))));
        !r)
      return r;
    if (d.canonical) {
      combined_local_.insert(std::move(*d.canonical));
    }
    return {};
  }

  CombineInputs& in_;
  CombineNavEmitter emitter_;
  BodySpool files_;
  CombineResult result_;
  std::unordered_set<std::string> emitted_;
  std::unordered_set<std::string> combined_local_;
  std::map<std::string, std::string> unchanged_labels_;
};

struct Category {
  std::string_view name;    // "files"
  std::string_view heading; // "Files"
  std::vector<store::OutputFileInfo>* list;
};

// The pieces of one file as few writes: a write per short piece (a unit of a small document,
// the blank line after it) cost more than copying the short pieces together.
class PieceWrites {
public:
  void add(std::string_view piece) {
    if (piece.size() >= kOwnWriteFrom) {
      close_batch();
      writes_.push_back(piece);
      return;
    }
    if (!open_ || batches_.back().size() + piece.size() > kBatchBytes) {
      close_batch();
      batches_.emplace_back().reserve(kBatchBytes);
      open_ = true;
    }
    batches_.back() += piece;
  }

  // Views of the long pieces added and of batches of the short ones, held by this.
  std::span<const std::string_view> finish() {
    close_batch();
    return writes_;
  }

private:
  static constexpr std::size_t kOwnWriteFrom = 32 * 1024;
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  void close_batch() {
    if (open_) {
      writes_.push_back(batches_.back());
      open_ = false;
    }
  }

  std::deque<std::string> batches_; // a closed batch is not changed again
  std::vector<std::string_view> writes_;
  bool open_ = false; // the last batch still takes pieces
};

PackedBody cut_into_parts(std::string_view body) {
  return pack_context_body_pieces(body, kPackTargetBytes, kPackHardLimitBytes);
}

// The pieces of one part of a body cut in memory: views of the body.
struct PartsInMemory {
  const PackedBody& parts;

  std::size_t count() const { return parts.parts.size(); }
  std::size_t size(std::size_t i) const { return parts.part_size(i); }
  std::expected<void, std::string> add(std::size_t i, PieceWrites& writes, std::string&) const {
    for (const auto piece : parts.parts[i]) {
      writes.add(piece);
    }
    return {};
  }
};

// The same of a spooled body: the part is read from the spool into `scratch`.
struct SpooledParts {
  const SpooledBody& parts;
  const BodySpool& spool;

  std::size_t count() const { return parts.parts.size(); }
  std::size_t size(std::size_t i) const { return parts.part_size(i); }
  std::expected<void, std::string> add(std::size_t i, PieceWrites& writes,
                                       std::string& scratch) const {
    if (auto r = parts.read_part(spool, i, scratch); !r) {
      return r;
    }
    writes.add(scratch);
    return {};
  }
};

// `parts` is the cut of the category's body.
template <class Parts>
std::expected<void, std::string> write_parts(const CombineInputs& in, const Category& cat,
                                             const Parts& parts) {
  const std::size_t n = parts.count();
  const auto name_of = [&](std::size_t i) {
    return n > 1 ? fmt::format("{}_part{}.md", cat.name, i + 1) : fmt::format("{}.md", cat.name);
  };
  const auto part_of = [&](std::size_t i) {
    return n > 1 ? std::optional<CombinedPart>(CombinedPart{i + 1, n}) : std::nullopt;
  };
  struct Written {
    std::size_t characters = 0;
    std::expected<void, std::string> ok;
  };
  // Parts are composed and written side by side; what they report is taken in part order, and
  // the first part that could not be written ends the stage.
  std::expected<void, std::string> outcome;
  utils::ordered_map(
      n, utils::file_work_threads(),
      [&](std::size_t i) {
        // The part is written from the body between its head and tail, not copied into one text.
        const CombinedDocument doc =
            combined_document(in.consent, in.project_id, cat.name, part_of(i));
        PieceWrites writes;
        std::string scratch;
        writes.add(doc.head);
        if (auto r = parts.add(i, writes, scratch); !r) {
          return Written{0, std::unexpected(r.error())};
        }
        writes.add(doc.tail);
        return Written{doc.head.size() + parts.size(i) + doc.tail.size(),
                       utils::write_file(in.combined_folder / name_of(i), writes.finish())};
      },
      [&](std::size_t i, Written written) {
        if (auto& w = written.ok; !w) {
          const fs::path target = in.combined_folder / name_of(i);
          const std::string shown = utils::debug_quote(utils::lossy_utf8(target.native()));
          if (cat.name == "files") {
            utils::log_error("vellumark",
                             fmt::format("Failed to write combined file {}: {}", shown, w.error()));
            outcome = std::unexpected("Failed to write combined file: " + w.error());
          } else if (cat.name == "emails") {
            utils::log_error("vellumark", fmt::format("Failed to write combined emails file {}: {}",
                                                      shown, w.error()));
            outcome = std::unexpected("Failed to write combined emails file: " + w.error());
          } else {
            outcome = std::unexpected("Failed to write combined knowledge file: " + w.error());
          }
          return false;
        }
        store::OutputFileInfo info;
        info.filename = name_of(i);
        info.character_count = written.characters;
        if (n > 1) {
          info.part_number = i + 1;
          info.total_parts = n;
        }
        cat.list->push_back(std::move(info));
        return true;
      });
  return outcome;
}

std::string knowledge_failures_text(const std::map<std::string, std::string>& failures) {
  std::string out;
  for (const auto& [item, message] : failures) {
    out += fmt::format("### {}\n\n{}\n\n", item, message);
  }
  return out;
}

void maybe_send_easter(const CombineInputs& in) {
  const auto draw = in.random ? in.random : std::function<double()>(process_random);
  if (draw() >= 0.05) {
    return;
  }
  static constexpr std::string_view kTexts[] = {"Reticulating splines\xE2\x80\xA6",
                                                "Calibrating flux capacitors\xE2\x80\xA6",
                                                "Aligning quantum matrices\xE2\x80\xA6"};
  const auto pick = std::min<std::size_t>(static_cast<std::size_t>(draw() * 3), 2);
  if (in.app) {
    in.app->emit("sv://progress-easter", {{"message", kTexts[pick]}});
  }
}

} // namespace

std::string nav_export_source_label(std::string_view uri, const std::vector<fs::path>& anchors) {
  return nav_source_of(uri, anchors).label;
}

std::expected<CombineResult, std::string> run_combine_stages(CombineInputs& in) {
  // Every document names its file and the anchors several times over (labels, sources, consent
  // blocks): each path is resolved once for the whole stage.
  const sources::ResolvedPathScope resolved;
  // The selection's tree is drawn from the file system while the documents are combined.
  auto file_tree = utils::start_task([&in] {
    const sources::ResolvedPathScope scope;
    return generate_file_tree(in.selected_paths, in.anchors);
  });
  // The files body is written beside the outputs as it is made, not held.
  auto spool = BodySpool::open(in.combined_folder);
  if (!spool) {
    return std::unexpected("Failed to write combined file: " + spool.error());
  }
  Combiner combiner(in, std::move(*spool));
  if (auto r = combiner.run(); !r) {
    return std::unexpected(r.error());
  }
  CombineResult result = std::move(combiner.result());
  combiner.emitter().set_file_tree_markdown(file_tree.get());

  // The files body is cut into parts, and the navigation made, while the build removes its old
  // documents; nothing is written before that is done.
  auto files_parts = utils::start_task([&combiner] {
    return pack_spooled_body(combiner.files(), kPackTargetBytes, kPackHardLimitBytes);
  });
  auto nav_text = utils::start_task([&combiner]() -> std::expected<std::string, std::string> {
    auto nav = std::move(combiner.emitter()).into_navigation_v1();
    if (!nav) {
      return std::unexpected(nav.error());
    }
    auto text = navigation_file_text(*nav);
    if (!text) {
      return std::unexpected("Failed to serialize context pack navigation: " + text.error());
    }
    return text;
  });
  if (in.before_splitting) {
    if (auto r = in.before_splitting(); !r) {
      return std::unexpected(r.error());
    }
  }
  maybe_send_easter(in);

  const auto nav = nav_text.get();
  if (!nav) {
    return std::unexpected(nav.error());
  }
  if (auto w = utils::write_file(in.combined_folder / std::string(kPackNavigationFileName), *nav);
      !w) {
    return std::unexpected(
        fmt::format("Failed to write {}: {}", kPackNavigationFileName, w.error()));
  }

  const auto files = files_parts.get();
  if (!files) {
    return std::unexpected("Failed to write combined file: " + files.error());
  }
  if (auto r = write_parts(in, {"files", "Files", &result.outputs.files},
                           SpooledParts{*files, combiner.files()});
      !r) {
    return std::unexpected(r.error());
  }
  if (in.email_thread_count > 0) {
    std::string body = result.emails_body;
    if (body.empty()) {
      utils::log_warn(
          "vellumark",
          "No email content was successfully parsed, writing empty emails.md with note");
      body = kEmailsNote;
    }
    const PackedBody parts = cut_into_parts(body);
    if (auto r = write_parts(in, {"emails", "Emails", &result.outputs.email}, PartsInMemory{parts});
        !r) {
      return std::unexpected(r.error());
    }
  }
  if (in.web_page_count + in.calibre_book_count + in.epub_book_count > 0) {
    std::string body = result.knowledge_body;
    if (body.empty()) {
      utils::log_warn(
          "vellumark",
          "No knowledge content was successfully extracted, writing knowledge.md failure report");
      body = "# Knowledge Conversion\n\nNo knowledge content could be extracted from the selected "
             "sources.\n\n";
      if (!in.knowledge_failures.empty()) {
        body += "## Conversion failures\n\n" + knowledge_failures_text(in.knowledge_failures);
      } else {
        body += "This may be due to:\n- paywalls\n- network errors\n- missing permissions\n\n"
                "Please check the logs for details.\n";
      }
    } else if (!in.knowledge_failures.empty()) {
      body +=
          "\n\n---\n\n## Conversion failures\n\n" + knowledge_failures_text(in.knowledge_failures);
    }
    const PackedBody parts = cut_into_parts(body);
    if (auto r = write_parts(in, {"knowledge", "Knowledge", &result.outputs.knowledge},
                             PartsInMemory{parts});
        !r) {
      return std::unexpected(r.error());
    }
  }
  return result;
}

} // namespace vellumark::pack