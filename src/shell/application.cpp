// The shell's entry: the running shell's state, the dispatcher over the table it was handed,
// then the single instance with its menu and window until the loop ends.
#include "shell/application.hpp"

#include "accounts/endpoints.hpp"
#include "shell/scripted_dialogs.hpp"
#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace vellumark::shell {

namespace {

// A WebDriver session may point every remote service the backend signs in with at one fake
// server on this machine; an ordinary run never reads the variable.
constexpr const char* kRemoteBaseVariable = "VELLUMARK_TEST_REMOTE_BASE";

void point_remote_services_at_test_server() {
  const char* base = std::getenv(kRemoteBaseVariable);
  if (base == nullptr || *base == '\0')
    return;
  const std::string b(base);
  accounts::set_remote_endpoints({b, b, b, b});
}

} // namespace

int run_application(int argc, char** argv, AppContext context,
                    std::span<const CommandEntry> commands, ShellOptions options) {
  auto shell = std::make_unique<Shell>();
  shell->context = std::move(context);
  shell->options = options;
  shell->dispatcher = std::make_unique<Dispatcher>(commands);
  if (options.automation) {
    if (const char* answers = std::getenv(kDialogAnswersVariable))
      shell->dialog_answers = answers;
    point_remote_services_at_test_server();
  }

  if (!register_single_instance(shell.get()))
    return 1;
  const int status = run_single_instance(shell.get(), argc, argv);
  // Work that commands left running ends with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

} // namespace vellumark::shell
