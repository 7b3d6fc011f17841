#include "pack/output/knowledge_index.hpp"

#include "pack/mail/mail_labels.hpp"
#include "pack/output/consent.hpp"
#include "pack/output/documents.hpp"
#include "sources/path_privacy.hpp"
#include "store/database.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <unordered_map>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKnowledgeIndexFileName = "knowledge-index.md";

// The text of `folder / name` without building a path: the folder's text, a separator unless
// it ends with one, then the name; an absolute name stands alone.
std::string joined(const fs::path& folder, std::string_view name) {
  if (name.starts_with('/')) {
    return std::string(name);
  }
  std::string out = folder.native();
  if (!out.empty() && out.back() != '/') {
    out += '/';
  }
  out += name;
  return out;
}

// Whether the per-item document of an item is on disk, looked up once per item: nothing writes
// or removes one while the index and the manifests are made. Documents directly in the per-item
// folder are found in one listing of it; a name the listing shows as anything but a regular file (a
// link, say) is looked up as `fs::exists` would, and so is every other path.
class DocumentPresence {
public:
  DocumentPresence(const CombineInputs& in, const ManifestInputs& m)
      : in_(in), m_(m), folder_prefix_(joined(in.individual_folder, "")) {}

  // A listed item needs its document on disk.
  bool has_document(const std::string& item) {
    const auto [known, fresh] = known_.try_emplace(item, false);
    if (fresh) {
      known->second = look_up(item);
    }
    return known->second;
  }

  // The document path of an unchanged file, given by its output name.
  std::optional<std::string> reused_document(const std::string& item) const {
    const auto slug = in_.output_filenames.find(item);
    if (slug == in_.output_filenames.end()) {
      return std::nullopt;
    }
    return joined(in_.individual_folder, slug->second + ".md");
  }

private:
  enum class Entry { regular, other };

  bool look_up(const std::string& item) {
    if (const auto st = m_.file_statuses.find(item); st != m_.file_statuses.end()) {
      return on_disk(st->second.output_path);
    }
    const auto slug = in_.output_filenames.find(item);
    if (slug == in_.output_filenames.end()) {
      return false;
    }
    name_.assign(slug->second).append(".md");
    if (!name_.starts_with('/') && name_.find('/') == std::string::npos && listed()) {
      return in_folder(name_);
    }
    return on_disk(joined(in_.individual_folder, name_));
  }

  bool on_disk(const std::string& path) {
    if (!folder_prefix_.empty() && path.size() > folder_prefix_.size() &&
        path.starts_with(folder_prefix_)) {
      const std::string_view name = std::string_view(path).substr(folder_prefix_.size());
      if (name.find('/') == std::string_view::npos && listed()) {
        return in_folder(name);
      }
    }
    return exists(path);
  }

  static bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
  }

  bool in_folder(std::string_view name) {
    const auto entry = entries_.find(name);
    if (entry == entries_.end()) {
      return false;
    }
    return entry->second == Entry::regular || exists(joined(in_.individual_folder, name));
  }

  // Lists the per-item folder once; false when it cannot be read.
  bool listed() {
    if (!listing_) {
      listing_ = false;
      if (DIR* dir = ::opendir(in_.individual_folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
          const std::string_view name(e->d_name);
          entries_.emplace(std::string(name), e->d_type == DT_REG && name != "." && name != ".."
                                                  ? Entry::regular
                                                  : Entry::other);
        }
        ::closedir(dir);
        listing_ = true;
      }
    }
    return *listing_;
  }

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const CombineInputs& in_;
  const ManifestInputs& m_;
  std::unordered_map<std::string_view, bool> known_;
  std::string folder_prefix_;
  std::string name_;
  std::optional<bool> listing_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
};

std::string bold_escaped(std::string_view text) {
  return "- **" + utils::replace_all(text, "\"", "\\\"") + "**\n";
}

struct Book {
  std::string title;
  std::optional<std::string> author;
  std::string item;
};
struct Web {
  std::string title;
  std::string url;
};
struct FileEntry {
  std::string label;
  std::string type;
  std::string path;
};

std::string file_type(std::string_view path) {
  // A local file is typed by its extension, even in a folder named like a drive.
  if (path.starts_with("https://") || (!sources::is_probably_local_filesystem_path(path) &&
                                       path.find("drive") != std::string_view::npos)) {
    return "Drive";
  }
  if (const auto ext = utils::extension_utf8(fs::path(std::string(path))); ext && !ext->empty()) {
    return utils::ascii_upper(*ext);
  }
  return "File";
}

