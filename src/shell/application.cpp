// The shell's entry: the running shell's state, the dispatcher over the table it was handed,
// then the single instance with its menu and window until the loop ends.
#include "shell/application.hpp"

#include "shell/scripted_dialogs.hpp"
#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vellumark::shell {

int run_application(int argc, char** argv, AppContext context,
                    std::span<const app::CommandEntry> commands, ShellOptions options) {
  auto shell = std::make_unique<Shell>();
  shell->context = std::move(context);
  shell->options = options;
  shell->dispatcher = std::make_unique<app::Dispatcher>(commands);
  if (options.automation) {
    if (const char* answers = std::getenv(kDialogAnswersVariable))
      shell->dialog_answers = answers;
  }

  // Before GTK starts: it names the window's class after the program.
  g_set_prgname(shell->context.window_class.c_str());
  if (!register_single_instance(shell.get()))
    return 1;
  const int status = run_single_instance(shell.get(), argc, argv);
  // Work that commands left running ends with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

} // namespace vellumark::shell
