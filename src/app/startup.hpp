#pragma once
// The start-up steps that come before the first command. The application and the test tool both
// run them, so a command meets the same prepared state in either.

#include <expected>
#include <string>

namespace vellumark::app {

// Moves the application's folders from where earlier versions kept them (once, when only the
// former ones exist), creates the token store's tables when they are missing (a failure is logged
// and left to the account commands to report) and checks the compiled-in Google client. An error is
// the text that ends start-up.
std::expected<void, std::string> prepare_for_commands();

// Repairs what a killed process left: projects still marked as being built. Only the first
// instance of the application runs it, before any build can start.
void repair_after_unclean_exit();

} // namespace vellumark::app