// The window "main": the application scheme serving the embedded assets, the web view with the
// bridge script, navigation kept to the application's own pages, and the view a WebDriver
// session drives.
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell.hpp"
#include "utils/desktop_open.hpp"
#include "utils/log.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace vellumark::shell {

namespace {

// ---- icon -----------------------------------------------------------------------------------

// The compiled-in pixels live as long as the program: the image refers to them.
void set_default_icon(GtkWindow* window, std::span<const std::uint8_t> pixels) {
  // The bytes are wrapped, not copied, as 8-bit RGBA rows with no padding between them. The span
  // must therefore hold 4 * side * side bytes: a side of 32 would need rows of 128 bytes and 4096
  // bytes in all.
  GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kDefaultIconSize,
                                              kDefaultIconSize, 4 * kDefaultIconSize);
  // The pixbuf keeps its own reference to the bytes, and the window its own to the icon, so both
  // of ours are dropped here.
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

// ---- assets ---------------------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAppScheme) + "://" + kAppHost + "/";
  const std::string full = uri ? uri : "";
  if (full != std::string(kAppScheme) + "://" + kAppHost && !full.starts_with(prefix)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = lookup_asset(shell->context.assets, path ? path : "/");
  // Each way out of this handler finishes the request exactly once; a request left unfinished
  // would keep the page waiting.
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream is read after this function has returned, so the bytes move into a heap string that
  // the GBytes owns. Its free function deletes the string when the last reference goes.
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference from here on; the size had to be read before this one was
  // given up.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- navigation -----------------------------------------------------------------------------

bool is_app_uri(const std::string& uri) {
  // kAppOrigin ends in a slash, so a longer host name cannot pass as a prefix match. The bare
  // origin needs its own test, and "about:" lets blank pages load.
  return uri.starts_with(kAppOrigin) || uri == std::string(kAppScheme) + "://" + kAppHost ||
         uri.starts_with("about:");
}

// TRUE tells WebKit that the decision was made here, FALSE leaves it to the default handling. Once
// use or ignore has been called, the answer must be TRUE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions carry no navigation action, so they must leave before the cast below.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // Only a navigation in the view itself may go ahead. A new-window request falls through even for
  // an application page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything outside the application's own pages belongs to the system browser.
  webkit_policy_decision_ignore(decision);
  // An application page gets here only as a new-window request, and it is dropped: the browser
  // could not load its scheme.
  if (!is_app_uri(uri)) {
    // A link in the page gets no further than the page's own `open_url` would take it.
    if (auto allowed = utils::check_openable_url(uri); !allowed) {
      utils::log_warn("shell", "a link was not opened: " + allowed.error());
      return TRUE;
    }
    // A failure is only logged. The navigation has already been ignored, so the page stays where
    // it is.
    if (auto opened = utils::open_uri_with_desktop(uri); !opened)
      utils::log_warn("shell", "could not open a link in the browser: " + opened.error());
  }
  return TRUE;
}

// ---- automation -----------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The session drives the view the window already shows; no second one is made.
  return static_cast<Shell*>(data)->view;
}

// Runs when a WebDriver session begins. The session asks for its view through "create-web-view",
// so the handler is connected before this returns.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vellumark");
  webkit_application_info_set_version(info, 1, 0, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

} // namespace

// ---- window ---------------------------------------------------------------------------------

void create_window(Shell* shell) {
  WebKitWebContext* web = webkit_web_context_get_default();
  // The scheme and its security traits are set before the view exists, so they hold for the first
  // load at the end of this function.
  webkit_web_context_register_uri_scheme(web, kAppScheme, serve_asset, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // The context has to allow automation before a view controlled by automation is created in it.
  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, the bridge runs before the page's own scripts, and only in the top
  // frame: embedded frames do not get it. The two null lists set no limit on URLs.
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The detail after "::" must equal kMessageHandler, or no message arrives. The signal is
  // connected before the handler is registered, so no early message is missed.
  g_signal_connect(content, "script-message-with-reply-received::vellumark",
                   G_CALLBACK(on_script_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);

  // These three properties can be set only at construction, hence g_object_new and no setters
  // afterwards.
  shell->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
      "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  // Called ahead of the load below, so that the first page is watched too.
  watch_page_loads(shell);

  const WindowConfig& config = shell->context.window;
  shell->window = gtk_application_window_new(shell->app);
  gtk_window_set_title(GTK_WINDOW(shell->window), config.title.c_str());
  set_default_icon(GTK_WINDOW(shell->window), shell->context.default_window_icon);
  // The default size is only where the window starts; the size request on the next line is the
  // floor it cannot be shrunk below.
  gtk_window_set_default_size(GTK_WINDOW(shell->window), config.width, config.height);
  gtk_widget_set_size_request(shell->window, config.min_width, config.min_height);
  gtk_widget_set_name(shell->window, config.label.c_str());
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(shell->window), TRUE);
  // The container takes over the view's floating reference, so the window owns the view and
  // shell->view is a borrowed pointer that dies with it.
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  // A page that closes itself takes the window with it, which in turn runs the destroy handler
  // below.
  g_signal_connect(shell->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     if (s->window)
                       gtk_widget_destroy(s->window);
                   }),
                   shell);
  // Both pointers are cleared because the widgets are going away. on_command_line relies on this:
  // it creates a window when this one is null and presents it otherwise.
  g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->window = nullptr;
                     s->view = nullptr;
                   }),
                   shell);

  const std::string page = std::string(kAppOrigin) + config.page;
  webkit_web_view_load_uri(shell->view, page.c_str());
  gtk_widget_show_all(shell->window);
}

} // namespace vellumark::shell
