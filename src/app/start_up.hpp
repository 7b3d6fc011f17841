#pragma once
// What the first instance of the application does once, before any command can run.

namespace vellumark {

// Repairs what a killed process left: projects still marked as being built.
void repair_after_unclean_exit();

} // namespace vellumark
