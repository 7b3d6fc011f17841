#pragma once
// The pack build command and its cancel command.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <tuple>

namespace vellumark::pack {

using VellumarkReply = std::expected<nlohmann::ordered_json, std::string>;

struct VellumarkProjectArgs {
  std::string project_id;
  std::optional<bool> enable_summaries;
  std::optional<bool> force_full;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &VellumarkProjectArgs::project_id),
                      handler::arg("enableSummaries", &VellumarkProjectArgs::enable_summaries),
                      handler::arg("forceFull", &VellumarkProjectArgs::force_full)};
  }
};

// {projectId, enableSummaries?, forceFull?}: builds the project's pack; replies null. Progress and
// completion reach the page as events.
VellumarkReply vellumark_project(const VellumarkProjectArgs& args, handler::AppHandle& app);
// Asks every running build to stop at its next item; replies true.
VellumarkReply cancel_vellumark(const handler::NoArgs& args, handler::AppHandle& app);

} // namespace vellumark::pack