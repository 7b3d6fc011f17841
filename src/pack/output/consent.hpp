#pragma once
// The consent and provenance texts of a pack: the consent block that opens every per-item
// document, the policy of a kind of source, the generated-document header and corpus marker of
// combined documents, the knowledge index's front matter and "consent-manifest.json".

#include "store/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

// A double-quoted YAML scalar; tab, line feed, carriage return, '"' and '\' are escaped.
std::string yaml_quote(std::string_view value);

// The override of the kind ("file", "email", "book", "web", compared exactly) as a whole when
// set, else the defaults.
store::ConsentPolicy consent_policy_for_source(const store::ConsentSettings& settings,
                                               std::string_view source_type);

// `anchors` given: a local `uri` is shown privacy-safe. `source_modified` adds the last line of
// the `generated` group.
std::string build_consent_yaml_block(const store::ConsentSettings& settings,
                                     std::string_view project_id, std::string_view source_type,
                                     std::string_view title, std::string_view uri,
                                     const std::optional<std::string>& original_author,
                                     std::string_view original_author_role,
                                     const std::optional<std::string>& source_modified,
                                     const std::vector<std::filesystem::path>* anchors);

// The author of an EPUB file from its converted Markdown: the front matter's "authors:" list,
// else the first "**Author:**" line among the first 40.
std::optional<std::string> extract_epub_author_for_consent(const std::filesystem::path& path,
                                                           std::string_view markdown);

std::string generate_vellumark_header();
std::string corpus_index_yaml_block();

// A per-item document: the consent block when `include_metadata` is on, the body, then the
// notice when `include_notice` is on and the template is not blank.
std::string compose_item_document(const store::ConsentSettings& settings,
                                  std::string_view consent_block, std::string_view body);

struct CombinedPart {
  std::size_t number = 1; // from 1
  std::size_t count = 1;
};

// What a combined document holds before and after its body.
struct CombinedDocument {
  std::string head;
  std::string tail;
};
CombinedDocument combined_document(const store::ConsentSettings& settings,
                                   std::string_view project_id, std::string_view category,
                                   const std::optional<CombinedPart>& part);

// One combined document ("files", "emails" or "knowledge") or one part of a split one.
std::string compose_combined_document(const store::ConsentSettings& settings,
                                      std::string_view project_id, std::string_view category,
                                      const std::optional<CombinedPart>& part,
                                      std::string_view body);

struct KnowledgeIndexCounts {
  std::size_t books = 0;
  std::size_t web_sources = 0;
  std::size_t files = 0;
  std::size_t emails = 0;
};

// The front matter of "knowledge-index.md", one index line per name in the order given.
std::string knowledge_index_frontmatter(const std::vector<std::string>& indexed_names,
                                        const KnowledgeIndexCounts& counts);

struct ConsentManifestDoc {
  std::string uri;
  std::string source_type;
  bool training_allowed = false;
  std::string training_scope;
  bool derivative_use_allowed = false;
  std::string derivative_use_conditions;
  bool attribution_required = false;
  bool commercial_use_allowed = false;
};

// The items of one build, in the order the manifest lists them.
struct ConsentManifestItems {
  std::vector<std::filesystem::path> converted_local_files;
  std::vector<std::filesystem::path> unchanged_local_files;
  std::vector<std::string> email_threads;
  std::vector<std::string> cloud_files;
  std::vector<std::string> web_sources;
  std::vector<std::string> calibre_books;
  std::vector<std::string> epub_books;
};

// One entry per URI, the first kind winning; local files as "file://" + canonical path.
std::vector<ConsentManifestDoc> consent_manifest_documents(const store::ConsentSettings& settings,
                                                           const ConsentManifestItems& items);
// Keys of every object in byte order.
nlohmann::json consent_manifest_json(const store::ConsentSettings& settings,
                                     std::string_view project_id,
                                     const std::vector<ConsentManifestDoc>& documents);

// The items of a build as it holds them: local files by their keys, which are canonical path
// texts already and are listed as they stand.
struct ConsentManifestKeys {
  std::span<const std::string> converted_local_files;
  std::span<const std::string> unchanged_local_files;
  std::span<const std::string> email_threads;
  std::span<const std::string> cloud_files;
  std::span<const std::string> web_sources;
  std::span<const std::string> calibre_books;
  std::span<const std::string> epub_books;
};
// The text consent_manifest_json gives for these items, two-space indented, written directly.
std::string consent_manifest_text(const store::ConsentSettings& settings,
                                  std::string_view project_id, const ConsentManifestKeys& items);

inline constexpr std::string_view kConsentManifestFileName = "consent-manifest.json";

// Writes "consent-manifest.json" into the project's output folder, two-space indented. A failed
// write is logged and returned; the caller carries on.
std::expected<void, std::string> write_consent_manifest(const std::filesystem::path& output_folder,
                                                        const nlohmann::json& manifest);
// The same for a manifest already written as text.
std::expected<void, std::string>
write_consent_manifest_text(const std::filesystem::path& output_folder, std::string_view text);

} // namespace vellumark::pack