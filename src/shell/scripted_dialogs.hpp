#pragma once
// Dialog answers for automated sessions. WebDriver cannot reach the window's native dialogs, so
// a session started for automation may name a file of answers in VELLUMARK_DIALOG_ANSWERS; each
// dialog then reads its answer from that file instead of opening. The file is read at every
// dialog, so a test can change the answers between steps. It holds one JSON object:
//   "open"        the page's open dialog: a path, a list of paths, or null (cancelled)
//   "pick_folder" a command's folder question: a path or null (cancelled)
//   "message_box" a command's message box: the text of the chosen button, or null (closed)
// A normal run never reads the variable.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::shell {

inline constexpr const char* kDialogAnswersVariable = "VELLUMARK_DIALOG_ANSWERS";

// The answer the file holds for `dialog`; a missing file, bad JSON or a missing key is an error,
// so a test that forgot an answer fails instead of waiting on a dialog nobody sees.
std::expected<nlohmann::json, std::string> read_scripted_answer(const std::string& file,
                                                                std::string_view dialog);

// A file-dialog answer as paths: none when it was cancelled. A single-choice dialog takes one
// path only.
std::expected<std::vector<std::string>, std::string> scripted_paths(const nlohmann::json& answer,
                                                                    bool multiple);

// A message-box answer: the chosen button, which must be one of the dialog's, or none when the
// box was closed.
std::expected<std::optional<std::string>, std::string>
scripted_button(const nlohmann::json& answer, const std::vector<std::string>& buttons);

} // namespace vellumark::shell
