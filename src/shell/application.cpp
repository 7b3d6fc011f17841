#include "shell/application.hpp"

#include "app/command_table.hpp"
#include "shell/bridge_script.hpp"
#include "shell/deep_links.hpp"
#include "shell/scripted_dialogs.hpp"
#include "utils/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::shell {

namespace {

constexpr const char* kAppScheme = "vellumark-app";
constexpr const char* kAppHost = "local";
constexpr const char* kAppOrigin = "vellumark-app://local/";
constexpr const char* kMessageHandler = "vellumark";

struct Shell;

// Events go to the page on the main thread, whichever thread sends them.
class ShellHandle : public commands::AppHandle {
public:
  explicit ShellHandle(Shell* shell) : shell_(shell) {}

  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::expected<commands::MessageBoxAnswer, std::string>
  show_message_box(const commands::MessageBoxRequest& request) override;
  std::expected<std::optional<std::string>, std::string>
  pick_folder(const commands::FolderPickRequest& request) override;

private:
  Shell* shell_;
};

struct Shell {
  AppContext context;
  ShellOptions options;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> current_links;
  ShellHandle handle{this};
  std::unique_ptr<Dispatcher> dispatcher;
  // Set only in an automated session that named a file of dialog answers.
  std::string dialog_answers;
};

// ---- events ---------------------------------------------------------------------------------

struct PendingScript {
  Shell* shell;
  std::string script;
};

gboolean run_script_on_main(gpointer data) {
  auto* pending = static_cast<PendingScript*>(data);
  if (pending->shell->view != nullptr) {
    webkit_web_view_evaluate_javascript(pending->shell->view, pending->script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void ShellHandle::emit(std::string_view event, const nlohmann::json& payload) {
  if (!commands::is_valid_event_name(event)) {
    utils::log_warn("shell", "dropped an event with an invalid name");
    return;
  }
  std::string script;
  try {
    script = "window.__VELLUMARK_INTERNALS__ && window.__VELLUMARK_INTERNALS__.emit(" +
             nlohmann::json(std::string(event)).dump() + ", " + payload.dump() + ");";
  } catch (const std::exception& e) {
    utils::log_warn("shell", std::string("dropped an event that does not serialise: ") + e.what());
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_script_on_main,
                             new PendingScript{shell_, std::move(script)},
                             [](gpointer data) { delete static_cast<PendingScript*>(data); });
}

// ---- dialogs asked for by commands ----------------------------------------------------------

// A command's worker waits here while the main thread shows the dialog and collects the answer.
template <class T> struct PendingDialog {
  Shell* shell;
  std::function<void(Shell*, std::shared_ptr<std::promise<T>>)> show;
  std::shared_ptr<std::promise<T>> answer = std::make_shared<std::promise<T>>();
};

template <class T>
std::expected<T, std::string>
ask_on_main(Shell* shell, std::function<void(Shell*, std::shared_ptr<std::promise<T>>)> show) {
  if (g_main_context_is_owner(g_main_context_default())) {
    // Waiting here would stop the very loop that has to draw the dialog.
    return std::unexpected(std::string("Dialogs cannot be asked for on the window's thread"));
  }
  auto* pending = new PendingDialog<T>{shell, std::move(show)};
  auto future = pending->answer->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<PendingDialog<T>*>(data);
        p->show(p->shell, p->answer);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<PendingDialog<T>*>(data); });
  return future.get();
}

GtkMessageType message_type(commands::MessageKind kind) {
  switch (kind) {
  case commands::MessageKind::warning:
    return GTK_MESSAGE_WARNING;
  case commands::MessageKind::error:
    return GTK_MESSAGE_ERROR;
  case commands::MessageKind::info:
    break;
  }
  return GTK_MESSAGE_INFO;
}

struct MessageBoxState {
  std::vector<std::string> buttons;
  std::shared_ptr<std::promise<commands::MessageBoxAnswer>> answer;
};

std::expected<commands::MessageBoxAnswer, std::string>
ShellHandle::show_message_box(const commands::MessageBoxRequest& request) {
  using Answer = commands::MessageBoxAnswer;
  if (!shell_->dialog_answers.empty()) {
    auto answer = read_scripted_answer(shell_->dialog_answers, "message_box");
    if (!answer)
      return std::unexpected(answer.error());
    auto button = scripted_button(*answer, request.buttons);
    if (!button)
      return std::unexpected(button.error());
    utils::log_info("shell", "answered the message box \"" + request.title + "\" from the script");
    return *button ? Answer::text(**button) : Answer::of(Answer::Standard::cancel);
  }
  return ask_on_main<Answer>(shell_, [request](Shell* shell,
                                               std::shared_ptr<std::promise<Answer>> answer) {
    GtkWidget* dialog = gtk_message_dialog_new(
        shell->window ? GTK_WINDOW(shell->window) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
    }
    auto* state = new MessageBoxState{request.buttons, std::move(answer)};
    g_object_set_data_full(G_OBJECT(dialog), "state", state,
                           [](gpointer s) { delete static_cast<MessageBoxState*>(s); });
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
          auto* st = static_cast<MessageBoxState*>(g_object_get_data(G_OBJECT(d), "state"));
          if (response >= 0 && static_cast<std::size_t>(response) < st->buttons.size()) {
            st->answer->set_value(Answer::text(st->buttons[static_cast<std::size_t>(response)]));
          } else {
            st->answer->set_value(Answer::of(Answer::Standard::cancel)); // closed by the window
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        nullptr);
    gtk_widget_show_all(dialog);
  });
}

std::expected<std::optional<std::string>, std::string>
ShellHandle::pick_folder(const commands::FolderPickRequest& request) {
  using Answer = std::optional<std::string>;
  if (!shell_->dialog_answers.empty()) {
    auto answer = read_scripted_answer(shell_->dialog_answers, "pick_folder");
    if (!answer)
      return std::unexpected(answer.error());
    auto paths = scripted_paths(*answer, false);
    if (!paths)
      return std::unexpected(paths.error());
    utils::log_info("shell",
                    "answered the folder question \"" + request.title + "\" from the script");
    return paths->empty() ? Answer{} : Answer{paths->front()};
  }
  return ask_on_main<Answer>(shell_, [request](Shell* shell,
                                               std::shared_ptr<std::promise<Answer>> answer) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), shell->window ? GTK_WINDOW(shell->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!request.start_folder.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start_folder.c_str());
    using Holder = std::shared_ptr<std::promise<Answer>>;
    g_object_set_data_full(G_OBJECT(dialog), "answer", new Holder(std::move(answer)),
                           [](gpointer h) { delete static_cast<Holder*>(h); });
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
          auto* holder = static_cast<Holder*>(g_object_get_data(G_OBJECT(d), "answer"));
          Answer picked;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              picked = std::string(name);
              g_free(name);
            } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d))) {
              picked = std::string(uri);
              g_free(uri);
            }
          }
          (*holder)->set_value(std::move(picked));
          g_object_unref(d);
        }),
        nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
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
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- commands -------------------------------------------------------------------------------

