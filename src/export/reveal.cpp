#include "export/reveal.hpp"

#include "utils/desktop_open.hpp"
#include "utils/text.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

namespace vellumark::export_ {

namespace fs = std::filesystem;

namespace {

constexpr int kShowItemsTimeoutMs = 10000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Asks the session's file manager to show the file selected. Any failure (no bus, no file
// manager, an error reply) means the caller falls back to opening the folder.
bool show_items_over_dbus(const fs::path& file) {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (address == nullptr)
    return false;
  // A connection of our own, closed again: nothing of it outlives the request.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  error.reset(raw);
  if (bus == nullptr)
    return false;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw);
    error.reset(raw);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

} // namespace

std::expected<void, std::string> reveal_file_in_file_manager(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("Not a file: " + utils::debug_quote(utils::lossy_utf8(path.native())));
  std::error_code ec;
  fs::path file = fs::absolute(path, ec);
  if (ec)
    file = path;
  if (show_items_over_dbus(file))
    return {};
  if (auto opened = utils::open_with_desktop(file.parent_path()); !opened)
    return std::unexpected("Failed to reveal in the file manager: " + opened.error());
  return {};
}

std::expected<nlohmann::ordered_json, std::string>
reveal_export_in_finder(const RevealExportInFinderArgs& args, handler::AppHandle&) {
  const auto& path = args.primary_output_path;
  if (auto shown = reveal_file_in_file_manager(path); !shown)
    return std::unexpected(shown.error());
  return nlohmann::ordered_json(nullptr);
}

// Packages are not written yet; the arguments are still held to the command's declaration, so the
// page sees the same faults it will once they are.
std::expected<nlohmann::ordered_json, std::string> export_package(const ExportPackageArgs&,
                                                                  handler::AppHandle&) {
  return std::unexpected(std::string("Not implemented"));
}

} // namespace vellumark::export_