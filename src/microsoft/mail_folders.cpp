#include "microsoft/mail_folders.hpp"

#include "accounts/mail_records.hpp"
#include "app/arg_decode.hpp"
#include "microsoft/graph_client.hpp"
#include "microsoft/graph_records.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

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

std::expected<GraphMailFolder, std::string> read_inbox(std::string_view body) {
  auto inbox = read_mail_folder(body);
  if (!inbox)
    return std::unexpected("Parse inbox folder: " + inbox.error());
  return inbox;
}

} // namespace

bool is_excluded_mail_folder_graph(std::string_view display_name) {
  const std::string name = utils::ascii_lower(utils::trim(display_name));
  return name == "msgfolderroot" || name.find("recoverable") != std::string::npos;
}

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_mail_folders(const nlohmann::json& args, commands::AppHandle&) {
  auto account =
      commands::required_arg<std::string>(args, "accountId", "list_microsoft_mail_folders");
  if (!account)
    return std::unexpected(account.error());
  auto call = start_graph_call(*account);
  if (!call)
    return std::unexpected(call.error());

  // The inbox goes out side by side with the folder page; the page's failure is noticed first.
  auto inbox_reply = utils::start_task(
      [&] { return graph_request_text(call->client, call->access_token, graph_url(kInboxPath)); });
  auto page_reply = graph_request_text(call->client, call->access_token, graph_url(kFoldersPath));
  if (!page_reply)
    return std::unexpected(page_reply.error());
  auto inbox_body = inbox_reply.get();
  if (!inbox_body)
    return std::unexpected(inbox_body.error());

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
    if (folder.id == inbox->id) {
      label.well_known_name = "inbox";
      inbox_listed = true;
    }
    labels.push_back(std::move(label));
  }
  if (!inbox_listed)
    labels.insert(labels.begin(), inbox_label(*inbox));
  return accounts::to_json_array(labels);
}

std::expected<nlohmann::ordered_json, std::string>
get_microsoft_inbox_folder(const nlohmann::json& args, commands::AppHandle&) {
  auto account =
      commands::required_arg<std::string>(args, "accountId", "get_microsoft_inbox_folder");
  if (!account)
    return std::unexpected(account.error());
  auto call = start_graph_call(*account);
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
