#pragma once
// What a command may ask of the running application. The shell, the test tool and the benchmarks
// each give their own handle; commands never reach the shell any other way.

#include <nlohmann/json.hpp>

#include <string_view>

namespace vellumark::commands {

class AppHandle {
public:
  virtual ~AppHandle() = default;
  // Sends an event to every open page. Payload keys are written in alphabetical order.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

} // namespace vellumark::commands
