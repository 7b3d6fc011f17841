/*
 * Lists the commands the application answers, finds one by name and runs it on the calling thread
 * or on a pool of workers. A request enters through `dispatch`, which searches the dispatcher's
 * own table; `run_entry` then calls the entry's function, which decodes the arguments and runs the
 * handler, and turns exceptions into error results. Tasks share one counter under one mutex,
 * raised before a task is posted and lowered after its reply, and `wait_idle` waits for it to
 * reach zero. The table has to outlive the dispatcher, since queued tasks keep pointers into it.
 */
#include "app/command_table.hpp"

#include "accounts/callback_listener.hpp"
#include "accounts/connected_accounts.hpp"
#include "accounts/google_auth.hpp"
#include "accounts/microsoft_auth.hpp"
#include "contribution/commands.hpp"
#include "convert/summary/local_ai_commands.hpp"
#include "export/export.hpp"
#include "export/reveal.hpp"
#include "export/summary_scan.hpp"
#include "google/drive.hpp"
#include "google/gmail.hpp"
#include "microsoft/drive_listings.hpp"
#include "microsoft/graph_diagnostics.hpp"
#include "microsoft/mail_folders.hpp"
#include "microsoft/mail_messages.hpp"
#include "microsoft/message_detail.hpp"
#include "pack/build.hpp"
#include "sources/calibre.hpp"
#include "sources/epub_library.hpp"
#include "sources/file_browser.hpp"
#include "sources/folder_preview.hpp"
#include "sources/online_sources.hpp"
#include "sources/selection_diagnostics.hpp"
#include "store/global_shortcuts_commands.hpp"
#include "store/metadata.hpp"
#include "store/migrate_commands.hpp"
#include "store/project_commands.hpp"
#include "store/settings.hpp"
#include "store/settings_commands.hpp"
#include "utils/work_pool.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace vellumark::app {

