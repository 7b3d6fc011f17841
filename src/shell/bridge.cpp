// The command bridge: requests from the page go to the command table or to the few shell
// operations the page is granted, each answered once in the page's own context; events go back
// through the page-side dispatcher.
#include "shell/shell.hpp"
#include "utils/log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vellumark::shell {

namespace {

// ---- events ---------------------------------------------------------------------------------

// Runs as an idle source of default priority, so it shares each loop turn with the command
// replies instead of queueing them behind one evaluation per event.
gboolean deliver_events(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const std::string script = shell->events.take_script();
  if (!script.empty() && shell->view != nullptr) {
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
  if (load == WEBKIT_LOAD_STARTED || load == WEBKIT_LOAD_COMMITTED)
    static_cast<Shell*>(data)->events.drop();
}

} // namespace

void ShellHandle::emit(std::string_view event, const nlohmann::json& payload) {
  if (!handler::is_valid_event_name(event)) {
    utils::log_warn("shell", "dropped an event with an invalid name");
    return;
  }
  if (shell_->events.push(event, payload))
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_events, shell_, nullptr);
}

void watch_page_loads(Shell* shell) {
  g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), shell);
}

// ---- commands -------------------------------------------------------------------------------

ReplyTarget::ReplyTarget(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr) {}

ReplyTarget::~ReplyTarget() {
  webkit_script_message_reply_unref(reply_);
  if (context_)
    g_object_unref(context_);
}

namespace {

ReplyText reply_text(const app::CommandResult& result) {
  if (!result)
    return std::unexpected(result.error());
  try {
    return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

} // namespace

void ReplyTarget::send(const app::CommandResult& result) const {
  send_text(reply_text(result));
}

void ReplyTarget::send_text(const ReplyText& text) const {
  if (!text) {
    webkit_script_message_reply_return_error_message(reply_, text.error().c_str());
    return;
  }
  if (context_ == nullptr) {
    webkit_script_message_reply_return_error_message(reply_, "The page's context is gone");
    return;
  }
  // The reply crosses to the page as its JSON text, which the page's bridge parses: a value
  // built here would be copied member by member into the page's process, which for a record of
  // thousands of files holds both processes for most of a second.
  JSCValue* value = jsc_value_new_string(context_, text->c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

namespace {

// Reply handles and contexts belong to the main thread; the last holder may be a worker that
// dropped its copy of a command's callback, so the release is handed to the main loop.
std::shared_ptr<ReplyTarget> make_reply_target(WebKitScriptMessageReply* reply,
                                               JSCContext* context) {
  return std::shared_ptr<ReplyTarget>(new ReplyTarget(reply, context), [](ReplyTarget* target) {
    if (g_main_context_is_owner(g_main_context_default())) {
      delete target;
      return;
    }
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, target,
        [](gpointer data) { delete static_cast<ReplyTarget*>(data); });
  });
}

// A command's reply is written out as text where the command ran, so that the main loop, which
// also takes the person's input, only hands it over.
struct PendingReply {
  std::shared_ptr<ReplyTarget> target;
  ReplyText text;
};

gboolean reply_on_main(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  pending->target->send_text(pending->text);
  return G_SOURCE_REMOVE;
}

void free_pending_reply(gpointer data) {
  delete static_cast<PendingReply*>(data);
}

// A session started for automation may name in VELLUMARK_TEST_REPLY_DELAY_MS the longest time a
// command's reply is held back; each reply then waits a random part of it, so that window tests
// meet late replies in any order, as a busy machine gives them. An ordinary run never reads it.
unsigned reply_delay_limit_ms(const Shell* shell) {
  static const unsigned limit = [shell] {
    const char* text =
        shell->options.automation ? std::getenv("VELLUMARK_TEST_REPLY_DELAY_MS") : nullptr;
    unsigned value = 0;
    if (text != nullptr)
      std::from_chars(text, text + std::strlen(text), value);
    return std::min(value, 10'000u);
  }();
  return limit;
}

void send_reply_on_main(std::shared_ptr<ReplyTarget> target, app::CommandResult result,
                        unsigned limit) {
  auto* pending = new PendingReply{std::move(target), reply_text(result)};
  if (limit == 0) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, reply_on_main, pending,
                               free_pending_reply);
    return;
  }
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto delay = std::uniform_int_distribution<unsigned>(0, limit)(random);
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay, reply_on_main, pending, free_pending_reply);
}

// Whether the page that sent a message is the application's own page.
bool from_own_page(Shell* shell) {
  if (shell->view == nullptr)
    return false;
  const char* uri = webkit_web_view_get_uri(shell->view);
  return uri != nullptr && std::string(uri).starts_with(kAppOrigin);
}

// The shell operations the page in window "main" is granted, by group. Everything else under
// "plugin:" is refused.
bool is_granted_operation(std::string_view name) {
  static const std::vector<std::string> granted = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> groups = {
        {"app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"window", {"get_all_windows",    "scale_factor",
                    "inner_position",     "outer_position",
                    "inner_size",         "outer_size",
                    "is_fullscreen",      "is_minimized",
                    "is_maximized",       "is_focused",
                    "is_decorated",       "is_resizable",
                    "is_maximizable",     "is_minimizable",
                    "is_closable",        "is_visible",
                    "is_enabled",         "title",
                    "current_monitor",    "primary_monitor",
                    "monitor_from_point", "available_monitors",
                    "cursor_position",    "theme",
                    "is_always_on_top",   "internal_toggle_maximize"}},
        {"webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
          "set_visible", "set_temp_dir_path", "set_icon_as_template",
          "set_show_menu_on_left_click"}},
        {"resources", {"close"}},
        {"dialog", {"ask", "confirm", "message", "open", "save"}},
        {"deep-link", {"get_current"}},
    };
    std::vector<std::string> out;
    for (const auto& [group, ops] : groups) {
      for (const char* op : ops)
        out.push_back(std::string("plugin:") + group + "|" + op);
    }
    return out;
  }();
  return std::find(granted.begin(), granted.end(), name) != granted.end();
}

