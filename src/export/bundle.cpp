#include "export/bundle.hpp"

#include "export/body_stream.hpp"
#include "export/document.hpp"
#include "export/folder.hpp"
#include "export/front_matter.hpp"
#include "export/part_files.hpp"
#include "export/structural_appendix.hpp"
#include "export/target_folder.hpp"
#include "pack/output/batching.hpp"
#include "pack/output/combined_collection.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "pack/output/structure.hpp"
#include "pack/staging/inputs_snapshot.hpp"
#include "sources/path_privacy.hpp"
#include "sources/scan_local_path.hpp"
#include "store/database.hpp"
#include "store/metadata.hpp"
#include "store/settings.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/work_pool.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

namespace vellumark::export_ {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const ExportLlmContextResult& result) {
  nlohmann::ordered_json out;
  out["export_dir"] = result.export_dir;
  out["primary_output_path"] = result.primary_output_path;
  return out;
}

nlohmann::json export_progress_object(std::string_view stage, unsigned current, unsigned percent) {
  nlohmann::json out = nlohmann::json::object();
  out["stage"] = std::string(stage);
  out["current"] = current;
  out["total"] = 2;
  out["percent"] = percent;
  return out;
}

std::string remove_corpus_markers(std::string body) {
  remove_corpus_markers_from(body, 0);
  return body;
}

std::optional<pack::ContextPackNavigationV1> read_pack_navigation(const fs::path& combined_folder) {
  return utils::read_parsed(combined_folder / std::string(pack::kPackNavigationFileName),
                            [](const std::string& t) { return pack::parse_navigation_v1(t); });
}

std::vector<ProvenanceKitEntry> gather_provenance_kit_entries(const fs::path& project_folder,
                                                              std::string_view project_id) {
  std::vector<ProvenanceKitEntry> entries;
  if (auto manifest =
          utils::read_file(project_folder / std::string(pack::kContributionManifestFileName)))
    entries.push_back({std::string(pack::kContributionManifestFileName), std::move(*manifest)});
  if (auto redactions = store::export_redaction_map_json(project_id))
    entries.push_back({"redaction_map.json", std::move(*redactions)});
  if (auto rules = store::get_anonymization_rules(project_id))
    entries.push_back({"anonymization_rules.json", store::write_anonymization_rules_json(*rules)});
  if (auto versions = store::export_version_metadata_json(project_id))
    entries.push_back({"version_metadata.json", std::move(*versions)});
  std::sort(
      entries.begin(), entries.end(),
      [](const ProvenanceKitEntry& a, const ProvenanceKitEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

std::string zip_error_text(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// The end-of-central-directory record alone: a valid archive with no entries (libzip writes no
// file at all for an empty archive).
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

} // namespace

std::expected<void, std::string>
write_provenance_kit_zip(const fs::path& zip_path, const std::vector<ProvenanceKitEntry>& entries) {
  // Creating the file first tells a folder that cannot be written from a failing archive.
  std::FILE* created = std::fopen(zip_path.c_str(), "wb");
  if (created == nullptr)
    return std::unexpected("Failed to create provenance ZIP: " + std::string(std::strerror(errno)));
  bool create_failed = false;
  if (entries.empty())
    create_failed = std::fwrite(kEmptyZip, 1, sizeof kEmptyZip, created) != sizeof kEmptyZip;
  create_failed = (std::fclose(created) != 0) || create_failed;
  if (create_failed)
    return std::unexpected("ZIP finish: " + std::string(std::strerror(errno)));
  if (entries.empty())
    return {};

  int open_error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("Failed to create provenance ZIP: " + text);
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(utils::now()));
  const auto abandon = [archive](std::string error) -> std::expected<void, std::string> {
    zip_discard(archive);
    return std::unexpected(std::move(error));
  };
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (source == nullptr)
      return abandon("ZIP write: " + zip_error_text(archive));
    const zip_int64_t index =
        zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      return abandon("ZIP start_file: " + zip_error_text(archive));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
        zip_file_set_mtime(archive, i, now, 0) != 0)
      return abandon("ZIP start_file: " + zip_error_text(archive));
  }
  if (zip_close(archive) != 0)
    return abandon("ZIP finish: " + zip_error_text(archive));
  return {};
}

