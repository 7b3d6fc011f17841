#pragma once
// What the pack build writes after the combined documents: "knowledge-index.md" in `combined`,
// "consent-manifest.json" and "contribution-manifest.json" in the pack folder, and the batch
// update of the file records collected during the build. No step stops the build: failures are
// logged as warnings.

#include "pack/output/combine.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "store/file_metadata.hpp"
#include "utils/work_pool.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumark::pack {

struct ManifestInputs {
  // The project's output folder (holds `individual` and `combined`).
  std::filesystem::path pack_folder;
  // Local path texts of the plan: to convert, and unchanged from earlier builds.
  std::vector<std::string> local_files_to_convert;
  // Plan lists of the remote items.
  std::vector<std::string> email_threads;
  std::vector<std::string> cloud_items;
  std::vector<std::string> web_pages;
  std::vector<std::string> calibre_books;
  std::vector<std::string> epub_books;
  // Web item -> URL of its online source.
  std::map<std::string, std::string> web_urls;
  // Local item -> status of its conversion; unchanged files get theirs in the contribution
  // manifest.
  std::map<std::string, ManifestFileStatus> file_statuses;
  std::vector<store::FileMetadataEntry> file_records;
  // The file ids of the local files of both lists when the build has them (computed otherwise).
  const std::set<std::string>* local_file_ids = nullptr;
  // Empty when the default author could not be obtained.
  std::string default_author_id;
  bool anonymization_enabled = false;
};

// Composes the contribution manifest on the file work pool while the documents are combined. It
// copies what it needs of `in`, which the combining changes meanwhile, and reads `m`, which must
// hold the result. Combining removes no document of this build's own items, so the documents it
// finds are the ones the manifests' step would find.
utils::Task<std::optional<std::string>> start_contribution(const CombineInputs& in,
                                                           const ManifestInputs& m);

// The text of "knowledge-index.md", or nothing when no combined file was written.
std::optional<std::string> compose_knowledge_index(const CombineInputs& in,
                                                   const CombineResult& combined,
                                                   const ManifestInputs& m);

// The four steps in order; `contribution` is the manifest's text start_contribution composed (none:
// no manifest).
void write_build_manifests(const CombineInputs& in, const CombineResult& combined,
                           ManifestInputs& m, utils::Task<std::optional<std::string>> contribution);

} // namespace vellumark::pack