// The application's folders move once from where earlier versions kept them, at the start-up that
// the window and the test tool share.
#include "support/invoke_tool.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vellumark::testing::shell_quoted;
using vellumark::testing::TempDir;

std::string line(std::string_view name, json args) {
  return json({{"cmd", name}, {"args", std::move(args)}}).dump() + "\n";
}

std::vector<json> replies(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    auto j = json::parse(l);
    if (j.contains("ok"))
      out.push_back(std::move(j));
  }
  return out;
}

std::string env(const fs::path& data, const fs::path& config) {
  return "XDG_DATA_HOME=" + shell_quoted(data.string()) +
         " XDG_CONFIG_HOME=" + shell_quoted(config.string());
}

// A folder in /dev/shm when that is another file system than the temporary folder's.
struct OtherFileSystem {
  std::optional<fs::path> path;
  OtherFileSystem() {
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
      return;
    path = fs::path("/dev/shm") / ("vellumark_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(*path);
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (path)
      fs::remove_all(*path, ec);
  }
};

std::string file_text(const fs::path& p) {
  return vellumark::utils::read_file(p).value_or("<missing>");
}

// A project built where earlier versions kept everything, then the same home started with the
// desktop's folders: the project, its pack and its settings are found there, the export needs no
// new build, and the former folders are gone. Once on the same file system, once across two.
TEST(FormerFolders, AreMovedAtStartUpAndTheLibraryIsFoundThere) {
  OtherFileSystem shm;
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "same file system");
    if (across && !shm.path) {
      ADD_FAILURE() << "/dev/shm is not another writable file system here";
      continue;
    }
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path old_support = home / "Library" / "Application Support" / "Vellumark";
    const fs::path old_library = home / "Documents" / "Vellumark Library";
    const std::string before = env(home / "Library" / "Application Support", home / "no-config");
    dir.write("home/Notes/a.txt", "the first note");

    auto r = replies(
        vellumark::testing::run_invoke(home, line("create_project", {{"name", "Notes"}}), before));
    ASSERT_EQ(r.size(), 1u);
    const std::string id = r[0]["value"]["project_id"];
    const std::string folder = r[0]["value"]["internal_folder_name"];
    r = replies(vellumark::testing::run_invoke(
        home,
        line("update_project",
             {{"projectId", id}, {"updates", {{"selected_paths", {(home / "Notes").string()}}}}}) +
            line("vellumark_project", {{"projectId", id}}),
        before));
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[1]["ok"], true) << r[1].dump();
    ASSERT_TRUE(fs::exists(old_support / "projects" / id / "metadata.db"));
    ASSERT_TRUE(fs::is_directory(old_library / folder / "combined"));
    dir.write("home/Library/Application Support/Vellumark/settings.json", R"({"theme":"dark"})");

    const fs::path data = across ? *shm.path / "data" : home / ".local" / "share";
    // The web view's own storage, a folder apart that differs only in case.
    dir.write("home/.local/share/vellumark/localstorage/page.db", "web view");
    if (across)
      fs::create_directories(data);
    dir.write("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    const std::string after = env(data, home / ".config");
    const auto lines =
        vellumark::testing::run_invoke(home,
                                       line("list_projects", json::object()) +
                                           line("export_llm_context_shape", {{"projectId", id}}) +
                                           line("export_llm_context", {{"projectId", id}}),
                                       after);
    r = replies(lines);
    ASSERT_EQ(r.size(), 3u);
    ASSERT_EQ(r[0]["value"].size(), 1u) << r[0].dump();
    EXPECT_EQ(r[0]["value"][0]["project_id"], id);
    EXPECT_EQ(r[1]["ok"], true) << r[1].dump();
    ASSERT_EQ(r[2]["ok"], true) << r[2].dump();
    for (const auto& l : lines)
      EXPECT_EQ(l.find("vellumark-complete"), std::string::npos) << "the export built again";
    EXPECT_NE(
        file_text(r[2]["value"]["primary_output_path"].get<std::string>()).find("the first note"),
        std::string::npos);

    EXPECT_TRUE(fs::exists(data / "Vellumark" / "projects" / id / "metadata.db"));
    EXPECT_EQ(file_text(data / "Vellumark" / "settings.json"), R"({"theme":"dark"})");
    EXPECT_TRUE(fs::is_directory(home / "Dokumente" / "Vellumark Library" / folder / "combined"));
    EXPECT_FALSE(fs::exists(home / "Library")); // emptied, so it goes too
    EXPECT_FALSE(fs::exists(old_library));
    EXPECT_TRUE(fs::is_directory(home / "Documents")); // the person's folder stays
    EXPECT_EQ(file_text(home / ".local/share/vellumark/localstorage/page.db"), "web view");
    // Nothing half-copied is left beside the new folders.
    for (const auto& parent : {data, home / "Dokumente"})
      for (const auto& e : fs::directory_iterator(parent))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// When both the former and the new folder exist, neither is touched; when the new one cannot be
// made, the former one stays whole. Either way, a later start finds things as they were.
TEST(FormerFolders, AreLeftWholeWhenTheyCannotOrNeedNotMove) {
  TempDir dir;
  const fs::path home = dir / "home";
  dir.write("home/Library/Application Support/Vellumark/settings.json", "old");
  dir.write("home/Documents/Vellumark Library/2024-01-01_0900/combined/a.md", "old pack");
  dir.write("home/.local/share/Vellumark/settings.json", "new");
  dir.write("home/Dokumente/Vellumark Library/2025-01-01_0900/combined/a.md", "new pack");
  dir.write("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  dir.write("home/a-file", "");
  struct Case {
    const char* name;
    fs::path data;
  } cases[] = {
      {"both exist", home / ".local" / "share"},
      {"the new folder cannot be made", home / "a-file" / "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vellumark::testing::run_invoke(home, line("get_app_version", json::object()),
                                   env(c.data, home / ".config"));
    EXPECT_EQ(file_text(home / "Library/Application Support/Vellumark/settings.json"), "old");
    EXPECT_EQ(file_text(home / "Documents/Vellumark Library/2024-01-01_0900/combined/a.md"),
              "old pack");
    EXPECT_EQ(file_text(home / ".local/share/Vellumark/settings.json"), "new");
    EXPECT_EQ(file_text(home / "Dokumente/Vellumark Library/2025-01-01_0900/combined/a.md"),
              "new pack");
    EXPECT_FALSE(fs::exists(home / "Dokumente/Vellumark Library/2024-01-01_0900"));
  }
}

} // namespace