namespace {

std::unexpected<std::string> fail_logged(std::string log_text, std::string error) {
  utils::log_error("export", log_text);
  return std::unexpected(std::move(error));
}

// The folder the export folder goes into: a save path that names a file gives its folder. An
// existing folder is a folder, whatever dots its name holds ("My.Exports").
fs::path export_parent_folder(const std::optional<std::string>& save_path,
                              const fs::path& project_folder) {
  if (!save_path)
    return project_folder;
  const fs::path p(*save_path);
  std::error_code ec;
  if (!p.has_extension() || fs::is_directory(p, ec))
    return p;
  const fs::path parent = p.parent_path();
  return parent.empty() ? p : parent;
}

struct ConsentRead {
  bool present = false; // the manifest is there and is JSON
  bool training_allowed = false;
};

ConsentRead read_consent_manifest(const fs::path& project_folder) {
  ConsentRead out;
  auto text = utils::read_file(project_folder / "consent-manifest.json");
  if (!text)
    return out;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded())
    return out;
  out.present = true;
  if (value.is_object()) {
    auto consent = value.find("default_consent");
    if (consent != value.end() && consent->is_object()) {
      auto training = consent->find("training_allowed");
      out.training_allowed =
          training != consent->end() && training->is_boolean() && training->get<bool>();
    }
  }
  return out;
}

std::optional<pack::ContributionManifest>
read_contribution_manifest(const fs::path& project_folder) {
  return utils::read_parsed(
      project_folder / std::string(pack::kContributionManifestFileName),
      [](const std::string& t) { return pack::parse_contribution_manifest(t); });
}

std::expected<std::vector<StructuralSectionInput>, std::string>
structural_sections(const std::optional<pack::ContributionManifest>& manifest,
                    const std::string& project_id) {
  std::vector<StructuralSectionInput> out;
  if (manifest) {
    for (const auto& s : manifest->sections)
      out.push_back({s.file_id, s.section_index, s.token_estimate});
    return out;
  }
  auto stored = store::list_sections_for_project(project_id);
  if (!stored)
    return std::unexpected("Failed to list sections: " + stored.error());
  for (const auto& s : *stored)
    out.push_back({s.file_id, s.section_index, s.token_estimate});
  return out;
}

// The pack's folders and its combined documents, in the order the body takes them.
struct ExportPack {
  fs::path project_folder;
  fs::path combined_folder;
  std::vector<fs::path> documents;
};

std::expected<ExportPack, std::string> open_export_pack(handler::AppHandle& app,
                                                        const store::ProjectMetadata& project) {
  auto library = utils::get_vellumark_library_dir();
  if (!library)
    return fail_logged("Failed to get vellumark dir: " + library.error(),
                       "Failed to get vellumark dir: " + library.error());
  ExportPack pack;
  pack.project_folder = *library / project.internal_folder_name;
  pack.combined_folder = pack.project_folder / "combined";

  std::error_code ec;
  if (!fs::exists(pack.combined_folder, ec) || ec)
    return fail_logged("Combined directory does not exist",
                       "Combined directory does not exist. Run vellumark first.");

  auto documents = pack::collect_combined_export_md_paths(pack.combined_folder);
  if (!documents)
    return std::unexpected(documents.error());
  if (documents->size() > 10)
    (void)app.emit_checked("sv://export-warning", {{"message", kManyCombinedFilesWarning}});
  if (documents->empty())
    return fail_logged("No markdown files found", "No markdown files found in combined directory");
  pack.documents = std::move(*documents);
  return pack;
}

// The folder the bundle is written into, once the person has said what to do with one that is
// there already.
std::expected<ExportFolder, std::string>
open_export_folder(handler::AppHandle& app, const store::ProjectMetadata& project,
                   const fs::path& project_folder, const std::optional<std::string>& save_path) {
  const fs::path parent = export_parent_folder(save_path, project_folder);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return fail_logged("Failed to create parent export directory: " + ec.message(),
                       "Failed to create export directory: " + ec.message());

  auto export_folder = resolve_export_directory_with_conflict_prompt(
      app, parent, project.project_name, project_folder);
  if (!export_folder && export_folder.error() != kExportCancelledByUser)
    utils::log_error("export", export_folder.error());
  return export_folder;
}

