#pragma once
// Commands of the local summary engine.

#include "handler/app_handle.hpp"
#include "handler/arg_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace vellumark::convert {

// Replies true when a local Ollama server answers, false otherwise; takes no arguments and
// never fails.
std::expected<nlohmann::ordered_json, std::string> detect_ollama(const handler::NoArgs& args,
                                                                 handler::AppHandle& app);

} // namespace vellumark::convert