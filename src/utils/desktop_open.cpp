#include "utils/desktop_open.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vellumark::utils {

std::expected<void, DesktopOpenError> open_with_desktop(const std::filesystem::path& target) {
  std::string program(kDesktopOpener);
  std::string argument = target.native();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0)
    return std::unexpected(DesktopOpenError{false, std::strerror(rc)});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(DesktopOpenError{true, std::strerror(errno)});
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return {};
  if (WIFEXITED(status))
    return std::unexpected(DesktopOpenError{
        true, fmt::format("{} exited with status {}", program, WEXITSTATUS(status))});
  return std::unexpected(DesktopOpenError{
      true, fmt::format("{} was stopped by signal {}", program, WTERMSIG(status))});
}

} // namespace vellumark::utils
