/*
 * Creates the project records, converts between the full and summary forms, and turns them into
 * JSON and back. The to_json functions and the Decode specialisations mirror each other key by
 * key, so a stored field has to be added to both, and to the shared copy and head helpers if the
 * summary carries it too. Writing keeps a fixed key order; reading fills in defaults for keys that
 * may be absent and refuses a record lacking a required one. Failures come back as error strings
 * in std::expected.
 */
#include "store/metadata.hpp"
#include "utils/json_dump.hpp"

#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace vellumark::store {

// These four defaults serve twice: as member initialisers of the records and as the decoder's
// fallback for an absent key. Changing one therefore also changes how stored records without that
// key are read.
std::string default_project_source_type() {
  return "local";
}
std::string default_project_root_type() {
  return "folder";
}
std::string default_project_status() {
  return "default";
}
std::string default_vellumark_status() {
  return "not_started";
}

ProjectMetadata ProjectMetadata::make_new(std::string project_id, std::string project_name) {
  const utils::TimePoint t = utils::now();
  ProjectMetadata m;
  m.project_id = std::move(project_id);
  m.project_name = std::move(project_name);
  // An instant of 14:05 UTC on 2 March 2024 gives "2024-03-02_1405". Minutes are the finest unit,
  // so the name alone does not identify a project.
  m.internal_folder_name = utils::format_time(t, "%Y-%m-%d_%H%M", false);
  m.created_at = utils::format_rfc3339_utc(t);
  m.updated_at = m.created_at;
  m.engine_version = "1.0";
  return m;
}

// Changes the record in memory only; the caller still has to write it.
void ProjectMetadata::update_timestamp() {
  updated_at = utils::now_rfc3339();
}

namespace {

// The fields a summary shares with the full record, from one to the other.
template <class From, class To> void copy_summary_fields(const From& from, To& to) {
  // One template covers both directions because the two types use the same member names. A field
  // added to both types but not here compiles, yet keeps its default after a conversion.
  to.project_id = from.project_id;
  to.project_name = from.project_name;
  to.project_source_type = from.project_source_type;
  to.project_root_path = from.project_root_path;
  to.project_root_type = from.project_root_type;
  to.project_status = from.project_status;
  to.internal_folder_name = from.internal_folder_name;
  to.created_at = from.created_at;
  to.updated_at = from.updated_at;
  to.selected_paths = from.selected_paths;
  to.excluded_paths = from.excluded_paths;
  to.custom_instructions = from.custom_instructions;
  to.custom_labels = from.custom_labels;
  to.engine_version = from.engine_version;
  to.last_processed_at = from.last_processed_at;
  to.vellumark_status = from.vellumark_status;
  to.last_output_path = from.last_output_path;
  to.last_synced_paths = from.last_synced_paths;
}

} // namespace

ProjectSummary summary_of(const ProjectMetadata& m) {
  ProjectSummary s;
  copy_summary_fields(m, s);
  return s;
}

ProjectMetadata metadata_from_summary(const ProjectSummary& s) {
  // Members the copy does not reach keep their initialisers, so markdown conversion is on and the
  // other two switches are off.
  ProjectMetadata m;
  copy_summary_fields(s, m);
  return m;
}

namespace {

using utils::json::Json;

// Keeps the key in the output with a null value when there is nothing to store, so the set of keys
// does not depend on the data.
template <class T> Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The map's keys are unique and sorted already: each is appended, never looked up, so a record
// of many files is written in one pass.
template <class T> Json map_json(const std::map<std::string, T>& m) {
  Json out = Json::object();
  // Going through operator[] would search the keys already present for every insertion: 10,000
  // files would cost about 50 million comparisons. Reaching the underlying container and appending
  // skips that search, which is valid only because a std::map cannot hold a key twice.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(m.size());
  for (const auto& [k, v] : m)
    members.Container::emplace_back(k, v);
  return out;
}

// An empty list becomes an empty array, not null, which keeps the key present for the decoder that
// requires it.
Json outputs_json(const std::vector<OutputFileInfo>& list) {
  Json out = Json::array();
  for (const auto& o : list)
    out.push_back(to_json(o));
  return out;
}

} // namespace

Json to_json(const OutputFileInfo& o) {
  Json j = Json::object();
  j["filename"] = o.filename;
  j["character_count"] = o.character_count;
  j["part_number"] = opt(o.part_number);
  j["total_parts"] = opt(o.total_parts);
  return j;
}