namespace {

// Every entry is one line: name, mode, implementing function; the function's arguments struct
// declares the command's arguments.
// A name that is not here is answered "Command {name} not found".
std::vector<CommandEntry> build_table() {
  using M = CommandMode;
  namespace a = accounts;
  namespace g = google;
  namespace ms = microsoft;
  // clang-format off
  return {
    command("list_projects", M::task, store::list_projects),
    command("create_project", M::task, store::create_project),
    command("load_project", M::task, store::load_project),
    command("load_project_summary", M::task, store::load_project_summary),
    command("update_project", M::task, store::update_project),
    command("delete_project", M::task, store::delete_project),
    command("delete_all_projects", M::task, store::delete_all_projects),
    command("get_last_project_id", M::task, store::get_last_project_id),
    command("save_last_project_id", M::task, store::save_last_project_id),
    command("open_in_finder", M::task, store::open_in_finder),
    command("get_app_support_dir", M::task, store::get_app_support_dir),
    command("write_log", M::task, store::write_log),
    command("detect_ollama", M::task, convert::detect_ollama),
    command("get_settings", M::task, store::get_settings),
    command("update_settings", M::task, store::update_settings),
    command("migrate_json_to_sqlite", M::task, store::migrate_json_to_sqlite),
    command("get_app_version", M::task, store::get_app_version),
    command("get_global_shortcuts", M::inline_, store::get_global_shortcuts),
    command("set_global_shortcuts", M::inline_, store::set_global_shortcuts),
    command("get_home_directory", M::task, sources::get_home_directory),
    command("list_directory_contents", M::task, sources::list_directory_contents),
    command("read_directory_tree", M::task, sources::read_directory_tree),
    command("check_path_types", M::task, sources::check_path_types),
    command("validate_paths", M::task, sources::validate_paths),
    command("get_parent_directory", M::task, sources::get_parent_directory),
    command("count_directory_selection_preview", M::task, sources::count_directory_selection_preview),
    command("scan_selected_files", M::task, sources::scan_selected_files),
    command("check_for_new_files_in_directories", M::task, sources::check_for_new_files_in_directories),
    command("diagnose_context_selection", M::task, sources::diagnose_context_selection),
    command("export_llm_context", M::task, export_::export_llm_context),
    command("export_llm_context_shape", M::task, export_::export_llm_context_shape),
    command("reveal_export_in_finder", M::task, export_::reveal_export_in_finder),
    command("export_package", M::task, export_::export_package),
    command("vellumark_project", M::task, pack::vellumark_project),
    command("cancel_vellumark", M::task, pack::cancel_vellumark),
    command("vellumark_summary_scan", M::task, export_::vellumark_summary_scan),
    command("resolve_contribution_command", M::task, contribution::resolve_contribution_command),
    command("generate_contribution_report_command", M::task, contribution::generate_contribution_report_command),
    command("query_provenance_command", M::task, contribution::query_provenance_command),
    command("list_online_sources", M::inline_, sources::list_online_sources),
    command("upsert_online_source", M::inline_, sources::upsert_online_source),
    command("refresh_online_source_metadata", M::task, sources::refresh_online_source_metadata),
    command("delete_online_source", M::inline_, sources::delete_online_source),
    command("detect_calibre_library", M::inline_, sources::detect_calibre_library),
    command("list_calibre_books", M::inline_, sources::list_calibre_books),
    command("detect_ade_library", M::inline_, sources::detect_ade_library),
    command("list_epub_books", M::inline_, sources::list_epub_books),
    command("list_epub_overrides", M::inline_, sources::list_epub_overrides),
    command("set_epub_override", M::inline_, sources::set_epub_override),
    command("clear_epub_override", M::inline_, sources::clear_epub_override),
    command("initiate_google_oauth", M::task, a::initiate_google_oauth),
    command("consume_google_oauth_pkce_verifier", M::task, a::consume_google_oauth_pkce_verifier),
    command("store_google_oauth_tokens", M::task, a::store_google_oauth_tokens),
    command("get_google_oauth_config_resolution", M::task, a::get_google_oauth_config_resolution),
    command("oauth_debug_dump_google_credential_file", M::task, a::oauth_debug_dump_google_credential_file),
    command("oauth_debug_build_token_exchange_curl", M::task, a::oauth_debug_build_token_exchange_curl),
    command("get_connected_accounts", M::task, a::get_connected_accounts),
    command("refresh_google_token", M::task, a::refresh_google_token_command),
    command("disconnect_google_account", M::task, a::disconnect_google_account),
    command("refresh_microsoft_token", M::task, a::refresh_microsoft_token),
    command("disconnect_microsoft_account", M::task, a::disconnect_microsoft_account),
    command("initiate_microsoft_oauth", M::task, a::initiate_microsoft_oauth),
    command("handle_microsoft_oauth_callback", M::task, a::handle_microsoft_oauth_callback),
    command("ensure_supabase_oauth_listener", M::task, a::ensure_supabase_oauth_listener),
    command("open_url", M::task, a::open_url),
    command("get_hosted_backend_config", M::task, a::get_hosted_backend_config),
    command("list_gmail_labels", M::task, g::list_gmail_labels),
    command("list_gmail_messages", M::task, g::list_gmail_messages),
    command("get_gmail_message", M::task, g::get_gmail_message),
    command("get_gmail_thread", M::task, g::get_gmail_thread_command),
    command("list_drive_files", M::task, g::list_drive_files),
    command("list_shared_drive_files", M::task, g::list_shared_drive_files),
    command("get_drive_file", M::task, g::get_drive_file),
    command("list_microsoft_mail_folders", M::task, ms::list_microsoft_mail_folders),
    command("get_microsoft_inbox_folder", M::task, ms::get_microsoft_inbox_folder),
    command("list_microsoft_messages", M::task, ms::list_microsoft_messages),
    command("search_microsoft_messages", M::task, ms::search_microsoft_messages),
    command("list_microsoft_messages_for_conversation", M::task, ms::list_microsoft_messages_for_conversation_command),
    command("get_microsoft_message", M::task, ms::get_microsoft_message),
    command("microsoft_graph_me", M::task, ms::microsoft_graph_me),
    command("microsoft_graph_messages", M::task, ms::microsoft_graph_messages),
    command("microsoft_graph_drive_root_children", M::task, ms::microsoft_graph_drive_root_children),
    command("list_microsoft_drive_children", M::task, ms::list_microsoft_drive_children),
    command("list_microsoft_onenote_pages_flat", M::task, ms::list_microsoft_onenote_pages_flat),
  };
  // clang-format on
}

// Converts whatever a command throws into an error result. Without this, an exception from a task
// would leave the worker's function before the reply was made and before the running count was
// lowered, so the page would get no answer and `wait_idle` would never return. The order of the
// handlers matters: std::bad_alloc derives from std::exception and must be caught first to get its
// own message.
CommandResult run_entry(const CommandEntry& entry, const nlohmann::json& args,
                        handler::AppHandle& app) {
  try {
    return entry.run(args, app);
  } catch (const std::bad_alloc&) {
    // What the command held is freed by now; the application goes on.
    return std::unexpected("Out of memory while running " + entry.name);
  } catch (const std::exception& e) {
    // The text is copied because `what()` points into the exception object, which is gone once the
    // handler ends.
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    // Reached by a thrown value that is not a std::exception, which carries no text to pass on.
    return std::unexpected(std::string("Command failed"));
  }
}

} // namespace

