// Start-up: the token store, the client check, the application context on its own thread, then
// the shell, handed the command table, with its single-instance handling, menu, window and event
// loop.
#include "accounts/endpoints.hpp"
#include "app/startup.hpp"

#ifdef VELLUMARK_HAVE_SHELL
#include "app/command_table.hpp"
#include "shell/app_context.hpp"
#include "shell/application.hpp"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A WebDriver session may point every remote service the backend talks to at one fake server on
// this machine; an ordinary run never reads the variable.
void point_remote_services_at_test_server() {
  const char* base = std::getenv("VELLUMARK_TEST_REMOTE_BASE");
  if (base == nullptr || *base == '\0')
    return;
  const std::string b(base);
  vellumark::accounts::set_remote_endpoints({.google_accounts = b,
                                             .google_people = b,
                                             .google_gmail = b,
                                             .google_drive = b,
                                             .microsoft_identity = b,
                                             .microsoft_graph = b});
}

} // namespace

int main(int argc, char** argv) {
  // "--automation" is for WebDriver sessions only; it is taken out before the shell sees the
  // arguments, and the inspector port stays closed without it.
  bool automation = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  if (!automation)
    unsetenv("WEBKIT_INSPECTOR_SERVER");
  else
    point_remote_services_at_test_server();

  if (auto ready = vellumark::app::prepare_for_commands(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    return 1;
  }

#ifdef VELLUMARK_HAVE_SHELL
  auto context =
      vellumark::shell::build_context_on_startup_thread(vellumark::shell::embedded_assets());
  return vellumark::shell::run_application(static_cast<int>(args.size()) - 1, args.data(),
                                           std::move(context), vellumark::app::command_table(),
                                           {automation});
#else
  (void)automation;
  std::fputs("[vellumark] this build has no desktop shell\n", stderr);
  return 0;
#endif
}
