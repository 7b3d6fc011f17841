#pragma once
// "contribution-manifest.json": who contributed what to a built pack. The build writes it at the
// end of every build that has local files; the export, the structural appendix and contribution
// resolution read it.

#include "convert/types.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

inline constexpr std::string_view kContributionManifestFileName = "contribution-manifest.json";

struct ManifestAuthor {
  std::string author_id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::vector<std::string> files;

  bool operator==(const ManifestAuthor&) const = default;
};

struct ManifestSection {
  std::string section_id;
  std::string file_id;
  std::int32_t section_index = 0;
  std::int32_t token_estimate = 0;
  std::string hash;
  std::string author_id;

  bool operator==(const ManifestSection&) const = default;
};

// The status a local file's conversion left in the consent manifest.
struct ManifestFileStatus {
  std::string source_uri;
  std::string output_path;
  convert::ConversionStatus status = convert::ConversionStatus::Success;
  std::optional<convert::ConversionErrorCode> error_code;

  bool operator==(const ManifestFileStatus&) const = default;
};

struct ContributionManifest {
  std::vector<ManifestAuthor> authors;
  std::vector<ManifestSection> sections;
  std::vector<ManifestFileStatus> files;

  bool operator==(const ContributionManifest&) const = default;
};

// Anonymization state of the build: `rule_count` is written only when enabled.
struct ManifestAnonymization {
  bool enabled = false;
  std::uint64_t rule_count = 0;
};

std::expected<ContributionManifest, std::string> parse_contribution_manifest(std::string_view text);

// The document as the build writes it: keys of every object in byte order, `email` and
// `organization` left out when absent.
nlohmann::json contribution_manifest_json(const ContributionManifest& manifest,
                                          const ManifestAnonymization& anonymization);
// The text of `contribution_manifest_json` as written with two-space indentation, produced
// directly; throws the library's error for text that is not valid UTF-8.
std::string contribution_manifest_text(const ContributionManifest& manifest,
                                       const ManifestAnonymization& anonymization);
// The file's text: `contribution_manifest_text`, or "{}" when a text is not valid UTF-8.
std::string contribution_manifest_file_text(const ContributionManifest& manifest,
                                            const ManifestAnonymization& anonymization);
// Two-space indentation, no final line break, written directly over the target; "{}" when a
// text is not valid UTF-8.
std::expected<void, std::string>
write_contribution_manifest(const std::filesystem::path& pack_folder,
                            const ContributionManifest& manifest,
                            const ManifestAnonymization& anonymization);

} // namespace vellumark::pack
namespace vellumark::utils::json {
template <> struct Decode<pack::ManifestAuthor> {
  static constexpr std::string_view expected = "struct ManifestAuthor";
  static std::expected<pack::ManifestAuthor, std::string> from(Node n);
};
template <> struct Decode<pack::ManifestSection> {
  static constexpr std::string_view expected = "struct ManifestSection";
  static std::expected<pack::ManifestSection, std::string> from(Node n);
};
template <> struct Decode<pack::ManifestFileStatus> {
  static constexpr std::string_view expected = "struct ManifestFileStatus";
  static std::expected<pack::ManifestFileStatus, std::string> from(Node n);
};
template <> struct Decode<pack::ContributionManifest> {
  static constexpr std::string_view expected = "struct ContributionManifest";
  static std::expected<pack::ContributionManifest, std::string> from(Node n);
};
} // namespace vellumark::utils::json
