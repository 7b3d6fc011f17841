/*
 * Turns Graph mail folders into mail labels, either the inbox alone or a folder list with the
 * inbox marked. The list needs two replies, the inbox and a page of folders, which are requested
 * in parallel and share a FirstFailure through which one stops the other. Both are joined before
 * either is read. The inbox's id then tells which listed folder is the inbox, and if none matches,
 * the inbox is put in front.
 */
#include "microsoft/mail_folders.hpp"

#include "accounts/mail_records.hpp"
#include "microsoft/graph_client.hpp"
#include "microsoft/graph_records.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace vellumark::microsoft {

namespace {

using accounts::GmailLabel;

constexpr std::string_view kInboxPath = "/v1.0/me/mailFolders/inbox?$select=id,displayName";
constexpr std::string_view kFoldersPath =
    "/v1.0/me/mailFolders?$top=50&$orderby=displayName&$select=id,displayName,parentFolderId";

GmailLabel label_of(const GraphMailFolder& folder) {
  return GmailLabel{folder.id, folder.display_name.value_or("(folder)"), std::nullopt};
}

GmailLabel inbox_label(const GraphMailFolder& inbox) {
  GmailLabel label = label_of(inbox);
  label.well_known_name = "inbox";
  return label;
}

// The first error of requests that run side by side; once there is one, the others stop.
class FirstFailure {
public:
  // Later errors are dropped, so the error a stopped request reports can't replace the one that
  // caused the stop. The text is set before the flag, so whoever sees noticed() return true also
  // finds a text.
  void note(const std::string& error) {
    const std::lock_guard lock(mutex_);
    if (!text_)
      text_ = error;
    noticed_.store(true, std::memory_order_release);
  }
  bool noticed() const { return noticed_.load(std::memory_order_acquire); }
  std::optional<std::string> text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::atomic<bool> noticed_{false};
};

// A reply's size and time limits, with a stop.
utils::DownloadLimits reply_limits(std::function<bool()> stop) {
  // A default request supplies the size and time limits, so these calls differ from it just by the
  // stop.
  const utils::HttpRequest defaults;
  return {defaults.max_body_bytes, defaults.total_timeout, std::move(stop)};
}

std::expected<GraphMailFolder, std::string> read_inbox(std::string_view body) {
  auto inbox = read_mail_folder(body);
  if (!inbox)
    return std::unexpected("Parse inbox folder: " + inbox.error());
  return inbox;
}

} // namespace

// Case and outer spaces don't matter: " MsgFolderRoot " and "Recoverable Items" are both excluded.
// An empty name is kept.
bool is_excluded_mail_folder_graph(std::string_view display_name) {
  const std::string name = utils::ascii_lower(utils::trim(display_name));
  return name == "msgfolderroot" || name.find("recoverable") != std::string::npos;
}

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_mail_folders(const handler::AccountArgs& args, handler::AppHandle&) {
  const auto& account = args.account_id;
  auto call = start_graph_call(account);
  if (!call)
    return std::unexpected(call.error());

  // The inbox goes out side by side with the folder page. The first of them to fail is the
  // reply, whichever it is, and it stops the other instead of waiting for it.
  FirstFailure first;
  const auto request = [&](std::string_view path) -> std::expected<std::string, std::string> {
    // If the other request failed before this one began, nothing is sent. The word "stopped" never
    // reaches the caller, since the noted error is returned instead.
    if (first.noticed())
      return std::unexpected(std::string("stopped"));
    auto reply = graph_request_text(call->client, call->access_token, graph_url(path),
                                    reply_limits([&first] { return first.noticed(); }));
    if (!reply)
      first.note(reply.error());
    return reply;
  };
  // The task uses this function's locals by reference, so get() must come before the returns
  // below.
  auto inbox_reply = utils::start_task([&] { return request(kInboxPath); });
  auto page_reply = request(kFoldersPath);
  auto inbox_body = inbox_reply.get();
  // Every failed or stopped request leaves a text in first. Without one, both replies hold a body,
  // which is why they are dereferenced below without a check.
  if (auto failure = first.text())
    return std::unexpected(std::move(*failure));

  auto inbox = read_inbox(*inbox_body);
  if (!inbox)
    return std::unexpected(inbox.error());
  auto page = read_folder_list(*page_reply);
  if (!page)
    return std::unexpected("Parse mailFolders: " + page.error());

  std::vector<GmailLabel> labels;
  bool inbox_listed = false;
  for (const auto& folder : page->value) {
    if (is_excluded_mail_folder_graph(folder.display_name.value_or("")))
      continue;
    GmailLabel label = label_of(folder);
    // The inbox is recognised by id because its display name varies with the mailbox language.
    if (folder.id == inbox->id) {
      label.well_known_name = "inbox";
      inbox_listed = true;
    }
    labels.push_back(std::move(label));
  }
  // This also covers an inbox dropped by the name filter above, as the loop skips such a folder
  // before comparing ids.
  if (!inbox_listed)
    labels.insert(labels.begin(), inbox_label(*inbox));
  return accounts::to_json_array(labels);
}

std::expected<nlohmann::ordered_json, std::string>
get_microsoft_inbox_folder(const handler::AccountArgs& args, handler::AppHandle&) {
  const auto& account = args.account_id;
  auto call = start_graph_call(account);
  if (!call)
    return std::unexpected(call.error());
  auto body = graph_request_text(call->client, call->access_token, graph_url(kInboxPath));
  if (!body)
    return std::unexpected(body.error());
  auto inbox = read_inbox(*body);
  if (!inbox)
    return std::unexpected(inbox.error());
  return accounts::to_json(inbox_label(*inbox));
}

} // namespace vellumark::microsoft
