// The menu bar: the application's items, the editing commands of the web view and their
// accelerators.
#include "shell/shell.hpp"

#include <string>

namespace vellumark::shell {

namespace {

void on_menu_about(GSimpleAction*, GVariant*, gpointer data) {
  // The menu event handler: "about_vellumark" is the one application-defined item.
  static_cast<Shell*>(data)->handle.emit("about-vellumark", nullptr);
}

// Ends the application's main loop directly, without asking the page first.
void on_menu_quit(GSimpleAction*, GVariant*, gpointer data) {
  g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app));
}

// The actions belong to the application and not to the view, so one can fire while there is no
// view; it then does nothing.
void run_editing(Shell* shell, const char* command) {
  if (shell->view != nullptr)
    webkit_web_view_execute_editing_command(shell->view, command);
}

} // namespace

// Registers the actions and their accelerators first, then builds menus that refer to them by
// name. The names must match exactly, or the item has no action to run. The handlers keep the bare
// shell pointer, so the shell must outlive the actions.
void install_menu(Shell* shell) {
  struct Item {
    const char* name;
    GCallback activate;
    const char* accel;
  };
  // Each row holds the action name, the WebKit command and the accelerator. A new row also needs a
  // menu item below to be visible in the bar.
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
  // The action map holds its own reference, so the one from creation is given back; the same goes
  // for the other actions.
  g_object_unref(about);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_menu_quit), shell);
  g_action_map_add_action(actions, G_ACTION(quit));
  g_object_unref(quit);
  // The accelerator list has to end with a null pointer.
  const char* quit_accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(shell->app, "app.quit", quit_accels);

  for (const auto& entry : kEditing) {
    GSimpleAction* action = g_simple_action_new(entry[0], nullptr);
    // The command is stored without a free function because it is a string literal. It lets one
    // handler serve all the rows.
    g_object_set_data(G_OBJECT(action), "editing-command", const_cast<char*>(entry[1]));
    g_signal_connect(
        action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
          run_editing(static_cast<Shell*>(data),
                      static_cast<const char*>(g_object_get_data(G_OBJECT(a), "editing-command")));
        }),
        shell);
    g_action_map_add_action(actions, G_ACTION(action));
    g_object_unref(action);
    // Actions are added under the bare name but addressed with the application's prefix: "undo"
    // becomes "app.undo".
    const std::string detailed = std::string("app.") + entry[0];
    const char* accels[] = {entry[2], nullptr};
    gtk_application_set_accels_for_action(shell->app, detailed.c_str(), accels);
  }

  // Each submenu is made of unnamed sections, which group related items. An underscore in a label
  // marks its mnemonic letter, so "Cu_t" uses t.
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
  // The application now holds the bar, and the bar's items hold the submenus and sections, so the
  // local references can all go.
  for (GMenu* m : {bar, app_menu, about_section, quit_section, edit_menu, history, clipboard}) {
    g_object_unref(m);
  }
}

} // namespace vellumark::shell
