/*
 * Puts a staged folder under the live name by renaming, which needs both on one file system. The
 * single-step forms of `renameat2` come first; plain renames follow only when the error says the
 * flag is not supported, and other errors go back to the caller.
 */
#include "utils/folder_swap.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace vellumark::utils {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

bool unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

} // namespace

std::expected<void, std::string>
swap_folder_into_place(const fs::path& staged, const fs::path& live, const fs::path& aside) {
  struct stat st {};
  // `lstat` does not follow links, so a dangling link at `live` counts as existing.
  if (::lstat(live.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(errno_text());
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (!unsupported(errno))
      return std::unexpected(errno_text());
    if (std::rename(staged.c_str(), live.c_str()) != 0)
      return std::unexpected(errno_text());
    return {};
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ec;
    // After the exchange `staged` names the earlier folder. If this rename fails, that folder
    // stays there and the swap still counts as done.
    fs::rename(staged, aside, ec);
    return {};
  }
  if (!unsupported(errno))
    return std::unexpected(errno_text());
  if (std::rename(live.c_str(), aside.c_str()) != 0)
    return std::unexpected(errno_text());
  if (std::rename(staged.c_str(), live.c_str()) != 0) {
    // Taken before the rename back, which may overwrite errno.
    const std::string error = errno_text();
    std::rename(aside.c_str(), live.c_str());
    return std::unexpected(error);
  }
  return {};
}

} // namespace vellumark::utils
