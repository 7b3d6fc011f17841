#pragma once
// What an export reads of a built pack (its combined body, cut into parts, its navigation, its
// consent and contribution manifests, the inputs snapshot of its build), read on the file work
// pool from the moment it is started: an export starts it while its gate compares the pack with the
// project, and drops it when the gate had to rebuild the pack. Nothing here has an effect that can
// be seen; the results are taken, errors included, where the export would have read them itself.

#include "build/batching.hpp"
#include "build/contribution_manifest.hpp"
#include "build/inputs_snapshot.hpp"
#include "build/navigation.hpp"
#include "export/front_matter.hpp"
#include "utils/work_pool.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::commands {

// The front matter's index of a ctx-indexed body with a navigation, and its YAML block.
struct IndexAhead {
  bool include_summaries = false; // with the local summaries, as the settings said when it began
  std::expected<std::vector<VellumarkIndexEntryV3>, std::string> entries;
  std::expected<std::string, std::string> yaml; // only when `entries` were built
};

struct ConsentRead {
  bool present = false; // the manifest is there and is JSON
  bool training_allowed = false;
};

class PackReadAhead {
public:
  explicit PackReadAhead(std::filesystem::path combined_folder);
  PackReadAhead(const PackReadAhead&) = delete;
  PackReadAhead& operator=(const PackReadAhead&) = delete;

  const std::filesystem::path& combined_folder() const { return folder_; }
  // As collect_combined_export_md_paths lists them.
  const std::expected<std::vector<std::filesystem::path>, std::string>& documents();
  // Their joined body without the corpus markers, or the error of reading them; only after
  // `documents` listed some.
  const std::expected<std::string, std::string>& body();
  // The body cut into parts, as views of the body where they can be; only after `body` was
  // read. Taken once.
  PackedBody take_parts();
  // Lets the body go; only once nothing reads the parts taken any more.
  void release_body();

  // The pack's records; the manifests are taken once.
  ConsentRead take_consent() { return consent_.get(); }
  std::optional<ContributionManifest> take_contribution() { return contribution_.get(); }
  const std::optional<ContextPackNavigationV1>& navigation() const { return navigation_.result(); }
  // The build's inputs snapshot, as read_kilnar_inputs_snapshot reads it. Taken once.
  KilnarInputsSnapshotRead take_inputs_snapshot() { return snapshot_.get(); }
  // The index built ahead, when one was and with the same choice of summaries. Taken once.
  std::optional<IndexAhead> take_index(bool include_summaries);

private:
  void read_body();
  void cut_body();
  std::optional<IndexAhead> build_index();

  std::filesystem::path folder_;
  std::expected<std::vector<std::filesystem::path>, std::string> documents_;
  std::expected<std::string, std::string> body_;
  PackedBody parts_;
  // Each step waits for the one before; a step that throws passes its exception on to the steps
  // after it, which then never run. Declared after what they fill, so they end first.
  utils::Task<void> listed_, read_, cut_;
  utils::Task<ConsentRead> consent_;
  utils::Task<std::optional<ContributionManifest>> contribution_;
  utils::Task<std::optional<ContextPackNavigationV1>> navigation_;
  utils::Task<KilnarInputsSnapshotRead> snapshot_;
  utils::Task<std::optional<IndexAhead>> index_;
};

} // namespace vellumark::commands
