/*
 * Runs one fixed Graph request for an account and returns the reply as it came. The three commands
 * differ only in the path they give raw_reply, which gets a token, sends the request and reports
 * the first failure.
 */
#include "microsoft/graph_diagnostics.hpp"

#include "microsoft/graph_client.hpp"

namespace vellumark::microsoft {

namespace {

std::expected<nlohmann::ordered_json, std::string> raw_reply(const handler::AccountArgs& args,
                                                             std::string_view path) {
  auto call = start_graph_call(args.account_id);
  if (!call)
    return std::unexpected(call.error());
  auto body = graph_request_text(call->client, call->access_token, graph_url(path));
  if (!body)
    return std::unexpected(body.error());
  // The text becomes one JSON string value and is not parsed, so a reply that no record reader
  // would accept can still be inspected.
  return nlohmann::ordered_json(std::move(*body));
}

} // namespace

std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_me(const handler::AccountArgs& args, handler::AppHandle&) {
  return raw_reply(args, "/v1.0/me");
}

std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_messages(const handler::AccountArgs& args, handler::AppHandle&) {
  return raw_reply(args, "/v1.0/me/messages?$top=10");
}

std::expected<nlohmann::ordered_json, std::string>
microsoft_graph_drive_root_children(const handler::AccountArgs& args, handler::AppHandle&) {
  return raw_reply(args, "/v1.0/me/drive/root/children");
}

} // namespace vellumark::microsoft
