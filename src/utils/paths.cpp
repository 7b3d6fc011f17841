#include "utils/paths.hpp"

#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace vellumark::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoHome = "HOME environment variable not set";

// A project identifier or output folder name is exactly one path component; anything else
// ("", ".", "..", a slash) would point a clear or a delete at far more than one project.
std::expected<void, std::string> check_component(std::string_view kind, std::string_view name) {
  if (is_plain_name(name) && is_valid_utf8(name) && name.find('\0') == std::string_view::npos) {
    return {};
  }
  return std::unexpected(
      fmt::format("Invalid {} {}: expected a single folder name", kind, debug_quote(name)));
}

std::expected<void, std::string> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(ec.message());
  // create_directories reports success for an existing file of that name only on some
  // platforms; insist on a folder.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

PathResult project_output_dir(std::string_view folder_name) {
  auto library = get_vellumark_library_dir();
  if (!library)
    return library;
  if (auto ok = check_component("output folder name", folder_name); !ok) {
    return std::unexpected(ok.error());
  }
  return *library / fs::path(std::string(folder_name));
}

bool is_lower_zip(const fs::path& p) {
  const auto ext = extension_utf8(p);
  return ext && *ext == "zip";
}

// Removes every entry of one output subfolder; single removal failures are warnings.
std::expected<void, std::string> empty_subfolder(const fs::path& dir, std::string_view label) {
  std::error_code ec;
  if (!fs::exists(dir, ec))
    return {};
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to read {} directory: {}", label, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    const fs::path entry = it->path();
    std::error_code sec;
    if (fs::is_regular_file(entry, sec)) {
      std::error_code rec;
      if (!fs::remove(entry, rec) || rec) {
        log_raw(fmt::format("Warning: Failed to remove file {}: {}", debug_quote(entry.string()),
                            rec ? rec.message() : "not removed"));
      }
    } else if (fs::is_directory(entry, sec)) {
      std::error_code rec;
      // remove_all removes a link itself and never follows it.
      if (fs::remove_all(entry, rec) == static_cast<std::uintmax_t>(-1) || rec) {
        log_raw(fmt::format("Warning: Failed to remove directory {}: {}",
                            debug_quote(entry.string()), rec.message()));
      }
    }
  }
  if (ec)
    return std::unexpected(fmt::format("Failed to read {} directory: {}", label, ec.message()));
  return {};
}

} // namespace

PathResult home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home))
    return std::unexpected(std::string(kNoHome));
  return fs::path(home);
}

PathResult get_app_support_dir() {
  auto home = home_dir();
  if (!home)
    return home;
  return *home / "Library" / "Application Support" / "Vellumark";
}

PathResult ensure_app_support_dir() {
  auto dir = get_app_support_dir();
  if (!dir)
    return dir;
  if (auto ok = create_dirs(*dir); !ok) {
    return std::unexpected("Failed to create app support directory: " + ok.error());
  }
  if (auto ok = create_dirs(*dir / "projects"); !ok) {
    return std::unexpected("Failed to create projects directory: " + ok.error());
  }
  if (auto ok = create_dirs(*dir / "logs"); !ok) {
    return std::unexpected("Failed to create logs directory: " + ok.error());
  }
  return dir;
}

PathResult get_project_dir(std::string_view project_id) {
  if (auto ok = check_component("project id", project_id); !ok)
    return std::unexpected(ok.error());
  auto dir = ensure_app_support_dir();
  if (!dir)
    return dir;
  return *dir / "projects" / fs::path(std::string(project_id));
}

PathResult get_metadata_path(std::string_view project_id) {
  auto dir = get_project_dir(project_id);
  if (!dir)
    return dir;
  return *dir / ".vellumark.json";
}

PathResult get_vellumark_library_dir() {
  auto home = home_dir();
  if (!home)
    return home;
  return *home / "Documents" / "Vellumark Library";
}

PathResult ensure_vellumark_directories(std::string_view folder_name) {
  auto dir = project_output_dir(folder_name);
  if (!dir)
    return dir;
  if (auto ok = create_dirs(*dir); !ok) {
    return std::unexpected("Failed to create vellumark project directory: " + ok.error());
  }
  if (auto ok = create_dirs(*dir / "combined"); !ok) {
    return std::unexpected("Failed to create combined directory: " + ok.error());
  }
  if (auto ok = create_dirs(*dir / "individual"); !ok) {
    return std::unexpected("Failed to create individual directory: " + ok.error());
  }
  return dir;
}

std::expected<void, std::string> clear_vellumark_directory(std::string_view folder_name) {
  auto dir = project_output_dir(folder_name);
  if (!dir)
    return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(*dir, ec))
    return {};
  if (auto ok = empty_subfolder(*dir / "combined", "combined"); !ok)
    return ok;
  if (auto ok = empty_subfolder(*dir / "individual", "individual"); !ok)
    return ok;

  fs::directory_iterator it(*dir, ec);
  if (ec)
    return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    const fs::path entry = it->path();
    std::error_code sec;
    if (!fs::is_regular_file(entry, sec) || !is_lower_zip(entry))
      continue;
    std::error_code rec;
    if (!fs::remove(entry, rec) || rec) {
      log_raw(fmt::format("Warning: Failed to remove zip file {}: {}", debug_quote(entry.string()),
                          rec ? rec.message() : "not removed"));
    }
  }
  return {};
}

} // namespace vellumark::utils
