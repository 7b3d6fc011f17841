/*
 * Handlers between decoded command arguments and the contribution and store libraries. They pass
 * the arguments on, return a failure's message unchanged as the error and convert a successful
 * result to ordered JSON. The application handle is not used.
 */
#include "contribution/commands.hpp"

#include "contribution/report.hpp"
#include "store/sections.hpp"

namespace vellumark::contribution {

std::expected<nlohmann::ordered_json, std::string>
resolve_contribution_command(const ResolveContributionArgs& args, handler::AppHandle&) {
  const auto& response = args.response_text;
  const auto& pack = args.context_pack_path;
  auto report = contribution::resolve_contribution(response, pack);
  if (!report)
    return std::unexpected(report.error());
  return contribution::report_json(*report);
}

std::expected<nlohmann::ordered_json, std::string>
generate_contribution_report_command(const GenerateContributionReportArgs& args,
                                     handler::AppHandle&) {
  const auto& response = args.response_text;
  const auto& pack = args.context_pack_path;
  const auto& output = args.output_path;
  auto text = contribution::generate_contribution_report(response, pack, output);
  if (!text)
    return std::unexpected(text.error());
  // The text is wrapped as one string value, not parsed, so its indentation reaches the caller
  // intact.
  return nlohmann::ordered_json(std::move(*text));
}

// Parses the record's written text back; ordered_json keeps the keys in the order parsed, where
// nlohmann's plain json type would sort them.
std::expected<nlohmann::ordered_json, std::string>
query_provenance_command(const QueryProvenanceArgs& args, handler::AppHandle&) {
  const auto& section = args.section_id;
  auto record = store::query_provenance(section);
  if (!record)
    return std::unexpected(record.error());
  // The store's one writer of the record decides its keys and their order.
  return nlohmann::ordered_json::parse(store::write_provenance_record_json(*record));
}

} // namespace vellumark::contribution
