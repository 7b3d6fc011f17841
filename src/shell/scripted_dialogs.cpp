/*
 * Turns a prepared file into what a dialog would have returned. read_scripted_answer fetches the
 * raw JSON value for one dialog, then scripted_paths or scripted_button checks its shape. Errors
 * travel as text, while a cancelled dialog is a success with nothing in it.
 */
#include "shell/scripted_dialogs.hpp"

#include "utils/fs.hpp"

#include <algorithm>

namespace vellumark::shell {

std::expected<nlohmann::json, std::string> read_scripted_answer(const std::string& file,
                                                                std::string_view dialog) {
  auto text = utils::read_file(file);
  if (!text)
    return std::unexpected("Scripted dialog answers could not be read: " + text.error());
  // With exceptions off, bad JSON gives a discarded value, which is not an object either, so one
  // check covers both cases.
  nlohmann::json answers = nlohmann::json::parse(*text, nullptr, false);
  if (!answers.is_object())
    return std::unexpected("Scripted dialog answers in " + file + " are not a JSON object");
  auto it = answers.find(std::string(dialog));
  // A key that holds null is found and returned, which keeps a cancelled dialog apart from a
  // forgotten answer.
  if (it == answers.end())
    return std::unexpected("No scripted answer for the " + std::string(dialog) + " dialog");
  return *it;
}

// A lone string is accepted even when multiple is set, and becomes a list of one. An empty string
// or an empty list as the whole answer is refused, so cancelling has to be written as null.
std::expected<std::vector<std::string>, std::string> scripted_paths(const nlohmann::json& answer,
                                                                    bool multiple) {
  if (answer.is_null())
    return std::vector<std::string>{};
  if (answer.is_string() && !answer.get_ref<const std::string&>().empty())
    return std::vector<std::string>{answer.get<std::string>()};
  if (multiple && answer.is_array() && !answer.empty() &&
      std::all_of(answer.begin(), answer.end(),
                  [](const nlohmann::json& p) { return p.is_string() && !p.empty(); })) {
    return answer.get<std::vector<std::string>>();
  }
  return std::unexpected(std::string(multiple ? "A scripted file answer is a path, a list of "
                                                "paths or null"
                                              : "A scripted file answer is one path or null"));
}

std::expected<std::optional<std::string>, std::string>
scripted_button(const nlohmann::json& answer, const std::vector<std::string>& buttons) {
  if (answer.is_null())
    return std::optional<std::string>{};
  // The match is exact: with buttons "Save" and "Discard", a scripted "save" is an error.
  if (answer.is_string() &&
      std::find(buttons.begin(), buttons.end(), answer.get<std::string>()) != buttons.end()) {
    return std::optional<std::string>{answer.get<std::string>()};
  }
  return std::unexpected("The scripted button " + answer.dump() + " is not one of the dialog's");
}

} // namespace vellumark::shell
