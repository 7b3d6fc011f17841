/*
 * Finds commands by a linear, case-sensitive name search over one static table; an unknown name
 * gives a null pointer.
 */
#include "command_table.hpp"

namespace vellumark {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {};
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

} // namespace vellumark