// An export is handed to others: its folders are shown as every other local path is.
SourceSummaryV3 export_source_summary(const pack::ExportSelectionWalk& walk,
                                      const std::vector<fs::path>& anchors) {
  SourceSummaryV3 out;
  out.file_count = walk.files_in_pack;
  out.email_thread_count = walk.scan.email_threads.size();
  for (const auto& folder : walk.local.folder_keys)
    out.folder_paths.push_back(sources::export_display_path_for_local_file(folder, anchors));
  return out;
}

// What the pack's records say of it, read while the body is read.
struct PackRecords {
  ConsentRead consent;
  std::optional<pack::ContributionManifest> contribution;
  std::optional<pack::ContextPackNavigationV1> navigation;
};

// The front matter every part shares, but for the index and the part numbers.
ExportV3Frontmatter export_front_matter(VellumarkMetadataV3 meta, const PackRecords& records,
                                        bool has_image_only_pdf) {
  ExportV3Frontmatter front;
  meta.schema_version = "v3";
  meta.consent = {records.consent.present,
                  records.consent.present && records.consent.training_allowed, true};
  if (records.contribution) {
    for (const auto& author : records.contribution->authors)
      meta.authorship.push_back({author.author_id, author.name});
  }
  front.vellumark = std::move(meta);
  auto& instructions = front.vellumark_instructions;
  instructions.purpose = std::string(kExportInstructionsPurpose);
  instructions.traversal = export_v3_traversal_lines();
  instructions.consent_directive = std::string(
      records.consent.present ? kConsentDirectiveWithManifest : kConsentDirectiveWithoutManifest);
  if (has_image_only_pdf)
    instructions.image_only_pdfs = std::string(kImageOnlyPdfsNotice);
  return front;
}

// The appendix: the pack's sections (from its body when it has no records of them) and its tree.
std::expected<std::string, std::string>
export_appendix(const ExportBody& body, const PackRecords& records, const std::string& project_id,
                const store::ProjectMetadata& project, const std::vector<fs::path>& anchors) {
  std::optional<std::vector<std::string>> file_order;
  if (body.ctx_indexed) {
    file_order.emplace();
    for (const auto& entry : records.navigation->entries)
      file_order->push_back(entry.file_id);
  }
  auto sections = structural_sections(records.contribution, project_id);
  if (!sections)
    return std::unexpected(sections.error());
  if (sections->empty()) {
    auto fallback = body.structural_fallback(records.navigation);
    if (!fallback)
      return std::unexpected(fallback.error());
    *sections = std::move(*fallback);
  }
  const auto breakdown = build_structural_breakdown_table_rows(*sections, file_order);
  const std::string tree = body.ctx_indexed
                               ? records.navigation->file_tree_markdown
                               : pack::generate_file_tree(project.selected_paths, anchors);
  return structural_appendix_text(breakdown, tree);
}

// Each part's file name, its place and the temporary name it is written under.
struct PartFiles {
  std::vector<std::string> names;
  std::vector<fs::path> targets;
  std::vector<fs::path> temporaries;
};

PartFiles export_part_files(const fs::path& write_folder, const std::string& stem,
                            const std::string& token, std::uint32_t part_count) {
  PartFiles out;
  for (std::uint32_t i = 1; i <= part_count; ++i) {
    out.names.push_back(export_bundle_filename(stem, part_count, i));
    out.targets.push_back(write_folder / out.names.back());
    out.temporaries.push_back(export_part_temporary_path(out.targets.back(), token, i - 1));
  }
  return out;
}

