#include "microsoft/graph_diagnostics.hpp"

#include "handler/arg_decode.hpp"
#include "microsoft/graph_client.hpp"

namespace vellumark::microsoft {

namespace {

std::expected<nlohmann::ordered_json, std::string>
raw_reply(const nlohmann::json& args, std::string_view command, std::string_view path) {
  auto account = handler::required_arg<std::string>(args, "accountId", command);
  if (!account)
    return std::unexpected(account.error());
  auto call = start_graph_call(*account);
  if (!call)
    return std::unexpected(call.error());
  auto body = graph_request_text(call->client, call->access_token, graph_url(path));
  if (!body)
    return std::unexpected(body.error());
  return nlohmann::ordered_json(std::move(*body));
}

} // namespace

std::expected<nlohmann::ordered_json, std::string> microsoft_graph_me(const nlohmann::json& args,
                                                                      handler::AppHandle&) {
  return raw_reply(args, "microsoft_graph_me", "/v1.0/me");
}

std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_messages(const nlohmann::json& args, handler::AppHandle&) {
  return raw_reply(args, "microsoft_graph_messages", "/v1.0/me/messages?$top=10");
}

std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_drive_root_children(const nlohmann::json& args, handler::AppHandle&) {
  return raw_reply(args, "microsoft_graph_drive_root_children", "/v1.0/me/drive/root/children");
}

} // namespace vellumark::microsoft
