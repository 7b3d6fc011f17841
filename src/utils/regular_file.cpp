/*
 * Opens the path first and checks the descriptor afterwards, so the type tested and the status
 * handed out belong to the file the caller will read, even if the path is replaced meanwhile.
 */
#include "utils/regular_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::utils {

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path,
                                                  struct stat* status) {
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer; it changes nothing for a regular
  // file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? std::string(std::strerror(EISDIR))
                                               : std::string(kNotRegularFile));
  }
  // Written on success only.
  if (status != nullptr)
    *status = st;
  return fd;
}

} // namespace vellumark::utils
