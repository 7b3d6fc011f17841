#pragma once
// Hands a file, folder or address to the application the desktop opens it with (its default
// handler, as the file manager would choose it), and the check of the addresses the page may open.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::utils {

// Returns once the handler was started; the error is the desktop's own text ("No application is
// registered as handling this file"). The path or address reaches the handler as one argument; no
// shell sees it.
std::expected<void, std::string> open_with_desktop(const std::filesystem::path& target);
std::expected<void, std::string> open_uri_with_desktop(std::string_view uri);

// Only http and https addresses with a host, and mailto: addresses, are handed to the opener:
// the page's `open_url` and the links the window passes to the browser both ask here.
std::expected<void, std::string> check_openable_url(std::string_view url);

} // namespace vellumark::utils
