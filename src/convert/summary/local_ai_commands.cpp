/*
 * Wraps the availability probe as a JSON boolean; the calling thread can wait on it for about
 * three seconds.
 */
#include "convert/summary/local_ai_commands.hpp"

#include "convert/summary/local_ai.hpp"

namespace vellumark::convert {

std::expected<nlohmann::ordered_json, std::string> detect_ollama(const handler::NoArgs&,
                                                                 handler::AppHandle&) {
  return nlohmann::ordered_json(convert::is_available());
}

} // namespace vellumark::convert
