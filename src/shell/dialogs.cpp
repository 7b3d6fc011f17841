// Native dialogs: the message boxes and folder questions commands ask for, and the page's open
// dialog. An automated session with a file of answers takes them from there instead.
#include "shell/scripted_dialogs.hpp"
#include "shell/shell.hpp"
#include "utils/log.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::shell {

namespace {

// A command's worker waits here while the main thread shows the dialog and collects the answer.
template <class T> struct PendingDialog {
  Shell* shell;
  std::function<void(Shell*, std::shared_ptr<std::promise<T>>)> show;
  // Shared because the dialog's response handler keeps its own copy and sets the value after this
  // struct is gone; show only puts the dialog up and returns.
  std::shared_ptr<std::promise<T>> answer = std::make_shared<std::promise<T>>();
};

// Blocks the calling worker until the user has answered. The show function runs on the main
// context and must pass the promise on to a signal handler, which sets the value later and so
// wakes the worker.
template <class T>
std::expected<T, std::string>
ask_on_main(Shell* shell, std::function<void(Shell*, std::shared_ptr<std::promise<T>>)> show) {
  if (g_main_context_is_owner(g_main_context_default())) {
    // Waiting here would stop the very loop that has to draw the dialog.
    return std::unexpected(std::string("Dialogs cannot be asked for on the window's thread"));
  }
  auto* pending = new PendingDialog<T>{shell, std::move(show)};
  // The future is taken before the hand-over, since from then on the main thread may run the
  // callback and delete pending at any moment.
  auto future = pending->answer->get_future();
  // The callback runs once, because it returns G_SOURCE_REMOVE, and the notify function then frees
  // pending. The null context means the default one.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<PendingDialog<T>*>(data);
        p->show(p->shell, p->answer);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<PendingDialog<T>*>(data); });
  // There is no timeout, so every show function has to keep the promise alive until a response
  // sets it.
  return future.get();
}

// There is no default case, so a compiler can point out a kind that was added but not handled;
// info leaves the switch and gets the final return.
GtkMessageType message_type(handler::MessageKind kind) {
  switch (kind) {
  case handler::MessageKind::warning:
    return GTK_MESSAGE_WARNING;
  case handler::MessageKind::error:
    return GTK_MESSAGE_ERROR;
  case handler::MessageKind::info:
    break;
  }
  return GTK_MESSAGE_INFO;
}

// Attached to the dialog and freed with it, so the handler can still reach the texts and the
// promise after the show function has returned.
struct MessageBoxState {
  // In the order of the response ids: response 1 stands for buttons[1].
  std::vector<std::string> buttons;
  std::shared_ptr<std::promise<handler::MessageBoxAnswer>> answer;
};

} // namespace

// A scripted answer is returned on the calling thread without GTK; otherwise the worker waits in
// ask_on_main. A chosen button comes back as its text, and closing the box as the standard cancel
// answer.
std::expected<handler::MessageBoxAnswer, std::string>
ShellHandle::show_message_box(const handler::MessageBoxRequest& request) {
  using Answer = handler::MessageBoxAnswer;
  if (!shell_->dialog_answers.empty()) {
    auto answer = read_scripted_answer(shell_->dialog_answers, "message_box");
    if (!answer)
      return std::unexpected(answer.error());
    auto button = scripted_button(*answer, request.buttons);
    if (!button)
      return std::unexpected(button.error());
    utils::log_info("shell", "answered the message box \"" + request.title + "\" from the script");
    // The first star opens the expected, the second the optional inside it. A scripted "Save"
    // becomes a text answer, and null becomes cancel, just as when a real box is closed.
    return *button ? Answer::text(**button) : Answer::of(Answer::Standard::cancel);
  }
  return ask_on_main<Answer>(shell_, [request](Shell* shell,
                                               std::shared_ptr<std::promise<Answer>> answer) {
    // The "%s" keeps a percent sign in the title from being read as a format. No stock buttons are
    // used, because the request brings its own.
    GtkWidget* dialog = gtk_message_dialog_new(
        shell->window ? GTK_WINDOW(shell->window) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // The index serves as the response id. GTK's predefined responses are negative, so they cannot
    // clash with a button.
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
    }
    auto* state = new MessageBoxState{request.buttons, std::move(answer)};
    g_object_set_data_full(G_OBJECT(dialog), "state", state,
                           [](gpointer s) { delete static_cast<MessageBoxState*>(s); });
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
          auto* st = static_cast<MessageBoxState*>(g_object_get_data(G_OBJECT(d), "state"));
          // With two buttons, 0 and 1 pick a text, while GTK_RESPONSE_DELETE_EVENT, which is
          // negative, falls through to cancel.
          if (response >= 0 && static_cast<std::size_t>(response) < st->buttons.size()) {
            st->answer->set_value(Answer::text(st->buttons[static_cast<std::size_t>(response)]));
          } else {
            st->answer->set_value(Answer::of(Answer::Standard::cancel)); // closed by the window
          }
          // Destroyed at the first response, since a promise takes just one value, and after
          // set_value, since the state is freed along with the dialog.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        nullptr);
    gtk_widget_show_all(dialog);
  });
}

