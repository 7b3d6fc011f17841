#include "utils/former_folders.hpp"

#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vellumark::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArea = "folders";

std::string shown(const fs::path& p) {
  return debug_quote(lossy_utf8(p.native()));
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A rename that never replaces what stands at `to` (rename(2) would replace an empty folder).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS)
    return {err, std::generic_category()};
  // A file system without the flag: the check and the rename are two steps there.
  if (present(to))
    return std::make_error_code(std::errc::file_exists);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Across file systems: a copy beside the new place, renamed into it once whole, and only then
// the former folder removed. Until that rename the former folder is all there is.
bool copy_then_remove(const fs::path& from, const fs::path& to) {
  const fs::path staged =
      to.parent_path() /
      fmt::format(".{}.moving-{}", lossy_utf8(to.filename().native()), uuid_v4().substr(0, 8));
  std::error_code ec;
  fs::copy(from, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec)
    ec = rename_no_replace(staged, to);
  if (ec) {
    log_error(kArea, fmt::format("Could not copy {} to {}: {}; it stays where it is", shown(from),
                                 shown(to), ec.message()));
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return false;
  }
  fs::remove_all(from, ec);
  if (ec) {
    log_warn(kArea, fmt::format("Copied {} to {} but could not remove it: {}", shown(from),
                                shown(to), ec.message()));
  }
  return true;
}

void move_once(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (from == to || !fs::is_directory(from, ec))
    return;
  if (present(to)) {
    log_warn(kArea, fmt::format("Both {} and {} exist; the first is left as it is and not used",
                                shown(from), shown(to)));
    return;
  }
  fs::create_directories(to.parent_path(), ec);
  if (ec) {
    log_error(kArea, fmt::format("Could not move {} to {}: {}; it stays where it is", shown(from),
                                 shown(to), ec.message()));
    return;
  }
  ec = rename_no_replace(from, to);
  if (ec == std::errc::cross_device_link) {
    if (copy_then_remove(from, to))
      log_info(kArea, fmt::format("Moved {} to {}", shown(from), shown(to)));
    return;
  }
  if (ec) {
    log_error(kArea, fmt::format("Could not move {} to {}: {}; it stays where it is", shown(from),
                                 shown(to), ec.message()));
    return;
  }
  log_info(kArea, fmt::format("Moved {} to {}", shown(from), shown(to)));
}

// The folders that held the former application-support folder go once they are empty, so that a
// home keeps no "Library" folder that only this application made. A folder with anything else in
// it stays.
void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec)
    fs::remove(dir, ec);
}

} // namespace

PathResult former_app_support_dir() {
  auto home = home_dir();
  if (!home)
    return home;
  return *home / "Library" / "Application Support" / "Vellumark";
}

PathResult former_library_dir() {
  auto home = home_dir();
  if (!home)
    return home;
  return *home / "Documents" / "Vellumark Library";
}

void move_former_folders() {
  const auto old_support = former_app_support_dir();
  const auto support = get_app_support_dir();
  if (old_support && support) {
    move_once(*old_support, *support);
    remove_if_empty(old_support->parent_path());
    remove_if_empty(old_support->parent_path().parent_path());
  }
  const auto old_library = former_library_dir();
  const auto library = get_vellumark_library_dir();
  if (old_library && library)
    move_once(*old_library, *library);
}

} // namespace vellumark::utils
