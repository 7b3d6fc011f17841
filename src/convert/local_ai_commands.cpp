/*
 * Answers with a bare JSON boolean saying whether the local service is available; the arguments
 * and app handle are ignored.
 */
#include "convert/local_ai_commands.hpp"

#include "convert/local_ai.hpp"

namespace vellumark::commands {

std::expected<nlohmann::ordered_json, std::string> detect_ollama(const nlohmann::json&,
                                                                 AppHandle&) {
  return nlohmann::ordered_json(core::is_available());
}

} // namespace vellumark::commands
