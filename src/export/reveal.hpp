#pragma once
// Showing a written export in the desktop's file manager, and the package command that is
// registered with the export commands but does nothing.

#include "handler/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace vellumark::export_ {

// Opens a file-manager window on the file's folder with the file selected: the file manager's
// ShowItems over the session bus, else the folder handed to the desktop's default handler. Waits until the request
// was handed over.
std::expected<void, std::string> reveal_file_in_file_manager(const std::filesystem::path& path);

// {"primaryOutputPath"}: null, or the reveal's error.
std::expected<nlohmann::ordered_json, std::string>
reveal_export_in_finder(const nlohmann::json& args, handler::AppHandle& app);

// {"projectId", "outputPath"}: always "Not implemented".
std::expected<nlohmann::ordered_json, std::string> export_package(const nlohmann::json& args,
                                                                  handler::AppHandle& app);

} // namespace vellumark::export_