// Parts are composed, read for validation and written under temporary names side by side;
// they are judged and given their names in order on this thread, so the first part that fails
// ends the export with the parts before it written and none after it, as one part after
// another would. Gives the first part's place.
std::expected<fs::path, std::string> write_export_parts(const ExportBody& body,
                                                        const ExportV3Frontmatter& front,
                                                        const std::string& appendix,
                                                        const PartFiles& files) {
  // The index is final: its text is written once for all the parts.
  const ExportV3FrontmatterWriter front_writer(front.vellumark_instructions, front.vellumark_index);
  const auto part_count = static_cast<std::uint32_t>(files.names.size());
  const auto part_meta = [&](std::size_t k) {
    VellumarkMetadataV3 out = front.vellumark;
    if (part_count > 1) {
      out.part = static_cast<std::uint32_t>(k + 1);
      out.total_parts = part_count;
    }
    return out;
  };

  // The parts' front matter differs only in the part numbers, which no check reads: the first
  // part's check reads it, and the checks of the parts after it take that reading.
  ExportV3PartValidator validator;
  const auto first_front = front_writer.write(part_meta(0));
  const std::string human = export_v3_for_human_readers_body();

  struct StagedPart {
    std::expected<void, std::string> composed;
    ExportV3PartValidator::Reading reading;
    std::expected<void, std::string> written;
    // What the first part's check reads its front matter from: its front matter (or, where that
    // does not tell where the document splits, its whole document).
    std::string first_document;
  };
  const auto stage = [&](std::size_t k, const fs::path& temporary) {
    StagedPart out;
    std::expected<std::string, std::string> yaml =
        k == 0 ? first_front : front_writer.write(part_meta(k));
    if (!yaml) {
      out.composed = std::unexpected("Failed to serialize export YAML: " + yaml.error());
      return out;
    }
    // The part is written from its pieces, never joined into one text. Its text ends with the
    // line feed the Content section ends with, taken in the room kept for it.
    std::string text;
    text.reserve(body.parts.part_size(k) + 1);
    if (auto read = body.append_part(k, text); !read) {
      out.composed = std::unexpected(std::move(read.error()));
      return out;
    }
    if (!text.empty() && !text.ends_with('\n'))
      text.push_back('\n');
    const std::string_view content = text;
    const auto pieces = v3_export_document_pieces(*yaml, std::span(&content, 1), appendix, human);
    // The Content section is the part's text, whose documents were checked as UTF-8 when read,
    // cut before an ASCII heading.
    std::string document;
    if (auto reading = ExportV3PartValidator::read_composed(*yaml, content, true)) {
      out.reading = std::move(*reading);
      out.written = utils::write_file(temporary, pieces);
    } else {
      document = compose_v3_export_document(*yaml, content, appendix, human);
      out.reading = ExportV3PartValidator::read(document, true);
      out.written = utils::write_file(temporary, document);
    }
    if (k == 0)
      out.first_document = document.empty() ? std::move(*yaml) : std::move(document);
    return out;
  };
  fs::path primary;
  std::optional<std::unexpected<std::string>> failed;
  const auto write_failed = [&](std::size_t k, const std::string& error) {
    failed = fail_logged(fmt::format("Failed to write {}: {}",
                                     utils::debug_quote(utils::path_text(files.targets[k])), error),
                         fmt::format("Failed to write {}: {}", files.names[k], error));
    return false;
  };
  const auto accept = [&](std::size_t k, StagedPart& part, const fs::path& temporary) {
    if (!part.composed) {
      failed = std::unexpected(std::move(part.composed.error()));
      return false;
    }
    if (auto valid = validator.judge(part.first_document, part.reading); !valid) {
      failed = std::unexpected(
          fmt::format("Export validation failed for {}: {}", files.names[k], valid.error()));
      return false;
    }
    if (!part.written)
      return write_failed(k, part.written.error());
    if (auto moved = move_export_part_into_place(temporary, files.targets[k]); !moved)
      return write_failed(k, moved.error());
    if (k == 0)
      primary = files.targets[k];
    return true;
  };
  // Writing is the slower side: a few threads keep it busy.
  const unsigned threads = std::min(4u, utils::file_work_threads());
  write_export_parts_in_order(files.temporaries, threads, stage, accept);
  if (failed)
    return std::move(*failed);
  return primary;
}

} // namespace

