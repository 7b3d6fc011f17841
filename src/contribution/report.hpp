#pragma once
// The contribution report as JSON, and the report text that can also be saved to a file.

#include "contribution/resolution.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::contribution {

// Keys in the report's order: total_tokens, contributors (author_id, tokens_attributed,
// percentage), attribution_method.
nlohmann::ordered_json report_json(const ContributionReport& report);
// Two-space indentation, "[]" for no contributors, no final line break.
std::string report_text(const ContributionReport& report);

// Refuses, before anything is written, a path the report must not be written to: one with a NUL
// byte, a relative one (the application's working folder is not a place the person chose), an
// existing entry that is not a regular file, and the pack's own manifests and documents. The
// empty path is left to the system, which refuses it. Errors read "Write report: {}".
std::expected<void, std::string> check_report_path(std::string_view output_path,
                                                   const std::filesystem::path& pack_folder);

// The report text; with `output_path`, also written there (created, or emptied and overwritten)
// before it is returned.
std::expected<std::string, std::string>
generate_contribution_report(std::string_view response_text, std::string_view context_pack_path,
                             const std::optional<std::string>& output_path);

} // namespace vellumark::contribution