// The page's reply handle and the JavaScript context of the message it answers, held until the
// reply is sent. A reply value must be made in that context: values made in a context of our own
// belong to a virtual machine the page never owns, and WebKit's heap breaks on them after a few
// thousand replies.
class ReplyTarget {
public:
  ReplyTarget(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr) {}
  ~ReplyTarget() {
    webkit_script_message_reply_unref(reply_);
    if (context_)
      g_object_unref(context_);
  }
  ReplyTarget(const ReplyTarget&) = delete;
  ReplyTarget& operator=(const ReplyTarget&) = delete;

  void send(const CommandResult& result) const {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
      return;
    }
    if (context_ == nullptr) {
      webkit_script_message_reply_return_error_message(reply_, "The page's context is gone");
      return;
    }
    std::string text;
    try {
      text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      webkit_script_message_reply_return_error_message(reply_, e.what());
      return;
    }
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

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

struct PendingReply {
  std::shared_ptr<ReplyTarget> target;
  CommandResult result;
};

gboolean reply_on_main(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  pending->target->send(pending->result);
  return G_SOURCE_REMOVE;
}

void free_pending_reply(gpointer data) {
  delete static_cast<PendingReply*>(data);
}

// The native open dialog: one file or folder, or nothing when the user cancels.
void open_dialog(Shell* shell, const nlohmann::json& args, std::shared_ptr<ReplyTarget> reply) {
  const nlohmann::json options = args.value("options", nlohmann::json::object());
  auto text = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
  };
  const bool directory = flag("directory");
  const bool multiple = flag("multiple");
  if (!shell->dialog_answers.empty()) {
    auto answer = read_scripted_answer(shell->dialog_answers, "open");
    auto paths = answer ? scripted_paths(*answer, multiple)
                        : std::expected<std::vector<std::string>, std::string>(std::unexpect,
                                                                               answer.error());
    if (!paths) {
      reply->send(std::unexpected(paths.error()));
      return;
    }
    utils::log_info("shell", "answered the open dialog \"" + text("title") + "\" from the script");
    nlohmann::ordered_json value = nullptr;
    if (multiple)
      value = *paths;
    else if (!paths->empty())
      value = paths->front();
    reply->send(value);
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      text("title").empty() ? nullptr : text("title").c_str(),
      shell->window ? GTK_WINDOW(shell->window) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  const std::string start = text("defaultPath");
  if (!start.empty()) {
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    } else {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), start.c_str());
    }
  }
  g_object_set_data_full(G_OBJECT(dialog), "reply", new std::shared_ptr<ReplyTarget>(reply),
                         [](gpointer r) { delete static_cast<std::shared_ptr<ReplyTarget>*>(r); });
  g_object_set_data(G_OBJECT(dialog), "multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                     auto* r = static_cast<std::shared_ptr<ReplyTarget>*>(
                         g_object_get_data(G_OBJECT(d), "reply"));
                     const bool many = g_object_get_data(G_OBJECT(d), "multiple") != nullptr;
                     nlohmann::ordered_json value = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       std::vector<std::string> paths;
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         paths.emplace_back(static_cast<char*>(f->data));
                       }
                       g_slist_free_full(files, g_free);
                       if (many) {
                         value = paths;
                       } else if (!paths.empty()) {
                         value = paths.front();
                       }
                     }
                     (*r)->send(value);
                     g_object_unref(d);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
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
std::optional<CommandResult> shell_query(Shell* shell, const std::string& name) {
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
      target->send(std::unexpected(command_not_found(name)));
    }
    return TRUE;
  }
  const bool handled =
      shell->dispatcher->dispatch(name, std::move(args), shell->handle, [target](CommandResult r) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, reply_on_main,
                                   new PendingReply{target, std::move(r)}, free_pending_reply);
      });
  if (!handled)
    target->send(std::unexpected(command_not_found(name)));
  return TRUE;
}

