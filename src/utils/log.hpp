#pragma once
// Diagnostics: one line on standard error, "[area] message"; warnings and errors are wrapped as
// "[WARN] {}" and "[ERROR] {}". Never pass a token, a secret or a full authorization URL.

#include <functional>
#include <string>
#include <string_view>

namespace vellumark::utils {

void log_info(std::string_view area, std::string_view message);
void log_warn(std::string_view area, std::string_view message);
void log_error(std::string_view area, std::string_view message);
// A line written exactly as given (already tagged).
void log_raw(std::string_view line);

// Account identifiers appear in logs cut to their first 8 characters.
std::string short_account_id(std::string_view id);

// Tests capture the lines instead of writing them; nullptr restores standard error.
void set_log_sink_for_tests(std::function<void(std::string_view)> sink);

} // namespace vellumark::utils
