#pragma once
// The compiled-in application context: identity, the one window, the deep-link scheme and the
// embedded assets. Built once per process, before the window exists, on a start-up thread of
// its own with an 8 MiB stack.

#include "shell/assets.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellumark::shell {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Vellumark";
  int width = 1200;
  int height = 800;
  // Below the default size, so that the window opens at its default and a person can make it
  // smaller: the page's layout holds down to this size.
  int min_width = 1024;
  int min_height = 700;
};

// The default window icon: 32 x 32 pixels, 8-bit RGBA, rows from the top.
inline constexpr int kDefaultIconSize = 32;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The class of the window's X11 WM_CLASS, which the launcher's StartupWMClass names so that
  // docks group the window with its launcher.
  std::string window_class;
  std::vector<std::string> deep_link_schemes;
  WindowConfig window;
  std::span<const std::uint8_t> default_window_icon;
  std::span<const EmbeddedAsset> assets;
};

// The compiled-in pixels of the default window icon (generated from the icon's SVG).
std::span<const std::uint8_t> default_window_icon_pixels();

// Assembles the context; throws on a defect in the compiled-in values.
AppContext build_application_context(std::span<const EmbeddedAsset> assets);

// Runs the builder on a dedicated thread with an 8 MiB stack and waits for it. A thread that
// cannot be started, or a builder that fails, ends the process with the start-up failure texts.
AppContext build_context_on_startup_thread(std::span<const EmbeddedAsset> assets);

} // namespace vellumark::shell
