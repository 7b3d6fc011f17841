#pragma once
// The commands of contribution resolution and section provenance.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <tuple>

namespace vellumark::contribution {

struct ResolveContributionArgs {
  std::string response_text;
  std::string context_pack_path;
  static constexpr auto args() {
    return std::tuple{handler::arg("responseText", &ResolveContributionArgs::response_text),
                      handler::arg("contextPackPath", &ResolveContributionArgs::context_pack_path)};
  }
};

// {"responseText", "contextPackPath"}: the contribution report, compact.
std::expected<nlohmann::ordered_json, std::string>
resolve_contribution_command(const ResolveContributionArgs& args, handler::AppHandle& app);

struct GenerateContributionReportArgs {
  std::string response_text;
  std::string context_pack_path;
  std::optional<std::string> output_path;
  static constexpr auto args() {
    return std::tuple{
        handler::arg("responseText", &GenerateContributionReportArgs::response_text),
        handler::arg("contextPackPath", &GenerateContributionReportArgs::context_pack_path),
        handler::arg("outputPath", &GenerateContributionReportArgs::output_path)};
  }
};

// {"responseText", "contextPackPath", "outputPath"?}: the report's indented text as a JSON
// string, also written to `outputPath` when that is given.
std::expected<nlohmann::ordered_json, std::string>
generate_contribution_report_command(const GenerateContributionReportArgs& args,
                                     handler::AppHandle& app);

struct QueryProvenanceArgs {
  std::string section_id;
  static constexpr auto args() {
    return std::tuple{handler::arg("sectionId", &QueryProvenanceArgs::section_id)};
  }
};

// {"sectionId"}: where the section came from, searched in every project store.
std::expected<nlohmann::ordered_json, std::string>
query_provenance_command(const QueryProvenanceArgs& args, handler::AppHandle& app);

} // namespace vellumark::contribution