// ---- navigation -----------------------------------------------------------------------------

bool is_app_uri(const std::string& uri) {
  return uri.starts_with(kAppOrigin) || uri == std::string(kAppScheme) + "://" + kAppHost ||
         uri.starts_with("about:");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything outside the application's own pages belongs to the system browser.
  webkit_policy_decision_ignore(decision);
  if (!is_app_uri(uri)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      utils::log_warn("shell", std::string("could not open a link in the browser: ") +
                                   (error ? error->message : "unknown error"));
      if (error)
        g_error_free(error);
    }
  }
  return TRUE;
}

// ---- menu -----------------------------------------------------------------------------------

void on_menu_about(GSimpleAction*, GVariant*, gpointer data) {
  // The menu event handler: "about_vellumark" is the one application-defined item.
  static_cast<Shell*>(data)->handle.emit("about-vellumark", nullptr);
}

void on_menu_quit(GSimpleAction*, GVariant*, gpointer data) {
  g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app));
}

void run_editing(Shell* shell, const char* command) {
  if (shell->view != nullptr)
    webkit_web_view_execute_editing_command(shell->view, command);
}

void install_menu(Shell* shell) {
  struct Item {
    const char* name;
    GCallback activate;
    const char* accel;
  };
  static const char* const kEditing[][3] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO, "<Primary>z"},
      {"redo", WEBKIT_EDITING_COMMAND_REDO, "<Primary><Shift>z"},
      {"cut", WEBKIT_EDITING_COMMAND_CUT, "<Primary>x"},
      {"copy", WEBKIT_EDITING_COMMAND_COPY, "<Primary>c"},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE, "<Primary>v"},
      {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Primary>a"},
  };
  GActionMap* actions = G_ACTION_MAP(shell->app);
  GSimpleAction* about = g_simple_action_new("about_vellumark", nullptr);
  g_signal_connect(about, "activate", G_CALLBACK(on_menu_about), shell);
  g_action_map_add_action(actions, G_ACTION(about));
  g_object_unref(about);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_menu_quit), shell);
  g_action_map_add_action(actions, G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(shell->app, "app.quit", quit_accels);

  for (const auto& entry : kEditing) {
    GSimpleAction* action = g_simple_action_new(entry[0], nullptr);
    g_object_set_data(G_OBJECT(action), "editing-command", const_cast<char*>(entry[1]));
    g_signal_connect(
        action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
          run_editing(static_cast<Shell*>(data),
                      static_cast<const char*>(g_object_get_data(G_OBJECT(a), "editing-command")));
        }),
        shell);
    g_action_map_add_action(actions, G_ACTION(action));
    g_object_unref(action);
    const std::string detailed = std::string("app.") + entry[0];
    const char* accels[] = {entry[2], nullptr};
    gtk_application_set_accels_for_action(shell->app, detailed.c_str(), accels);
  }

  GMenu* bar = g_menu_new();
  GMenu* app_menu = g_menu_new();
  GMenu* about_section = g_menu_new();
  g_menu_append(about_section, "About Vellumark", "app.about_vellumark");
  GMenu* quit_section = g_menu_new();
  g_menu_append(quit_section, "_Quit", "app.quit");
  g_menu_append_section(app_menu, nullptr, G_MENU_MODEL(about_section));
  g_menu_append_section(app_menu, nullptr, G_MENU_MODEL(quit_section));
  g_menu_append_submenu(bar, "Vellumark", G_MENU_MODEL(app_menu));

  GMenu* edit_menu = g_menu_new();
  GMenu* history = g_menu_new();
  g_menu_append(history, "_Undo", "app.undo");
  g_menu_append(history, "_Redo", "app.redo");
  GMenu* clipboard = g_menu_new();
  g_menu_append(clipboard, "Cu_t", "app.cut");
  g_menu_append(clipboard, "_Copy", "app.copy");
  g_menu_append(clipboard, "_Paste", "app.paste");
  g_menu_append(clipboard, "Select _All", "app.select_all");
  g_menu_append_section(edit_menu, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(edit_menu, nullptr, G_MENU_MODEL(clipboard));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit_menu));

  gtk_application_set_menubar(shell->app, G_MENU_MODEL(bar));
  for (GMenu* m : {bar, app_menu, about_section, quit_section, edit_menu, history, clipboard}) {
    g_object_unref(m);
  }
}

