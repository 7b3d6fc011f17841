#pragma once
// Hands a file or folder to the desktop's opener (xdg-open) and waits for it to finish.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::utils {

inline constexpr std::string_view kDesktopOpener = "xdg-open";

struct DesktopOpenError {
  bool started = false; // whether the opener ran at all
  // Why it could not start, or how it ended: "xdg-open exited with status 3".
  std::string message;
};

// The path travels as one argument; no shell sees it.
std::expected<void, DesktopOpenError> open_with_desktop(const std::filesystem::path& target);

// Only http and https addresses with a host, and mailto: addresses, are handed to the opener:
// the page's `open_url` and the links the window passes to the browser both ask here.
std::expected<void, std::string> check_openable_url(std::string_view url);

} // namespace vellumark::utils
