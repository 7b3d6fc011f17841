#pragma once
// Converting one file on disk in the pack build: the routing to the converter of the file's
// kind, the optional local summary, the Markdown post-processing, and the reduction of local
// documents that denote one physical file to one.

#include "convert/types.hpp"
#include "store/database.hpp"
#include "utils/failure.hpp"
#include "utils/fs.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::pack {

inline constexpr std::string_view kAiSummaryMarker = "\n\n---\n\n**AI Summary**\n\n";

struct LocalConversionRequest {
  std::filesystem::path path;
  std::string profile = std::string(convert::kProfileBody);
  std::optional<std::string> file_id;
  std::optional<std::string> author_id;
  bool anonymize = false;
  std::span<const store::AnonymizationRule> rules;
  std::optional<std::uint32_t> file_version;
  std::optional<std::string> content_hash;
  bool enable_summaries = false;
  bool use_local_ai = false;
  // Converted within the conversion budget whatever its kind, plain text too: a mail attachment's
  // conversion is held to its time limit like every other.
  bool held_to_budget = false;
};

// Whether the file converts from its bytes read whole by the caller: plain text that converts in
// this process (a table or any other kind is held to the budget and reads its own file).
bool converts_from_bytes(const std::filesystem::path& path);

// The converter of the file's route, without a summary. Every success counts one conversion; a
// file of a type no converter takes fails as Unsupported.
std::expected<convert::ConvertFileResult, utils::Failure> convert_local_file_inhouse_primary_core(
    const std::filesystem::path& path, std::string_view profile,
    const std::optional<std::string>& file_id, const std::optional<std::string>& author_id,
    bool anonymize, std::span<const store::AnonymizationRule> rules,
    std::optional<std::uint32_t> file_version, const std::optional<std::string>& content_hash,
    bool held_to_budget = false, std::optional<std::string> content = std::nullopt);

// The routed conversion followed by the local summary, when both switches allow one. `content`:
// the file's bytes, when the caller read it whole for converts_from_bytes; its first bytes are
// checked as the file's would be, and the conversion takes them instead of reading the file.
std::expected<convert::ConvertFileResult, utils::Failure>
convert_local_file_inhouse_primary(const LocalConversionRequest& request,
                                   std::optional<std::string> content = std::nullopt);

// A converted body that opens with a rule before the generated-document header loses the rule.
std::string strip_generated_header_rule(std::string body);

// KILNAR_POSTPROCESS_TEXT, read once per process: unset means on; otherwise on only for "1",
// "on", "yes", "true" or "enabled" (trimmed, any case).
bool text_postprocessing_enabled();
// The rule behind the switch, for a given value (nullopt: unset).
bool parse_postprocess_switch(const std::optional<std::string>& value);

// The canonical Markdown normalisation, or the text unchanged when it is switched off, would
// leave nothing, or changes more than white space. Never fails.
std::string apply_text_postprocessing(const std::filesystem::path& path, std::string_view text);
// The lines of a normalisation that failed its check: the error, then the skeleton warning when
// VELLUMARK_INTEGRITY_WARN_SKELETON asks for it.
void log_normalization_failure(const std::filesystem::path& path, std::string_view before,
                               std::string_view after, std::string_view violation);

// "file://" + the canonical path of a local item; nothing for remote items and missing files.
std::optional<std::string> canonical_uri_for_local_pack_dedup(std::string_view item);
// Milliseconds since the epoch of the file's modification time, links followed.
std::optional<std::uint64_t> mtime_ms_for_source_path(std::string_view item);

// (item key, document text) pairs.
using PackEntry = std::pair<std::string, std::string>;
// One entry per physical file (newest modification time, then the smaller key), entries without
// a canonical key all kept; sorted by key.
std::vector<PackEntry> dedupe_local_file_paths_for_pack(const std::vector<PackEntry>& entries);
// The same with the canonical URI of each entry given (`keys[i]` for `entries[i]`): the indexes
// of the entries kept, in the order of their paths.
std::vector<std::size_t>
dedupe_local_file_indexes_for_pack(const std::vector<PackEntry>& entries,
                                   const std::vector<std::optional<std::string>>& keys);

// The key of a local file inside a build: its canonical absolute path as text (lossy UTF-8);
// when it cannot be resolved, the path made absolute against the working folder.
std::string local_path_text(const std::filesystem::path& path);

// local_path_text for the many files of a few folders: each folder is resolved once, and a file
// that is not itself a link only needs to be found in it. Anything else takes the full route.
class LocalPathTexts {
public:
  // `canonical`, when given, tells whether the text is the path's canonical form.
  std::string operator()(const std::filesystem::path& path, bool* canonical = nullptr);

private:
  utils::CanonicalPaths paths_;
};

} // namespace vellumark::pack