Json to_json(const CombinedOutputsInfo& c) {
  Json j = Json::object();
  j["files"] = outputs_json(c.files);
  j["email"] = outputs_json(c.email);
  j["cloud"] = outputs_json(c.cloud);
  j["knowledge"] = outputs_json(c.knowledge);
  return j;
}

Json to_json(const ProjectShortcut& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["path"] = s.path;
  j["type"] = s.type;
  // Unlike the optional fields of the other records, an absent label leaves its key out entirely.
  if (s.label)
    j["label"] = *s.label;
  return j;
}

namespace {

// The keys a summary and the full record both start with, in their order.
template <class T> Json summary_head_json(const T& m) {
  // Keys come out in the order they are assigned, so moving a line here changes the layout of both
  // the summary and the full record.
  Json j = Json::object();
  j["project_id"] = m.project_id;
  j["project_name"] = m.project_name;
  j["project_source_type"] = m.project_source_type;
  j["project_root_path"] = opt(m.project_root_path);
  j["project_root_type"] = m.project_root_type;
  j["project_status"] = m.project_status;
  j["internal_folder_name"] = m.internal_folder_name;
  j["created_at"] = m.created_at;
  j["updated_at"] = m.updated_at;
  j["selected_paths"] = m.selected_paths;
  j["excluded_paths"] = m.excluded_paths;
  j["custom_instructions"] = m.custom_instructions;
  j["custom_labels"] = map_json(m.custom_labels);
  j["engine_version"] = m.engine_version;
  return j;
}

} // namespace

Json to_json(const ProjectMetadata& m) {
  // The shared head comes first, and the per-file maps follow it before the remaining fields. The
  // summary form below goes straight from the head to the processing state.
  Json j = summary_head_json(m);
  j["checksums"] = map_json(m.checksums);
  j["file_sizes"] = map_json(m.file_sizes);
  j["file_modified_timestamps"] = map_json(m.file_modified_timestamps);
  j["text_extractable"] = map_json(m.text_extractable);
  j["output_filenames"] = map_json(m.output_filenames);
  j["last_processed_at"] = opt(m.last_processed_at);
  j["vellumark_status"] = m.vellumark_status;
  // The explicit Json(nullptr) gives both branches the same type and writes null while no outputs
  // are recorded.
  j["combined_outputs_info"] =
      m.combined_outputs_info ? to_json(*m.combined_outputs_info) : Json(nullptr);
  j["last_output_path"] = opt(m.last_output_path);
  j["last_synced_paths"] = m.last_synced_paths;
  j["anonymization_enabled"] = m.anonymization_enabled;
  j["convert_markdown_sources"] = m.convert_markdown_sources;
  j["export_with_provenance"] = m.export_with_provenance;
  // The export state is left out, not written as null, while there is none.
  if (m.last_export_at)
    j["last_export_at"] = *m.last_export_at;
  if (m.last_export_snapshot_json)
    j["last_export_snapshot_json"] = *m.last_export_snapshot_json;
  return j;
}

Json to_json(const ProjectSummary& s) {
  Json j = summary_head_json(s);
  j["last_processed_at"] = opt(s.last_processed_at);
  j["vellumark_status"] = s.vellumark_status;
  j["last_output_path"] = opt(s.last_output_path);
  j["last_synced_paths"] = s.last_synced_paths;
  return j;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = utils::read_file(path);
  if (!text)
    return text;
  // The check covers the whole text before any of it is returned, so a caller gets either valid
  // UTF-8 or an error, not a partial result.
  if (!utils::is_valid_utf8(*text))
    return std::unexpected("the file is not valid UTF-8");
  return text;
}

