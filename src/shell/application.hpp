#pragma once
// The desktop shell: one GtkApplication (single instance over the session bus), the menu, the
// window "main" with its web view, the application scheme serving the embedded assets, the
// command bridge and event delivery.

#include "app/command_table.hpp"
#include "shell/app_context.hpp"

#include <span>

namespace vellumark::shell {

struct ShellOptions {
  // Started by a WebDriver session: the window is created under automation, the process never
  // hands itself over to another instance, and dialogs may take scripted answers
  // (shell/scripted_dialogs.hpp).
  bool automation = false;
};

// Registers the shell, builds the menu and the window, runs the event loop; the page's commands
// are dispatched through `commands`. A later launch hands its arguments to the running instance
// and returns 0 without opening a window.
int run_application(int argc, char** argv, AppContext context,
                    std::span<const app::CommandEntry> commands, ShellOptions options);

} // namespace vellumark::shell
