#include "contribution/commands.hpp"

#include "contribution/report.hpp"
#include "handler/arg_decode.hpp"
#include "store/sections.hpp"

namespace vellumark::contribution {

std::expected<nlohmann::ordered_json, std::string>
resolve_contribution_command(const nlohmann::json& args, handler::AppHandle&) {
  constexpr std::string_view kName = "resolve_contribution_command";
  auto response = handler::required_arg<std::string>(args, "responseText", kName);
  if (!response)
    return std::unexpected(response.error());
  auto pack = handler::required_arg<std::string>(args, "contextPackPath", kName);
  if (!pack)
    return std::unexpected(pack.error());
  auto report = contribution::resolve_contribution(*response, *pack);
  if (!report)
    return std::unexpected(report.error());
  return contribution::report_json(*report);
}

std::expected<nlohmann::ordered_json, std::string>
generate_contribution_report_command(const nlohmann::json& args, handler::AppHandle&) {
  constexpr std::string_view kName = "generate_contribution_report_command";
  auto response = handler::required_arg<std::string>(args, "responseText", kName);
  if (!response)
    return std::unexpected(response.error());
  auto pack = handler::required_arg<std::string>(args, "contextPackPath", kName);
  if (!pack)
    return std::unexpected(pack.error());
  auto output = handler::optional_arg<std::string>(args, "outputPath", kName);
  if (!output)
    return std::unexpected(output.error());
  auto text = contribution::generate_contribution_report(*response, *pack, *output);
  if (!text)
    return std::unexpected(text.error());
  return nlohmann::ordered_json(std::move(*text));
}

std::expected<nlohmann::ordered_json, std::string>
query_provenance_command(const nlohmann::json& args, handler::AppHandle&) {
  auto section = handler::required_arg<std::string>(args, "sectionId", "query_provenance_command");
  if (!section)
    return std::unexpected(section.error());
  auto record = store::query_provenance(*section);
  if (!record)
    return std::unexpected(record.error());
  // The store's one writer of the record decides its keys and their order.
  return nlohmann::ordered_json::parse(store::write_provenance_record_json(*record));
}

} // namespace vellumark::contribution