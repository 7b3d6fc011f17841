#pragma once
// What a command may ask of the running application. The shell, the test tool and the benchmarks
// each give their own handle; commands never reach the shell any other way.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vellumark::commands {

// Event names are made of ASCII letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);

class AppHandle {
public:
  virtual ~AppHandle() = default;

  // Sends an event to every open page; safe to call from any thread. The payload is a plain
  // (sorted) JSON value, so its object keys leave in alphabetical order. Handles drop an event
  // whose name is not valid.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // The same, for emitters that must know: a name with other characters is refused and nothing
  // is sent.
  std::expected<void, std::string> emit_checked(std::string_view event,
                                                const nlohmann::json& payload);
};

inline bool is_valid_event_name(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

inline std::expected<void, std::string> AppHandle::emit_checked(std::string_view event,
                                                                const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) {
    return std::unexpected("Invalid event name: " + std::string(event));
  }
  emit(event, payload);
  return {};
}

} // namespace vellumark::commands
