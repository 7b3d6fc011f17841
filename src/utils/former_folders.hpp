#pragma once
// The places where earlier versions kept the application's folders, under HOME as another
// desktop lays a home out, and their one move to the desktop's own base directories.

#include "utils/paths.hpp"

namespace vellumark::utils {

// HOME/Library/Application Support/Vellumark.
PathResult former_app_support_dir();
// HOME/Documents/Vellumark Library.
PathResult former_library_dir();

// Moves each former folder to the place get_app_support_dir or get_vellumark_library_dir gives,
// when it exists and nothing stands at the new place: a rename, or across file systems a copy
// that is put in place whole before the former folder is removed. A failure leaves the former
// folder whole and is logged; when both exist, neither is touched. Runs before anything opens a
// file in these folders.
void move_former_folders();

} // namespace vellumark::utils