void remove_stale(const fs::path& target) {
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) {
    utils::log_warn("vellumark", fmt::format("Failed to remove stale {}: {}",
                                             utils::debug_quote(utils::lossy_utf8(target.native())),
                                             ec.message()));
  }
}

void write_consent(const CombineInputs& in, const ManifestInputs& m) {
  const fs::path target = m.pack_folder / std::string(kConsentManifestFileName);
  if (!in.consent.include_metadata) {
    // Terms from an earlier build must not outlive the setting that turned them off.
    remove_stale(target);
    return;
  }
  // The local files in one order, converted or not, so that a rebuild lists them as a full
  // build does.
  std::vector<std::string> local_files;
  local_files.reserve(m.local_files_to_convert.size() + in.reuse_local_files.size());
  local_files.insert(local_files.end(), m.local_files_to_convert.begin(),
                     m.local_files_to_convert.end());
  local_files.insert(local_files.end(), in.reuse_local_files.begin(), in.reuse_local_files.end());
  std::sort(local_files.begin(), local_files.end());
  const ConsentManifestKeys items{
      local_files, {}, m.email_threads, m.cloud_items, m.web_pages, m.calibre_books, m.epub_books};
  (void)write_consent_manifest_text(m.pack_folder,
                                    consent_manifest_text(in.consent, in.project_id, items));
}

// The manifest's text, or nothing when there is no author or no file to name (the manifest of
// an earlier build is removed then).
std::optional<std::string> compose_contribution(const CombineInputs& in, const ManifestInputs& m,
                                                DocumentPresence& documents) {
  std::set<std::string> computed_ids;
  if (m.local_file_ids == nullptr) {
    const std::vector<std::string>* lists[] = {&m.local_files_to_convert, &in.reuse_local_files};
    for (const auto* list : lists) {
      for (const auto& p : *list) {
        computed_ids.insert(store::compute_file_id(in.project_id, p));
      }
    }
  }
  const std::set<std::string>& file_ids = m.local_file_ids ? *m.local_file_ids : computed_ids;
  if (m.default_author_id.empty() || file_ids.empty()) {
    return std::nullopt;
  }
  // Unchanged files with their documents join the statuses of the converted ones; the statuses
  // themselves are only read, as the index reads them too.
  std::map<std::string_view, ManifestFileStatus> reused;
  for (const auto& p : in.reuse_local_files) {
    if (m.file_statuses.contains(p) || !documents.has_document(p)) {
      continue;
    }
    if (auto doc = documents.reused_document(p)) {
      reused.emplace(p, ManifestFileStatus{"file://" + p, utils::lossy_utf8(*doc),
                                           convert::ConversionStatus::Success, std::nullopt});
    }
  }
  ContributionManifest manifest;
  manifest.authors.push_back({m.default_author_id, "Unknown", std::nullopt, std::nullopt,
                              std::vector<std::string>(file_ids.begin(), file_ids.end())});
  if (auto sections = store::list_sections_for_project(in.project_id)) {
    manifest.sections.reserve(sections->size());
    for (auto& s : *sections) {
      if (file_ids.contains(s.file_id)) {
        manifest.sections.push_back({std::move(s.section_id), std::move(s.file_id), s.section_index,
                                     s.token_estimate, std::move(s.section_hash),
                                     std::move(s.author_id)});
      }
    }
  } else {
    utils::log_warn(
        "vellumark",
        fmt::format("Could not list sections for contribution manifest: {}", sections.error()));
  }
  // Both in item order, as one map of them would give.
  manifest.files.reserve(m.file_statuses.size() + reused.size());
  auto extra = reused.begin();
  for (const auto& [item, status] : m.file_statuses) {
    for (; extra != reused.end() && extra->first < item; ++extra)
      manifest.files.push_back(std::move(extra->second));
    manifest.files.push_back(status);
  }
  for (; extra != reused.end(); ++extra)
    manifest.files.push_back(std::move(extra->second));
  ManifestAnonymization anon;
  anon.enabled = m.anonymization_enabled;
  if (anon.enabled) {
    const auto rules = store::get_anonymization_rules(in.project_id);
    anon.rule_count = rules ? rules->size() : 0;
  }
  return contribution_manifest_file_text(manifest, anon);
}

