#pragma once
// Showing a written export in the desktop's file manager, and the package command that is
// registered with the export commands but does nothing.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <tuple>

namespace vellumark::export_ {

// Opens a file-manager window on the file's folder with the file selected: the file manager's
// ShowItems over the session bus, else the folder handed to the desktop's default handler. Waits until the request
// was handed over.
std::expected<void, std::string> reveal_file_in_file_manager(const std::filesystem::path& path);

struct RevealExportInFinderArgs {
  std::string primary_output_path;
  static constexpr auto args() {
    return std::tuple{
        handler::arg("primaryOutputPath", &RevealExportInFinderArgs::primary_output_path)};
  }
};

// {"primaryOutputPath"}: null, or the reveal's error.
std::expected<nlohmann::ordered_json, std::string>
reveal_export_in_finder(const RevealExportInFinderArgs& args, handler::AppHandle& app);

struct ExportPackageArgs {
  std::string project_id;
  std::string output_path;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &ExportPackageArgs::project_id),
                      handler::arg("outputPath", &ExportPackageArgs::output_path)};
  }
};

// {"projectId", "outputPath"}: always "Not implemented".
std::expected<nlohmann::ordered_json, std::string> export_package(const ExportPackageArgs& args,
                                                                  handler::AppHandle& app);

} // namespace vellumark::export_