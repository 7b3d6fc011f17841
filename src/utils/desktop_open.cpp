#include "utils/desktop_open.hpp"

#include "utils/text.hpp"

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

std::expected<void, std::string> check_openable_url(std::string_view url) {
  const std::string refused = "only http, https and mailto addresses can be opened";
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F)
      return std::unexpected("the address holds a space or a control character");
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(refused);
  const std::string scheme = ascii_lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto")
    return rest.empty() ? std::unexpected(std::string("the mailto address is empty"))
                        : std::expected<void, std::string>{};
  if (scheme != "http" && scheme != "https")
    return std::unexpected(refused);
  if (!rest.starts_with("//"))
    return std::unexpected(std::string("the address has no host"));
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.empty() || host.starts_with(':'))
    return std::unexpected(std::string("the address has no host"));
  return {};
}

} // namespace vellumark::utils
