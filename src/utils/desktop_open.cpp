/*
 * Starts the desktop's default handler through GIO and turns its errors into plain text. A path is
 * made absolute, turned into a file URI and then opened the same way as an address. The address
 * check is a step of its own, which the two open functions do not make themselves.
 */
#include "utils/desktop_open.hpp"

#include "utils/text.hpp"

#include <gio/gio.h>

namespace vellumark::utils {

std::expected<void, std::string> open_uri_with_desktop(std::string_view uri) {
  const std::string text(uri);
  // GIO says only "Operation not supported" when no application takes an address's scheme.
  gchar* scheme = g_uri_parse_scheme(text.c_str());
  // Files are opened by their content type, not by their scheme, so they skip the lookup, as does
  // text without a scheme.
  const bool address = scheme != nullptr && std::string_view(scheme) != "file";
  GAppInfo* app = address ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (address && app == nullptr)
    return std::unexpected(std::string("No application is registered as handling this address"));
  // The lookup only tells whether a handler exists; the reference it returned is released here.
  if (app != nullptr)
    g_object_unref(app);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
    return {};
  // Copied into a string because freeing the error frees its message.
  std::string message = error != nullptr ? error->message : "the desktop gave no reason";
  if (error != nullptr)
    g_error_free(error);
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> open_with_desktop(const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  // GLib accepts only absolute paths here and returns null for a relative one, which can remain
  // when `absolute` failed.
  gchar* uri = g_filename_to_uri((ec ? target : absolute).c_str(), nullptr, nullptr);
  if (uri == nullptr)
    return std::unexpected("Not a path the desktop can open: " +
                           debug_quote(lossy_utf8(target.native())));
  auto opened = open_uri_with_desktop(uri);
  g_free(uri);
  return opened;
}

std::expected<void, std::string> check_openable_url(std::string_view url) {
  const std::string refused = "only http, https and mailto addresses can be opened";
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so unescaped UTF-8 is accepted.
    if (u <= 0x20 || u == 0x7F)
      return std::unexpected("the address holds a space or a control character");
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(refused);
  const std::string scheme = ascii_lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto")
    return rest.empty() ? std::unexpected(std::string("the mailto address is empty"))
                        : std::expected<void, std::string>{};
  if (scheme != "http" && scheme != "https")
    return std::unexpected(refused);
  if (!rest.starts_with("//"))
    return std::unexpected(std::string("the address has no host"));
  // Without any of "/?#" the count is npos - 2, which `substr` cuts to the end of the text.
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // For "user@host:80" this leaves "host:80". Without "@", npos + 1 wraps to 0 and the whole
  // authority stays.
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.empty() || host.starts_with(':'))
    return std::unexpected(std::string("the address has no host"));
  return {};
}

} // namespace vellumark::utils
