#pragma once
// What the parts of the window share: the running shell's state, the handle commands reach it
// through, and the entry points each part offers the others. Private to src/shell/.

#include "app/command_table.hpp"
#include "handler/app_handle.hpp"
#include "shell/application.hpp"
#include "shell/event_queue.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::shell {

inline constexpr const char* kAppScheme = "vellumark-app";
inline constexpr const char* kAppHost = "local";
inline constexpr const char* kAppOrigin = "vellumark-app://local/";
inline constexpr const char* kMessageHandler = "vellumark";

struct Shell;

// Events go to the page on the main thread, whichever thread sends them.
class ShellHandle : public handler::AppHandle {
public:
  explicit ShellHandle(Shell* shell) : shell_(shell) {}

  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::expected<handler::MessageBoxAnswer, std::string>
  show_message_box(const handler::MessageBoxRequest& request) override;
  std::expected<std::optional<std::string>, std::string>
  pick_folder(const handler::FolderPickRequest& request) override;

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
  EventQueue events;
  std::unique_ptr<app::Dispatcher> dispatcher;
  // Set only in an automated session that named a file of dialog answers.
  std::string dialog_answers;
};

// The page's reply handle and the JavaScript context of the message it answers, held until the
// reply is sent. A reply value must be made in that context: values made in a context of our own
// belong to a virtual machine the page never owns, and WebKit's heap breaks on them after a few
// thousand replies.
// A command's reply as the JSON text the page receives, or the error it is refused with.
using ReplyText = std::expected<std::string, std::string>;

class ReplyTarget {
public:
  ReplyTarget(WebKitScriptMessageReply* reply, JSCContext* context);
  ~ReplyTarget();
  ReplyTarget(const ReplyTarget&) = delete;
  ReplyTarget& operator=(const ReplyTarget&) = delete;

  void send(const app::CommandResult& result) const;
  void send_text(const ReplyText& text) const;

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// bridge.cpp: commands from the page, connected to the view's content manager.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data);

// bridge.cpp: drops the events queued for a page that is being replaced by a load.
void watch_page_loads(Shell* shell);

// dialogs.cpp: the page's own open dialog, answered through `reply`.
void open_dialog(Shell* shell, const nlohmann::json& args, std::shared_ptr<ReplyTarget> reply);

// menu.cpp: the application's actions, accelerators and menu bar.
void install_menu(Shell* shell);

// window.cpp: the application scheme, the web view and the window "main", showing the page.
void create_window(Shell* shell);

// single_instance.cpp: the GtkApplication with its command line and start-up handlers; false,
// with the reason on stderr, when an automated instance cannot run on its own.
bool register_single_instance(Shell* shell);
// Runs the application's loop; a later launch hands its links to the running instance.
int run_single_instance(Shell* shell, int argc, char** argv);

} // namespace vellumark::shell