// Has three outcomes: an error text, an empty optional when the user cancels, or the chosen
// folder.
std::expected<std::optional<std::string>, std::string>
ShellHandle::pick_folder(const handler::FolderPickRequest& request) {
  using Answer = std::optional<std::string>;
  if (!shell_->dialog_answers.empty()) {
    auto answer = read_scripted_answer(shell_->dialog_answers, "pick_folder");
    if (!answer)
      return std::unexpected(answer.error());
    // Passing false refuses a list, so at most one path comes back and front() is enough below.
    auto paths = scripted_paths(*answer, false);
    if (!paths)
      return std::unexpected(paths.error());
    utils::log_info("shell",
                    "answered the folder question \"" + request.title + "\" from the script");
    return paths->empty() ? Answer{} : Answer{paths->front()};
  }
  return ask_on_main<Answer>(shell_, [request](Shell* shell,
                                               std::shared_ptr<std::promise<Answer>> answer) {
    // A native chooser is a plain GObject and not a widget, so no parent owns it. The reference
    // made here keeps it alive until the response handler drops it.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), shell->window ? GTK_WINDOW(shell->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!request.start_folder.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start_folder.c_str());
    using Holder = std::shared_ptr<std::promise<Answer>>;
    // Object data holds a bare pointer, so the shared_ptr itself is put on the heap and deleted
    // when the dialog goes.
    g_object_set_data_full(G_OBJECT(dialog), "answer", new Holder(std::move(answer)),
                           [](gpointer h) { delete static_cast<Holder*>(h); });
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
          auto* holder = static_cast<Holder*>(g_object_get_data(G_OBJECT(d), "answer"));
          Answer picked;
          if (response == GTK_RESPONSE_ACCEPT) {
            // A place without a local path gives no file name, and its URI is returned instead.
            // Both texts are copied before g_free releases them.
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

// The native open dialog: one file or folder, or nothing when the user cancels.
void open_dialog(Shell* shell, const nlohmann::json& args, std::shared_ptr<ReplyTarget> reply) {
  // In the two helpers below, find() on a value that is not an object gives end(), so options that
  // are null, missing or of the wrong type read as an empty text or false.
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
    // Folds a failed read and an answer of the wrong shape into one expected, so a single error
    // reply covers both.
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
  // Nothing waits here: the function returns once the dialog is up, and the reply goes out from
  // the response handler. A null title leaves the wording to GTK.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      text("title").empty() ? nullptr : text("title").c_str(),
      shell->window ? GTK_WINDOW(shell->window) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  const std::string start = text("defaultPath");
  if (!start.empty()) {
    // An existing folder is opened; other paths are taken as a file to select, so a path to a.md
    // opens its folder with that file marked.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    } else {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), start.c_str());
    }
  }
  // The handler is a captureless lambda, so what it needs travels on the dialog. This copy of the
  // shared_ptr keeps the reply target alive until then.
  g_object_set_data_full(G_OBJECT(dialog), "reply", new std::shared_ptr<ReplyTarget>(reply),
                         [](gpointer r) { delete static_cast<std::shared_ptr<ReplyTarget>*>(r); });
  // The flag is stored as the pointer value itself, so false is null and the handler only tests
  // for that.
  g_object_set_data(G_OBJECT(dialog), "multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                     auto* r = static_cast<std::shared_ptr<ReplyTarget>*>(
                         g_object_get_data(G_OBJECT(d), "reply"));
                     const bool many = g_object_get_data(G_OBJECT(d), "multiple") != nullptr;
                     // Stays null when the user cancels. One chosen file /a is sent as "/a" by a
                     // single-choice dialog and as ["/a"] by a multiple one.
                     nlohmann::ordered_json value = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       std::vector<std::string> paths;
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         paths.emplace_back(static_cast<char*>(f->data));
                       }
                       // Frees the list nodes and the strings in them, which is possible because
                       // paths holds copies.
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

} // namespace vellumark::shell
