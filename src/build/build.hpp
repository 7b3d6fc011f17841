#pragma once
// The pack build command and its cancel command.

#include "handler/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace vellumark::build {

using VellumarkReply = std::expected<nlohmann::ordered_json, std::string>;

// {projectId, enableSummaries?, forceFull?}: builds the project's pack; replies null. Progress and
// completion reach the page as events.
VellumarkReply vellumark_project(const nlohmann::json& args, handler::AppHandle& app);
// Asks every running build to stop at its next item; replies true.
VellumarkReply cancel_vellumark(const nlohmann::json& args, handler::AppHandle& app);

} // namespace vellumark::build