// Built on the first call and kept until the program ends; initialisation of a function's static
// is thread-safe. The vector is never changed afterwards, so pointers to its entries stay valid.
const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

// Scans from the front, so if two entries shared a name the earlier one would win. The result
// points into the caller's table and is valid only as long as that table; null means no entry has
// this name.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name)
      return &entry;
  }
  return nullptr;
}

// Searches the application's table. A dispatcher given a table of its own uses the other overload,
// so the two can give different answers for one name.
const CommandEntry* find_command(std::string_view name) {
  return find_command(command_table(), name);
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// State shared between the calling threads and the workers. `mutex` guards `running`; `table` is
// only read after construction and needs no lock.
struct Dispatcher::Impl {
  // A view, not a copy: whoever made the dispatcher keeps the entries alive.
  std::span<const CommandEntry> table;
  asio::thread_pool pool;
  std::mutex mutex;
  std::condition_variable idle;
  // Tasks accepted but not yet replied to, including those still queued behind busy workers.
  // Inline commands are not counted.
  std::size_t running = 0;

  Impl(std::span<const CommandEntry> t, std::size_t workers) : table(t), pool(workers) {}
};

// Zero workers means "choose": one per processor but at least four, so 2 processors give 4 workers
// and 16 give 16. Any other number is taken as given.
Dispatcher::Dispatcher(std::span<const CommandEntry> table, std::size_t workers) {
  if (workers == 0)
    workers = std::max<std::size_t>(4, utils::processor_count());
  // Has to come before the Impl is made, because constructing the pool starts its threads.
  utils::set_up_thread_libraries();
  impl_ = std::make_unique<Impl>(table, workers);
}

// Waits for queued and running tasks alike, so each accepted task still replies. The join must be
// explicit and come first: members are destroyed in reverse order, so `idle` and `mutex` would be
// gone before the pool's own destructor ran, while workers still use them.
Dispatcher::~Dispatcher() {
  impl_->pool.join();
}

// Takes `args` and `reply` by value because a task outlives this call and must own them. `app` is
// captured by reference only.
bool Dispatcher::dispatch(std::string_view name, nlohmann::json args, handler::AppHandle& app,
                          ReplyFn reply) {
  const CommandEntry* entry = find_command(impl_->table, name);
  if (entry == nullptr)
    return false;
  if (entry->mode == CommandMode::inline_) {
    // Runs on the caller's thread, so a slow inline command holds the caller up. The mutex is not
    // held, which lets the command or its reply dispatch further requests.
    reply(run_entry(*entry, args, app));
    return true;
  }
  {
    // Counted before posting. Otherwise a worker could finish first and take the count below zero,
    // which wraps for an unsigned type, or `wait_idle` could see zero while the task was still
    // queued. The lock is released before the post.
    std::lock_guard lock(impl_->mutex);
    ++impl_->running;
  }
  asio::post(impl_->pool,
             [this, entry, args = std::move(args), &app, reply = std::move(reply)]() mutable {
               // The reply comes before the count goes down, so once `wait_idle` returns the
               // replies of the finished tasks have been delivered. It runs without the lock, so
               // it may dispatch again.
               reply(run_entry(*entry, args, app));
               std::lock_guard lock(impl_->mutex);
               // Only the task that brings the count to zero wakes the waiters. With three
               // running, the first two to finish lower it to 2 and 1 and notify nobody.
               if (--impl_->running == 0)
                 impl_->idle.notify_all();
             });
  return true;
}

// Returns at once when nothing is running. It must not be called from within a task, which counts
// itself in `running` and would wait for its own end.
void Dispatcher::wait_idle() {
  std::unique_lock lock(impl_->mutex);
  // The predicate is tested again under the lock after each wake-up, so a spurious wake-up or a
  // task started in the meantime keeps it waiting.
  impl_->idle.wait(lock, [this] { return impl_->running == 0; });
}

} // namespace vellumark::app