std::expected<std::string, std::string> dump_json(const Json& value, int indent) {
  try {
    // Catches any std::exception and hands back its text, so callers need no try block of their
    // own.
    return utils::json_dump(value, indent);
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

} // namespace vellumark::store
namespace vellumark::utils::json {

using store::CombinedOutputsInfo;
using store::OutputFileInfo;
using store::ProjectMetadata;
using store::ProjectShortcut;

// The field reads return plain values, so a failed one shows only in finish(). That call has to
// come after the last read and before the record is returned; the other decoders follow the same
// order.
std::expected<OutputFileInfo, std::string> Decode<OutputFileInfo>::from(Node n) {
  ObjectReader r(n, expected);
  OutputFileInfo o;
  o.filename = r.required<std::string>("filename");
  o.character_count = r.required<std::uint64_t>("character_count");
  o.part_number = r.optional<std::uint64_t>("part_number");
  o.total_parts = r.optional<std::uint64_t>("total_parts");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return o;
}

std::expected<CombinedOutputsInfo, std::string> Decode<CombinedOutputsInfo>::from(Node n) {
  ObjectReader r(n, expected);
  CombinedOutputsInfo c;
  // All four lists must be present, even when empty: an object with "files" alone is refused.
  c.files = r.required<std::vector<OutputFileInfo>>("files");
  c.email = r.required<std::vector<OutputFileInfo>>("email");
  c.cloud = r.required<std::vector<OutputFileInfo>>("cloud");
  c.knowledge = r.required<std::vector<OutputFileInfo>>("knowledge");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return c;
}

std::expected<ProjectShortcut, std::string> Decode<ProjectShortcut>::from(Node n) {
  ObjectReader r(n, expected);
  ProjectShortcut s;
  s.id = r.required<std::string>("id");
  s.path = r.required<std::string>("path");
  // Any string is accepted as the type here. The check for "local" or "drive" is made by the
  // command that sets the list, not by decoding.
  s.type = r.required<std::string>("type");
  s.label = r.optional<std::string>("label");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return s;
}

// Splits the keys into required ones, such as the id, name and both timestamps, and ones that may
// be absent. A record without "checksums" decodes with an empty map, while one without
// "updated_at" is an error. Making a defaulted key required would shut out stored records that
// lack it.
std::expected<ProjectMetadata, std::string> Decode<ProjectMetadata>::from(Node n) {
  using StrMap = std::map<std::string, std::string>;
  using Strings = std::vector<std::string>;
  ObjectReader r(n, expected);
  ProjectMetadata m;
  m.project_id = r.required<std::string>("project_id");
  m.project_name = r.required<std::string>("project_name");
  m.project_source_type =
      r.or_default<std::string>("project_source_type", store::default_project_source_type());
  // Stays empty when the record names no root path, matching the null that to_json writes for it.
  m.project_root_path = r.optional<std::string>("project_root_path");
  m.project_root_type =
      r.or_default<std::string>("project_root_type", store::default_project_root_type());
  m.project_status = r.or_default<std::string>("project_status", store::default_project_status());
  m.internal_folder_name = r.or_default<std::string>("internal_folder_name", "");
  m.created_at = r.required<std::string>("created_at");
  m.updated_at = r.required<std::string>("updated_at");
  m.selected_paths = r.required<Strings>("selected_paths");
  m.excluded_paths = r.or_default<Strings>("excluded_paths", {});
  m.custom_instructions = r.required<std::string>("custom_instructions");
  m.custom_labels = r.required<StrMap>("custom_labels");
  m.engine_version = r.required<std::string>("engine_version");
  // The five per-file maps fall back to empty, so a record written without them still loads.
  m.checksums = r.or_default<StrMap>("checksums", {});
  m.file_sizes = r.or_default<std::map<std::string, std::uint64_t>>("file_sizes", {});
  m.file_modified_timestamps = r.or_default<StrMap>("file_modified_timestamps", {});
  m.text_extractable = r.or_default<std::map<std::string, bool>>("text_extractable", {});
  m.output_filenames = r.or_default<StrMap>("output_filenames", {});
  m.last_processed_at = r.optional<std::string>("last_processed_at");
  m.vellumark_status =
      r.or_default<std::string>("vellumark_status", store::default_vellumark_status());
  m.combined_outputs_info = r.optional<CombinedOutputsInfo>("combined_outputs_info");
  m.last_output_path = r.optional<std::string>("last_output_path");
  m.last_synced_paths = r.or_default<Strings>("last_synced_paths", {});
  m.anonymization_enabled = r.or_default<bool>("anonymization_enabled", false);
  // The one switch that reads as true when absent. These fallbacks are written out again here, so
  // they must be kept equal to the member initialisers in the struct.
  m.convert_markdown_sources = r.or_default<bool>("convert_markdown_sources", true);
  m.export_with_provenance = r.or_default<bool>("export_with_provenance", false);
  // Read as optional because to_json omits both export keys until an export has been recorded.
  m.last_export_at = r.optional<std::string>("last_export_at");
  m.last_export_snapshot_json = r.optional<std::string>("last_export_snapshot_json");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return m;
}

} // namespace vellumark::utils::json
