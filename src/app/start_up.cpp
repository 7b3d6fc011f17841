/*
 * Hands the repair after an unclean exit to the project commands.
 */
#include "app/start_up.hpp"

#include "store/project_commands.hpp"

namespace vellumark {

void repair_after_unclean_exit() {
  commands::repair_interrupted_builds();
}

} // namespace vellumark
