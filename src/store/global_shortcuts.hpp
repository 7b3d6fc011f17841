#pragma once
// Saved source locations shared by every project, kept in "global_shortcuts.json" in the
// application-support folder, and the one-time merge of the per-project lists of older versions.

#include "store/metadata.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::store {

// An absent or undecodable file reads as an empty list.
std::expected<std::vector<ProjectShortcut>, std::string> read_global_shortcuts_file();
std::expected<void, std::string>
write_global_shortcuts_file(const std::vector<ProjectShortcut>& shortcuts);

// The file's list, after merging the older per-project lists once (recorded in the settings).
std::expected<std::vector<ProjectShortcut>, std::string> get_global_shortcuts();

} // namespace vellumark::store