/*
 * Reads a built pack in separate tasks, so that an export can collect each result when it needs
 * it. Listing, reading and cutting the body form a chain in which each task waits for the one
 * before; the index waits for the body and the navigation, and the other reads stand alone.
 * Results of the chain lie in shared members, which the accessors touch only after waiting for the
 * task that fills them.
 */
#include "export/pack_ahead.hpp"

#include "build/batching.hpp"
#include "build/combined_collection.hpp"
#include "export/bundle.hpp"
#include "export/document.hpp"
#include "store/settings.hpp"
#include "utils/fs.hpp"
#include "utils/work_pool.hpp"

#include <nlohmann/json.hpp>

namespace vellumark::commands {

namespace fs = std::filesystem;

namespace {

// `present` means the file was read and is valid JSON, whatever its shape: a file holding `[]`
// counts as present but leaves `training_allowed` at its default.
ConsentRead read_consent_manifest(const fs::path& project_folder) {
  ConsentRead out;
  auto text = utils::read_file(project_folder / "consent-manifest.json");
  if (!text)
    return out;
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded())
    return out;
  out.present = true;
  if (value.is_object()) {
    auto consent = value.find("default_consent");
    if (consent != value.end() && consent->is_object()) {
      auto training = consent->find("training_allowed");
      // Only a JSON true grants permission; a missing key or the string "true" gives false.
      out.training_allowed =
          training != consent->end() && training->is_boolean() && training->get<bool>();
    }
  }
  return out;
}

std::optional<ContributionManifest> read_contribution_manifest(const fs::path& project_folder) {
  return utils::read_parsed(project_folder / std::string(kContributionManifestFileName),
                            [](const std::string& t) { return parse_contribution_manifest(t); });
}

} // namespace

// The tasks capture `this` and may run before the constructor ends. Members are initialized in the
// order the class declares them, so whatever a task uses or waits on must be declared before it,
// and the object must not move meanwhile.
PackReadAhead::PackReadAhead(fs::path combined_folder)
    : folder_(std::move(combined_folder)),
      listed_(
          utils::start_task([this] { documents_ = collect_combined_export_md_paths(folder_); })),
      read_(utils::start_task([this] { read_body(); })),
      cut_(utils::start_task([this] { cut_body(); })),
      consent_(utils::start_task([this] { return read_consent_manifest(folder_.parent_path()); })),
      contribution_(
          utils::start_task([this] { return read_contribution_manifest(folder_.parent_path()); })),
      navigation_(utils::start_task([this] { return read_pack_navigation(folder_); })),
      snapshot_(utils::start_task([this] { return read_kilnar_inputs_snapshot(folder_); })),
      index_(utils::start_task([this] { return build_index(); })) {}

void PackReadAhead::read_body() {
  listed_.result();
  if (!documents_ || documents_->empty())
    return;
  auto combined = build_combined_body_from_md_paths(*documents_);
  if (combined)
    body_ = remove_corpus_markers(std::move(*combined));
  else
    body_ = std::unexpected(std::move(combined.error()));
}

void PackReadAhead::cut_body() {
  read_.result();
  if (!documents_ || documents_->empty() || !body_)
    return;
  // The body is only read here, so cutting and indexing can share it at the same time.
  parts_ = pack_context_body_pieces(*body_, kPackTargetBytes, kPackHardLimitBytes);
}

std::optional<IndexAhead> PackReadAhead::build_index() {
  // A failed read leaves nothing to index; the export reports that failure from `body`.
  read_.wait();
  const auto& navigation = navigation_.result();
  try {
    read_.result();
  } catch (...) {
    return std::nullopt;
  }
  if (!body_ || !navigation || body_->find(kCtxMarker) == std::string::npos)
    return std::nullopt;
  const utils::GlobalSettings settings = utils::read_settings().value_or(utils::GlobalSettings{});
  IndexAhead out;
  // The choice is kept with the entries so that take_index can tell whether they suit the export.
  out.include_summaries =
      settings.use_local_ai_automatically && settings.process_summary_for_each_document;
  // Every combined document was checked as UTF-8 when read, and joining them with line feeds
  // and taking out the ASCII corpus markers keeps the body so.
  out.entries = build_vellumark_index_entries_v3(*navigation, *body_, out.include_summaries, true);
  if (out.entries)
    out.yaml = write_v3_index_yaml(*out.entries);
  return out;
}

// Call it once: get() takes the result out of the task, even when the summaries setting differs
// and nothing is returned.
std::optional<IndexAhead> PackReadAhead::take_index(bool include_summaries) {
  auto ahead = index_.get();
  if (!ahead || ahead->include_summaries != include_summaries)
    return std::nullopt;
  return ahead;
}

const std::expected<std::vector<fs::path>, std::string>& PackReadAhead::documents() {
  listed_.result();
  return documents_;
}

const std::expected<std::string, std::string>& PackReadAhead::body() {
  read_.result();
  return body_;
}

// Moves the parts out, so only the first call gets them.
PackedBody PackReadAhead::take_parts() {
  cut_.result();
  return std::move(parts_);
}

// The index task reads the body, so it must end first; valid() is false once take_index has run.
// Cutting reads it too, so call take_parts before this. Swapping with an empty string gives the
// memory back, which clear() need not do.
void PackReadAhead::release_body() {
  if (index_.valid())
    index_.wait();
  if (body_)
    std::string().swap(*body_);
}

} // namespace vellumark::commands