std::expected<ExportLlmContextResult, std::string>
write_export_bundle(handler::AppHandle& app, const std::string& project_id,
                    const store::ProjectMetadata& project, const pack::ExportSelectionWalk& walk,
                    const std::optional<std::string>& save_path,
                    const ExportProgressSender& progress) {
  const utils::TimePoint now = utils::now();
  const std::string date = utils::format_time(now, "%Y-%m-%d", false);
  const auto anchors =
      sources::build_anchor_paths(project.selected_paths, project.project_root_path);

  const auto pack = open_export_pack(app, project);
  if (!pack)
    return std::unexpected(pack.error());
  auto export_folder = open_export_folder(app, project, pack->project_folder, save_path);
  if (!export_folder)
    return std::unexpected(export_folder.error());
  // A bundle that does not complete never takes the place of the one it was to replace.
  struct DiscardUnlessCommitted {
    const ExportFolder& folder;
    bool committed = false;
    ~DiscardUnlessCommitted() {
      if (!committed)
        discard_export_folder(folder);
    }
  } staged{*export_folder};
  const fs::path& write_folder = export_folder->write_folder();

  const std::string bundle_name = sanitize_context_export_dir_name(project.project_name);
  auto version = next_export_bundle_version(write_folder, bundle_name, date);
  if (!version)
    return std::unexpected(version.error());

  VellumarkMetadataV3 meta;
  meta.project_name = project.project_name;
  meta.context_pack_id = project_id + "-" + project.internal_folder_name;
  meta.generated_at = utils::format_rfc3339_utc(now);
  meta.version = *version;
  meta.source_summary = export_source_summary(walk, anchors);

  progress(export_progress_object("context", 0, 0));

  const store::GlobalSettings settings = store::read_settings().value_or(store::GlobalSettings{});
  const bool include_summaries =
      settings.use_local_ai_automatically && settings.process_summary_for_each_document;

  // The pack's manifests and its navigation hold an entry for every document: they are read and
  // parsed while the body is read. The body goes to a spool beside the pack and what the export
  // needs of it is taken on the way: it is never held whole.
  const fs::path& project_folder = pack->project_folder;
  auto consent_read = utils::start_task([&] { return read_consent_manifest(project_folder); });
  auto contribution_read =
      utils::start_task([&] { return read_contribution_manifest(project_folder); });
  auto navigation_read =
      utils::start_task([&] { return read_pack_navigation(pack->combined_folder); });
  auto read =
      read_export_body(pack->documents, project_folder, {.include_summaries = include_summaries});
  const PackRecords records{consent_read.get(), contribution_read.get(), navigation_read.get()};
  if (!read)
    return std::unexpected(read.error());
  ExportBody& body = *read;
  if (!records.navigation && body.ctx_indexed)
    return std::unexpected(std::string(kNavigationMissingError));

  ExportV3Frontmatter front =
      export_front_matter(std::move(meta), records, body.has_image_only_pdf);
  // The appendix needs only the body and the pack's records: it is made while the index is
  // built.
  auto appendix_made = utils::start_task(
      [&] { return export_appendix(body, records, project_id, project, anchors); });
  if (body.ctx_indexed) {
    auto index = index_entries_from_readings(*records.navigation, std::move(body.units));
    if (!index)
      return std::unexpected(index.error());
    front.vellumark_index = std::move(*index);
  }
  const auto appendix = appendix_made.get();
  if (!appendix)
    return std::unexpected(appendix.error());

  const auto files = export_part_files(
      write_folder, export_bundle_file_stem(bundle_name, date, *version),
      fmt::format("{}-v{}", date, *version), static_cast<std::uint32_t>(body.parts.parts.size()));
  auto primary = write_export_parts(body, front, *appendix, files);
  if (!primary)
    return std::unexpected(primary.error());
  if (auto swapped = commit_export_folder(*export_folder, bundle_name); !swapped)
    return std::unexpected(swapped.error());
  staged.committed = true;

  progress(export_progress_object("context", 1, 50));
  progress(export_progress_object("complete", 2, 100));

  if (project.export_with_provenance) {
    const auto entries = gather_provenance_kit_entries(project_folder, project_id);
    if (auto zipped = write_provenance_kit_zip(
            export_folder->path / std::string(kProvenanceKitFileName), entries);
        !zipped)
      return std::unexpected(zipped.error());
  }

  return ExportLlmContextResult{utils::path_text(export_folder->path),
                                utils::path_text(export_folder->path / primary->filename())};
}

} // namespace vellumark::export_