#pragma once
// What a command may ask of the running application. The shell, the test tool and the benchmarks
// each give their own handle; commands never reach the shell any other way.

#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::handler {

// The answer of a handle that cannot show dialogs (no window, or a test that scripted none).
inline constexpr std::string_view kNoDialogAvailable = "No dialog is available";

enum class MessageKind { info, warning, error };

// A native message box with custom buttons, first to last.
struct MessageBoxRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::vector<std::string> buttons;
};

// Which of the standard positions was chosen (yes for the first custom button, no for the
// second, cancel for the third, or ok), or, with `standard` none, the chosen button's text.
struct MessageBoxAnswer {
  enum class Standard { none, yes, no, cancel, ok };
  Standard standard = Standard::none;
  std::string button;

  static MessageBoxAnswer of(Standard s) { return {s, {}}; }
  static MessageBoxAnswer text(std::string b) { return {Standard::none, std::move(b)}; }
  // As diagnostics show it: Yes, No, Cancel, Ok, or Custom("text").
  std::string describe() const;
};

// A native folder-selection dialog; it answers a local path or a "file:" URL, or nothing when
// it was dismissed.
struct FolderPickRequest {
  std::string title;
  std::string start_folder;
};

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

  // Native dialogs block the calling worker until the person answers; they must never be asked
  // for on the window's own thread. A handle without dialogs answers kNoDialogAvailable.
  virtual std::expected<MessageBoxAnswer, std::string>
  show_message_box(const MessageBoxRequest& request) {
    (void)request;
    return std::unexpected(std::string(kNoDialogAvailable));
  }
  virtual std::expected<std::optional<std::string>, std::string>
  pick_folder(const FolderPickRequest& request) {
    (void)request;
    return std::unexpected(std::string(kNoDialogAvailable));
  }
};

inline std::string MessageBoxAnswer::describe() const {
  switch (standard) {
  case Standard::yes:
    return "Yes";
  case Standard::no:
    return "No";
  case Standard::cancel:
    return "Cancel";
  case Standard::ok:
    return "Ok";
  case Standard::none:
    break;
  }
  return "Custom(" + utils::debug_quote(button) + ")";
}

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

} // namespace vellumark::handler