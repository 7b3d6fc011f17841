#pragma once
// The commands of contribution resolution and section provenance.

#include "handler/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace vellumark::contribution {

// {"responseText", "contextPackPath"}: the contribution report, compact.
std::expected<nlohmann::ordered_json, std::string>
resolve_contribution_command(const nlohmann::json& args, handler::AppHandle& app);

// {"responseText", "contextPackPath", "outputPath"?}: the report's indented text as a JSON
// string, also written to `outputPath` when that is given.
std::expected<nlohmann::ordered_json, std::string>
generate_contribution_report_command(const nlohmann::json& args, handler::AppHandle& app);

// {"sectionId"}: where the section came from, searched in every project store.
std::expected<nlohmann::ordered_json, std::string>
query_provenance_command(const nlohmann::json& args, handler::AppHandle& app);

} // namespace vellumark::contribution