// Granted operations this shell answers; the page itself uses only the event, deep-link and
// open-dialog ones.
std::optional<app::CommandResult> shell_query(Shell* shell, const std::string& name) {
  using nlohmann::ordered_json;
  if (name == "plugin:deep-link|get_current") {
    if (shell->current_links.empty())
      return ordered_json(nullptr);
    return ordered_json(shell->current_links);
  }
  if (name == "plugin:app|version")
    return ordered_json(shell->context.version);
  if (name == "plugin:app|name")
    return ordered_json(shell->context.product_name);
  if (name == "plugin:app|identifier")
    return ordered_json(shell->context.identifier);
  if (name == "plugin:window|title") {
    const char* title = shell->window ? gtk_window_get_title(GTK_WINDOW(shell->window)) : nullptr;
    return ordered_json(title ? title : "");
  }
  return std::nullopt;
}

} // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!from_own_page(shell)) {
    webkit_script_message_reply_return_error_message(
        reply, "Commands are accepted only from the application's page");
    return TRUE;
  }
  nlohmann::json request;
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    request = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "Malformed command request");
    return TRUE;
  }
  const std::string name = request["cmd"].get<std::string>();
  nlohmann::json args = request.value("args", nlohmann::json::object());
  auto target = make_reply_target(reply, jsc_value_get_context(message));

  if (name.starts_with("plugin:")) {
    if (!is_granted_operation(name)) {
      target->send(std::unexpected("Command " + name + " not allowed by ACL"));
    } else if (name == "plugin:dialog|open") {
      open_dialog(shell, args, std::move(target));
    } else if (auto answer = shell_query(shell, name)) {
      target->send(*answer);
    } else {
      target->send(std::unexpected(app::command_not_found(name)));
    }
    return TRUE;
  }
  const bool handled = shell->dispatcher->dispatch(
      name, std::move(args), shell->handle,
      [target, limit = reply_delay_limit_ms(shell)](app::CommandResult r) {
        send_reply_on_main(target, std::move(r), limit);
      });
  if (!handled)
    target->send(std::unexpected(app::command_not_found(name)));
  return TRUE;
}

} // namespace vellumark::shell
