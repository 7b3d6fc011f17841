// The declared arguments of the command table are what every command decodes: for each command
// and each declared argument, a wrong value (and, for a required one, none) is answered with the
// argument's own text, in declared order, before the command has any effect.

#include "app/command_table.hpp"
#include "support/home_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

namespace vellumark::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counts everything a command could ask of the application.
class RecordingHandle : public handler::AppHandle {
public:
  void emit(std::string_view, const json&) override { ++requests; }
  std::expected<handler::MessageBoxAnswer, std::string>
  show_message_box(const handler::MessageBoxRequest&) override {
    ++requests;
    return std::unexpected(std::string(handler::kNoDialogAvailable));
  }
  std::expected<std::optional<std::string>, std::string>
  pick_folder(const handler::FolderPickRequest&) override {
    ++requests;
    return std::unexpected(std::string(handler::kNoDialogAvailable));
  }
  std::atomic<int> requests{0};
};

// Every folder and file under `root`, each file with its size and a hash of its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string shown = "folder";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      const std::string text = bytes.str();
      shown =
          std::to_string(text.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(text));
    }
    out.emplace(fs::relative(entry.path(), root).string(), std::move(shown));
  }
  return out;
}

std::optional<std::string> check_error(const ArgDecl& arg, const json& value) {
  auto checked = arg.check(utils::json::Json(value));
  if (checked)
    return std::nullopt;
  return checked.error();
}

class CommandArgs : public testing::HomeTest {
protected:
  void SetUp() override {
    HomeTest::SetUp();
    auto created = call("create_project", {{"name", "Kept"}});
    ASSERT_TRUE(created) << created.error();
    project_id_ = (*created)["project_id"].get<std::string>();
    material_ = home_.path() / "material";
    fs::create_directories(material_);
    std::ofstream(material_ / "note.txt") << "kept\n";
  }

  CommandResult call(std::string_view name, json args) {
    std::promise<CommandResult> promise;
    auto reply = promise.get_future();
    const bool handled = dispatcher_.dispatch(
        name, std::move(args), app_, [&](CommandResult r) { promise.set_value(std::move(r)); });
    EXPECT_TRUE(handled) << name;
    if (!handled)
      return std::unexpected(command_not_found(name));
    auto result = reply.get();
    dispatcher_.wait_idle();
    return result;
  }

  // A value the argument accepts, for the arguments before the one under test: the seeded
  // project and folder where the key names them, else the first plain value that decodes.
  json accepted_value(const ArgDecl& arg) const {
    std::vector<json> candidates;
    if (arg.key == "projectId")
      candidates.emplace_back(project_id_);
    if (arg.key == "dirPath" || arg.key == "rootPath" || arg.key == "pathStr")
      candidates.emplace_back(material_.string());
    for (json plain : {json("text"), json(true), json(0), json::array(), json::object()})
      candidates.push_back(std::move(plain));
    for (const auto& value : candidates) {
      if (!check_error(arg, value))
        return value;
    }
    ADD_FAILURE() << "no accepted value for " << arg.key;
    return nullptr;
  }

  // Sends `args` and expects `error` back, with nothing written, emitted, asked, logged or
  // printed on the way.
  void expect_refused(const CommandEntry& entry, const json& args, const std::string& error) {
    SCOPED_TRACE(entry.name + " " + args.dump());
    const auto files_before = tree_of(home_.path());
    const auto logs_before = logs().size();
    const int requests_before = app_.requests.load();
    ::testing::internal::CaptureStdout();
    auto reply = call(entry.name, args);
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    ASSERT_FALSE(reply) << reply->dump();
    EXPECT_EQ(reply.error(), error);
    EXPECT_EQ(tree_of(home_.path()), files_before);
    EXPECT_EQ(logs().size(), logs_before);
    EXPECT_EQ(app_.requests.load(), requests_before);
    EXPECT_EQ(printed, "");
  }

  RecordingHandle app_;
  Dispatcher dispatcher_{command_table(), 2};
  std::string project_id_;
  fs::path material_;
};

std::string invalid_text(const CommandEntry& entry, const ArgDecl& arg, std::string_view reason) {
  return "invalid args `" + arg.key + "` for command `" + entry.name + "`: " + std::string(reason);
}

// One of each kind of JSON value; every one an argument's type refuses is tried.
const std::vector<json>& wrong_values() {
  static const std::vector<json> values = {json(5),      json(1.5),        json("text"),
                                           json(true),   json::array({1}), json::object({{"k", 1}}),
                                           json(nullptr)};
  return values;
}

TEST_F(CommandArgs, EveryDeclaredArgumentIsDecodedInTableOrderBeforeAnyEffect) {
  int refusals = 0;
  for (const auto& entry : command_table()) {
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
      const ArgDecl& arg = entry.args[i];
      // The arguments before are given (an optional one as null, which means not given); the
      // ones after are left out.
      json given = json::object();
      for (std::size_t j = 0; j < i; ++j) {
        const ArgDecl& before = entry.args[j];
        given[before.key] = before.required ? accepted_value(before) : json(nullptr);
      }

      if (arg.required) {
        expect_refused(
            entry, given,
            invalid_text(entry, arg, "command " + entry.name + " missing required key " + arg.key));
        ++refusals;
      }
      for (const json& wrong : wrong_values()) {
        if (wrong.is_null() && !arg.required)
          continue;
        const auto reason = check_error(arg, wrong);
        if (!reason)
          continue;
        json args = given;
        args[arg.key] = wrong;
        expect_refused(entry, args, invalid_text(entry, arg, *reason));
        ++refusals;
      }
    }
  }
  EXPECT_GT(refusals, 0);
}

TEST_F(CommandArgs, TheFirstFaultyArgumentInTableOrderIsTheReply) {
  for (const auto& entry : command_table()) {
    if (entry.args.size() < 2)
      continue;
    json args = json::object();
    std::optional<std::string> first;
    for (const auto& arg : entry.args) {
      for (const json& wrong : wrong_values()) {
        if (wrong.is_null())
          continue;
        if (auto reason = check_error(arg, wrong)) {
          args[arg.key] = wrong;
          if (!first)
            first = invalid_text(entry, arg, *reason);
          break;
        }
      }
    }
    ASSERT_TRUE(first) << entry.name;
    expect_refused(entry, args, *first);
  }
}

} // namespace
} // namespace vellumark::app