void write_contribution(const ManifestInputs& m, const std::optional<std::string>& text) {
  const fs::path target = m.pack_folder / std::string(kContributionManifestFileName);
  if (!text) {
    // Authorship of an earlier build would otherwise be exported with this one.
    remove_stale(target);
    return;
  }
  if (auto w = utils::write_file(target, *text); !w) {
    utils::log_warn("vellumark",
                    fmt::format("Failed to write contribution-manifest.json: {}", w.error()));
  }
}

} // namespace

namespace {

// The names of the combined documents, sorted.
std::vector<std::string> combined_names(const CombineResult& combined) {
  std::vector<std::string> names;
  for (const auto* list :
       {&combined.outputs.files, &combined.outputs.email, &combined.outputs.knowledge}) {
    for (const auto& info : *list) {
      names.push_back(info.filename);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The books and web sources that have a document, each list sorted by title.
struct KnowledgeEntries {
  std::vector<Book> books;
  std::vector<Web> webs;
};

KnowledgeEntries knowledge_entries(const CombineInputs& in, const CombineResult& combined,
                                   const std::map<std::string, std::string>& web_urls,
                                   DocumentPresence& documents) {
  std::vector<Book> books;
  std::vector<Web> webs;
  for (const auto& item : combined.knowledge_items) {
    if (!documents.has_document(item)) {
      continue;
    }
    const std::string label = get_display_label_for_any(in.display_labels, item, in.anchors);
    if (item.starts_with("calibre://") || item.starts_with("epub://")) {
      Book b{label, std::nullopt, item};
      if (label.starts_with("Book: ")) {
        const std::string_view rest = std::string_view(label).substr(6);
        constexpr std::string_view kDash = " \xE2\x80\x94 ";
        if (const auto at = rest.find(kDash); at != std::string_view::npos) {
          b.title = utils::trim(rest.substr(0, at));
          b.author = std::string(utils::trim(rest.substr(at + kDash.size())));
        } else {
          b.title = rest;
        }
      }
      books.push_back(std::move(b));
    } else if (item.starts_with("web://")) {
      const auto url = web_urls.find(item);
      webs.push_back({label.starts_with("Web: ") ? label.substr(5) : label,
                      url != web_urls.end() ? url->second : item});
    }
  }
  std::stable_sort(books.begin(), books.end(),
                   [](const Book& a, const Book& b) { return a.title < b.title; });
  std::stable_sort(webs.begin(), webs.end(),
                   [](const Web& a, const Web& b) { return a.title < b.title; });

  return {std::move(books), std::move(webs)};
}

// The files that have a document, combined or reused, sorted by label.
std::vector<FileEntry> file_entries(const CombineInputs& in, const CombineResult& combined,
                                    DocumentPresence& documents) {
  std::vector<FileEntry> files;
  for (const auto& item : combined.files_items) {
    if (documents.has_document(item)) {
      // The label the file was combined under, found from the same labels.
      const auto label = combined.files_labels.find(item);
      files.push_back({label != combined.files_labels.end()
                           ? label->second
                           : get_display_label_for_any(in.display_labels, item, in.anchors),
                       file_type(item), item});
    }
  }
  for (const auto& path : in.reuse_local_files) {
    if (!documents.has_document(path)) {
      continue;
    }
    const auto label = in.display_labels.find(path);
    files.push_back({label != in.display_labels.end()
                         ? label->second
                         : sources::export_display_path_for_local_file(path, in.anchors),
                     file_type(path), path});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.label < b.label; });

  return files;
}

// The labels of the mail threads and attachments that were converted, sorted.
std::vector<std::string> email_entries(const CombineInputs& in) {
  std::vector<std::string> emails;
  const std::set<std::string_view> processed(in.processed_email_threads.begin(),
                                             in.processed_email_threads.end());
  for (const auto& item : in.processed_email_threads) {
    if (!in.converted_documents.contains(item)) {
      continue;
    }
    if (is_email_thread_pack_uri(item)) {
      emails.push_back(email_thread_display_label(item));
    } else if (const auto meta = in.attachment_nav.find(item); meta != in.attachment_nav.end()) {
      emails.push_back(meta->second.label);
    } else {
      emails.push_back(email_attachment_display_label(item));
    }
  }
  for (const auto& [item, text] : in.converted_documents) {
    if (is_email_pack_uri(item) && !processed.contains(item)) {
      emails.push_back(is_email_thread_pack_uri(item) ? email_thread_display_label(item)
                                                      : email_attachment_display_label(item));
    }
  }
  std::sort(emails.begin(), emails.end());

  return emails;
}

// The index document: front matter, preamble and one section per kind that has entries.
std::string write_index(const std::vector<std::string>& names, const KnowledgeEntries& knowledge,
                        const std::vector<FileEntry>& files,
                        const std::vector<std::string>& emails) {
  const auto& books = knowledge.books;
  const auto& webs = knowledge.webs;
  std::string out = knowledge_index_frontmatter(
      names, KnowledgeIndexCounts{books.size(), webs.size(), files.size(), emails.size()});
  out += "This document is the authoritative index of the project's knowledge.\n"
         "It enumerates the contents of `knowledge.md`, `files.md`, and `emails.md`.\n\n"
         "When asked what is included in this archive, consult this index first.\n"
         "For detailed content, refer to the corresponding catalog.\n\n";
  if (!books.empty()) {
    out += "## Books\n\n";
    for (const auto& b : books) {
      out += bold_escaped(b.title);
      if (b.author) {
        out += "  - Author: " + *b.author + "\n";
      }
      out += "  - Source URI: " + b.item + "\n";
    }
    out += "\n";
  }
  if (!webs.empty()) {
    out += "## Web Sources\n\n";
    for (const auto& w : webs) {
      out += bold_escaped(w.title) + "  - URL: " + w.url + "\n";
    }
    out += "\n";
  }
  if (!files.empty()) {
    out += "## Files\n\n";
    for (const auto& f : files) {
      out += bold_escaped(f.label) + "  - Type: " + f.type + "\n  - Path: " + f.path + "\n";
    }
    out += "\n";
  }
  if (!emails.empty()) {
    out += "## Emails\n\n";
    for (const auto& e : emails) {
      out += bold_escaped(e) + "  - Participants: (see emails.md)\n";
    }
    out += "\n";
  }
  return out;
}

std::optional<std::string> compose_index(const CombineInputs& in, const CombineResult& combined,
                                         const std::map<std::string, std::string>& web_urls,
                                         DocumentPresence& documents) {
  const std::vector<std::string> names = combined_names(combined);
  if (names.empty()) {
    return std::nullopt;
  }
  const KnowledgeEntries knowledge = knowledge_entries(in, combined, web_urls, documents);
  const std::vector<FileEntry> files = file_entries(in, combined, documents);
  const std::vector<std::string> emails = email_entries(in);
  return write_index(names, knowledge, files, emails);
}

} // namespace

std::optional<std::string> compose_knowledge_index(const CombineInputs& in,
                                                   const CombineResult& combined,
                                                   const ManifestInputs& m) {
  DocumentPresence documents(in, m);
  return compose_index(in, combined, m.web_urls, documents);
}

utils::Task<std::optional<std::string>> start_contribution(const CombineInputs& in,
                                                           const ManifestInputs& m) {
  CombineInputs own;
  own.project_id = in.project_id;
  own.individual_folder = in.individual_folder;
  own.reuse_local_files = in.reuse_local_files;
  own.output_filenames = in.output_filenames;
  return utils::start_task([own = std::move(own), &m] {
    DocumentPresence documents(own, m);
    return compose_contribution(own, m, documents);
  });
}

void write_build_manifests(const CombineInputs& in, const CombineResult& combined,
                           ManifestInputs& m,
                           utils::Task<std::optional<std::string>> contribution_text) {
  // The index and the two manifests read the same inputs and write files of their own: they are
  // made side by side, each with its own view of which documents are on disk.
  auto index = utils::start_task([&] {
    DocumentPresence documents(in, m);
    if (const auto text = compose_index(in, combined, m.web_urls, documents)) {
      if (auto w =
              utils::write_file(in.combined_folder / std::string(kKnowledgeIndexFileName), *text);
          !w) {
        utils::log_warn("vellumark",
                        fmt::format("Failed to write knowledge-index.md: {}", w.error()));
      }
    }
  });
  auto consent = utils::start_task([&] { write_consent(in, m); });
  // The file records go to the store while the contribution manifest is made: it reads other
  // tables, and the store lets it read while the records are written. They are kept once the
  // manifest is written, as if written after it, while the index and the consent manifest may
  // still be on their way: a build reads neither back.
  std::optional<store::StagedFileMetadataBatch> own_records;
  store::StagedFileMetadataBatch* records = nullptr;
  if (!m.file_records.empty())
    records = &own_records.emplace(in.project_id, std::move(m.file_records));
  write_contribution(m, contribution_text.get());
  if (records != nullptr) {
    if (auto r = records->commit(); !r) {
      utils::log_warn("vellumark",
                      fmt::format("Failed to batch update file metadata: {}", r.error()));
    }
  }
  index.get();
  consent.get();
}

} // namespace vellumark::pack