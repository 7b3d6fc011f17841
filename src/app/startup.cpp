/*
 * Runs the start-up steps in a fixed order: the folder move, the token store, then the check of
 * the compiled-in Google client. Only that last step can return an error; trouble in the token
 * store is written to stderr and start-up carries on. The repair of interrupted builds is a
 * separate call.
 */
#include "app/startup.hpp"

#include "store/google_oauth_config.hpp"
#include "store/project_commands.hpp"
#include "store/secure_storage.hpp"
#include "utils/former_folders.hpp"

#include <cstdio>

namespace vellumark::app {

namespace {

void prepare_token_store() {
  namespace secure_storage = store::secure_storage;
  // A failure here does not stop the function: the count below is still tried and logs its own
  // error.
  if (auto ready = secure_storage::init_storage_schema(); !ready) {
    std::fprintf(stderr, "Warning: Failed to initialize secure storage schema: %s\n",
                 ready.error().c_str());
  }
  if (auto counts = secure_storage::count_stored_accounts()) {
    std::fprintf(stderr, "[secure_storage] found %llu google accounts, %llu microsoft accounts\n",
                 static_cast<unsigned long long>(counts->first),
                 static_cast<unsigned long long>(counts->second));
  } else {
    std::fprintf(stderr, "[secure_storage] could not count account rows: %s\n",
                 counts.error().c_str());
  }
}

} // namespace

std::expected<void, std::string> prepare_for_commands() {
  // Before the token store below creates the new application-support folder.
  utils::move_former_folders();
  prepare_token_store();
  namespace oauth = store::google_oauth_config;
  if (auto ok = oauth::check_compiled_google_client_id(); !ok) {
    return std::unexpected("Fatal Google OAuth config error: " + oauth::message(ok.error()));
  }
  return {};
}

void repair_after_unclean_exit() {
  store::repair_interrupted_builds();
}

} // namespace vellumark::app
