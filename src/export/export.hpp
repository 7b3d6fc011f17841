#pragma once
// The export commands of the page: `export_llm_context` writes a bundle of a current pack and
// records the export baseline; `export_llm_context_shape` tells, without writing anything, how
// many part files an export would write now and whether it would take its index from the
// pack's navigation file.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "store/metadata.hpp"
#include "utils/concurrency.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace vellumark::export_ {

// Progress values from the export's stages to the one thread that emits them.
using ExportProgressChannel = utils::Channel<nlohmann::json>;

// Emits every value of the channel as "sv://export-progress", in order, until it is closed and
// empty. A failed emit is ignored.
void forward_export_progress(handler::AppHandle& app, ExportProgressChannel& channel);

struct ExportLlmContextShape {
  std::uint64_t part_count = 1;
  bool uses_nav_layout = false;
  bool operator==(const ExportLlmContextShape&) const = default;
};

// The reading steps of the bundle writer for the project's pack, without choosing a folder,
// sending or writing.
std::expected<ExportLlmContextShape, std::string>
compute_export_shape(const store::ProjectMetadata& project);

struct ExportLlmContextArgs {
  std::string project_id;
  std::optional<std::string> save_path;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &ExportLlmContextArgs::project_id),
                      handler::arg("savePath", &ExportLlmContextArgs::save_path)};
  }
};

// {projectId, savePath?}: {export_dir, primary_output_path}.
std::expected<nlohmann::ordered_json, std::string>
export_llm_context(const ExportLlmContextArgs& args, handler::AppHandle& app);
// {projectId}: {part_count, uses_nav_layout}.
std::expected<nlohmann::ordered_json, std::string>
export_llm_context_shape(const handler::ProjectArgs& args, handler::AppHandle& app);

} // namespace vellumark::export_