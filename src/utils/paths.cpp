#include "utils/paths.hpp"

#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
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

// A folder and the word its failure names it by.
struct NamedDir {
  fs::path path;
  std::string_view name;
};

// Creates the folders in order; a failure reads "Failed to create {name} directory: {error}".
std::expected<void, std::string> create_named_dirs(std::initializer_list<NamedDir> dirs) {
  for (const NamedDir& d : dirs) {
    if (auto ok = create_dirs(d.path); !ok)
      return std::unexpected(fmt::format("Failed to create {} directory: {}", d.name, ok.error()));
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

// The value of a base-directory variable; the XDG rules ignore one that is empty or relative, and
// so does the rest of the desktop.
std::optional<fs::path> absolute_env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/' || !is_valid_utf8(value))
    return std::nullopt;
  return fs::path(value);
}

// user-dirs.dirs is a few lines written by the desktop's own tool; anything larger is not it.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

// The XDG_DOCUMENTS_DIR line of user-dirs.dirs: `XDG_DOCUMENTS_DIR="$HOME/Dokumente"` or an
// absolute path in double quotes, with backslash escapes as a shell reads them. Other forms are
// skipped, as the desktop's own readers skip them.
std::optional<fs::path> documents_entry(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with(kKey))
      continue;
    line.remove_prefix(kKey.size());
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with('='))
      continue;
    line.remove_prefix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with('"'))
      continue;
    line.remove_prefix(1);
    const bool relative = line.starts_with("$HOME");
    if (relative)
      line.remove_prefix(5);
    else if (!line.starts_with('/'))
      continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size())
        ++i;
      value += line[i];
    }
    if (!closed || !is_valid_utf8(value) || (relative && !value.empty() && value[0] != '/'))
      continue;
    while (value.size() > 1 && value.back() == '/')
      value.pop_back();
    // "$HOME" alone is how the desktop says the folder is switched off: the home itself.
    if (!relative)
      found = fs::path(value);
    else if (value.empty() || value == "/")
      found = home;
    else
      found = home / value.substr(1);
    // The last such line wins, as for any shell assignment: the loop goes on.
  }
  return found;
}

} // namespace

PathResult home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home))
    return std::unexpected(std::string(kNoHome));
  return fs::path(home);
}

PathResult user_data_dir() {
  auto home = home_dir();
  if (!home)
    return home;
  if (auto set = absolute_env_dir("XDG_DATA_HOME"))
    return *set;
  return *home / ".local" / "share";
}

PathResult user_documents_dir() {
  auto home = home_dir();
  if (!home)
    return home;
  const fs::path config = absolute_env_dir("XDG_CONFIG_HOME").value_or(*home / ".config");
  if (auto text = read_file(config / "user-dirs.dirs", kUserDirsLimit)) {
    if (auto documents = documents_entry(*text, *home))
      return *documents;
  }
  return *home / "Documents";
}

PathResult get_app_support_dir() {
  auto dir = user_data_dir();
  if (!dir)
    return dir;
  return *dir / "Vellumark";
}

PathResult ensure_app_support_dir() {
  auto dir = get_app_support_dir();
  if (!dir)
    return dir;
  if (auto ok = create_named_dirs(
          {{*dir, "app support"}, {*dir / "projects", "projects"}, {*dir / "logs", "logs"}});
      !ok) {
    return std::unexpected(ok.error());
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
  auto dir = user_documents_dir();
  if (!dir)
    return dir;
  return *dir / "Vellumark Library";
}

PathResult ensure_vellumark_directories(std::string_view folder_name) {
  auto dir = project_output_dir(folder_name);
  if (!dir)
    return dir;
  if (auto ok = create_named_dirs({{*dir, "vellumark project"},
                                   {*dir / "combined", "combined"},
                                   {*dir / "individual", "individual"}});
      !ok) {
    return std::unexpected(ok.error());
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