// ---- automation -----------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vellumark");
  webkit_application_info_set_version(info, 1, 0, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

// ---- window ---------------------------------------------------------------------------------

void create_window(Shell* shell) {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kAppScheme, serve_asset, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::vellumark",
                   G_CALLBACK(on_script_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);

  shell->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
      "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);

  const WindowConfig& config = shell->context.window;
  shell->window = gtk_application_window_new(shell->app);
  gtk_window_set_title(GTK_WINDOW(shell->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell->window), config.width, config.height);
  gtk_widget_set_size_request(shell->window, config.min_width, config.min_height);
  gtk_widget_set_name(shell->window, config.label.c_str());
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(shell->window), TRUE);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  g_signal_connect(shell->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     if (s->window)
                       gtk_widget_destroy(s->window);
                   }),
                   shell);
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

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const std::vector<std::string> args = arguments_of(command_line);
  const std::vector<std::string> links = vellumark_links(args);
  if (!g_application_command_line_get_is_remote(command_line)) {
    // The first launch: links the system opened the application with become the current ones.
    if (shell->window == nullptr)
      create_window(shell);
    if (!links.empty()) {
      shell->current_links = links;
      shell->handle.emit("deep-link://new-url", links);
    }
    return 0;
  }
  // A later launch: its links go to the page; the working directory is not used.
  if (!links.empty())
    shell->handle.emit("deep-link://new-url", links);
  if (shell->window != nullptr)
    gtk_window_present(GTK_WINDOW(shell->window));
  return 0;
}

} // namespace

int run_application(int argc, char** argv, AppContext context, ShellOptions options) {
  auto shell = std::make_unique<Shell>();
  shell->context = std::move(context);
  shell->options = options;
  shell->dispatcher = std::make_unique<Dispatcher>();
  if (options.automation) {
    if (const char* answers = std::getenv(kDialogAnswersVariable))
      shell->dialog_answers = answers;
  }

  shell->app =
      gtk_application_new(shell->context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), shell.get());
  g_signal_connect(shell->app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     install_menu(static_cast<Shell*>(data));
                   }),
                   shell.get());

  if (options.automation) {
    // An automated instance never hands itself over to one that already runs.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(shell->app), nullptr, &error)) {
      std::fprintf(stderr, "[vellumark] failed to run the application: %s\n",
                   error ? error->message : "unknown error");
      if (error)
        g_error_free(error);
      return 1;
    }
    if (g_application_get_is_remote(G_APPLICATION(shell->app))) {
      std::fprintf(stderr, "[vellumark] another instance is running; automation needs its own\n");
      return 1;
    }
  }

  const int status = g_application_run(G_APPLICATION(shell->app), argc, argv);
  shell->view = nullptr;
  g_object_unref(shell->app);
  // Work that commands left running ends with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

} // namespace vellumark::shell
