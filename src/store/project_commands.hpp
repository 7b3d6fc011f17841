#pragma once
// Listing, creating, opening, health-checking, editing and deleting projects, and showing a
// project's output folder.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"
#include "utils/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vellumark::store {

// The partial update of `update_project`: a present key changes its field; null is absent.
struct ProjectUpdates {
  std::optional<std::string> project_name;
  std::optional<std::string> project_source_type;
  std::optional<std::string> project_root_path;
  std::optional<std::string> project_root_type;
  std::optional<std::string> project_status;
  std::optional<std::vector<std::string>> selected_paths;
  std::optional<std::vector<std::string>> excluded_paths;
  std::optional<std::vector<std::string>> last_synced_paths;
  std::optional<std::string> custom_instructions;
  std::optional<std::map<std::string, std::string>> custom_labels;
  std::optional<bool> convert_markdown_sources;
  // Whether an export also writes the provenance kit.
  std::optional<bool> export_with_provenance;
};

// A project identifier names one folder under "projects": an empty one, "." or "..", or one with
// a slash or backslash is refused before anything on disk is touched.
std::expected<void, std::string> check_project_id(const std::string& project_id);

using Reply = std::expected<nlohmann::ordered_json, std::string>;

struct CreateProjectArgs {
  std::optional<std::string> name;
  std::optional<std::string> root_path;
  std::optional<std::string> root_type;
  static constexpr auto args() {
    return std::tuple{handler::arg("name", &CreateProjectArgs::name),
                      handler::arg("rootPath", &CreateProjectArgs::root_path),
                      handler::arg("rootType", &CreateProjectArgs::root_type)};
  }
};

struct UpdateProjectArgs {
  std::string project_id;
  ProjectUpdates updates;
  static constexpr auto args() {
    return std::tuple{handler::arg("projectId", &UpdateProjectArgs::project_id),
                      handler::arg("updates", &UpdateProjectArgs::updates)};
  }
};

Reply list_projects(const handler::NoArgs& args, handler::AppHandle& app);
Reply create_project(const CreateProjectArgs& args, handler::AppHandle& app);
Reply load_project(const handler::ProjectArgs& args, handler::AppHandle& app);
Reply load_project_summary(const handler::ProjectArgs& args, handler::AppHandle& app);
Reply update_project(const UpdateProjectArgs& args, handler::AppHandle& app);
Reply delete_project(const handler::ProjectArgs& args, handler::AppHandle& app);
Reply delete_all_projects(const handler::NoArgs& args, handler::AppHandle& app);
Reply open_in_finder(const handler::ProjectArgs& args, handler::AppHandle& app);

// Run once when the application starts, before any build can: a project still marked
// "in_progress" was being built by a process that was killed. Its pack is the one the last
// finished build left, so it gets "complete" when a build ever finished, else "not_started".
// The number of projects repaired.
std::size_t repair_interrupted_builds();

} // namespace vellumark::store
namespace vellumark::utils::json {

template <> struct Decode<store::ProjectUpdates> {
  static constexpr std::string_view expected = "struct ProjectUpdates";
  static std::expected<store::ProjectUpdates, std::string> from(Node n);
};

} // namespace vellumark::utils::json
