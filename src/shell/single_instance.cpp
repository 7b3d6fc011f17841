// One running instance per session: the first launch opens the window, a later one hands its
// links over to it and exits. An automated instance always runs on its own.
#include "app/startup.hpp"
#include "shell/deep_links.hpp"
#include "shell/shell.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace vellumark::shell {

namespace {

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const std::vector<std::string> args = arguments_of(command_line);
  const std::vector<std::string> links = vellumark_links(args);
  if (!g_application_command_line_get_is_remote(command_line)) {
    // The first launch: links the system opened the application with become the current ones.
    if (shell->window == nullptr)
      create_window(shell);
    if (!links.empty()) {
      shell->current_links = links;
      shell->handle.emit("deep-link://new-url", links);
    }
    return 0;
  }
  // A later launch: its links go to the page; the working directory is not used.
  if (!links.empty())
    shell->handle.emit("deep-link://new-url", links);
  if (shell->window != nullptr)
    gtk_window_present(GTK_WINDOW(shell->window));
  return 0;
}

} // namespace

bool register_single_instance(Shell* shell) {
  shell->app =
      gtk_application_new(shell->context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), shell);
  // Only the first instance starts up: no build of this application runs yet, so a status
  // left "in_progress" belongs to a build that was killed.
  g_signal_connect(shell->app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     app::repair_after_unclean_exit();
                     install_menu(static_cast<Shell*>(data));
                   }),
                   shell);

  if (shell->options.automation) {
    // An automated instance never hands itself over to one that already runs.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(shell->app), nullptr, &error)) {
      std::fprintf(stderr, "[vellumark] failed to run the application: %s\n",
                   error ? error->message : "unknown error");
      if (error)
        g_error_free(error);
      return false;
    }
    if (g_application_get_is_remote(G_APPLICATION(shell->app))) {
      std::fprintf(stderr, "[vellumark] another instance is running; automation needs its own\n");
      return false;
    }
  }
  return true;
}

int run_single_instance(Shell* shell, int argc, char** argv) {
  const int status = g_application_run(G_APPLICATION(shell->app), argc, argv);
  shell->view = nullptr;
  g_object_unref(shell->app);
  return status;
}

} // namespace vellumark::shell
