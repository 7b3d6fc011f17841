#pragma once
// The Outlook mail folders of a connected account as mail labels: the folder list the mail
// browser shows (system folders hidden, the inbox marked and always present) and the inbox alone.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vellumark::microsoft {

// Folders whose trimmed, lower-cased name is "msgfolderroot" or contains "recoverable".
bool is_excluded_mail_folder_graph(std::string_view display_name);

std::expected<nlohmann::ordered_json, std::string>
list_microsoft_mail_folders(const handler::AccountArgs& args, handler::AppHandle& app);
std::expected<nlohmann::ordered_json, std::string>
get_microsoft_inbox_folder(const handler::AccountArgs& args, handler::AppHandle& app);

} // namespace vellumark::microsoft
