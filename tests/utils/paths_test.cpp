/*
 * Checks how folder paths are worked out from HOME and the XDG settings, and how the folders are
 * created and emptied on a real file system. Each test first puts a ScopedHome in place, then
 * changes the environment or lays out files, calls the path functions and looks at both the
 * returned value or error text and what is left on disk. Environment variables and the log sink
 * are shared by the whole process, so these tests cannot run at the same time in one process.
 */
#include "utils/paths.hpp"

#include "support/scoped_home.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellumark::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using vellumark::testing::ScopedHome;

// Directory iteration has no defined order, so the names are sorted to let tests compare whole
// listings. The order is by byte: ".zip" comes before "A.ZIP", and that before "combined".
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Paths, EveryFolderDerivesFromHome) {
  ScopedHome home;
  EXPECT_EQ(home_dir().value(), home.path());
  EXPECT_EQ(get_app_support_dir().value(), home.support_dir());
  EXPECT_EQ(get_vellumark_library_dir().value(), home.library_dir());
  EXPECT_FALSE(fs::exists(home.support_dir())); // the builders create nothing

  // Unlike the builders above, this call has an effect: it creates the support folder with
  // "projects" and "logs" in it. The project's own folder is only named, not made.
  EXPECT_EQ(get_project_dir("abc").value(), home.project_dir("abc"));
  EXPECT_TRUE(fs::is_directory(home.support_dir() / "projects"));
  EXPECT_TRUE(fs::is_directory(home.support_dir() / "logs"));
  EXPECT_FALSE(fs::exists(home.project_dir("abc")));
  EXPECT_EQ(get_metadata_path("abc").value(), home.project_dir("abc") / ".vellumark.json");
}

// The data folder from XDG_DATA_HOME, the documents folder from the desktop's user-dirs.dirs, as
// the desktop's own libraries read them; anything they would ignore gives the defaults.
TEST(Paths, FoldersFollowTheDesktopsBaseDirectories) {
  struct Case {
    const char* name;
    std::optional<std::string> data_home;   // XDG_DATA_HOME, "~" standing for HOME
    std::optional<std::string> config_home; // XDG_CONFIG_HOME
    std::optional<std::string> user_dirs;   // user-dirs.dirs in the configuration folder
    std::string data;                       // expected, below HOME unless absolute
    std::string documents;
  } cases[] = {
      {"nothing set", {}, {}, {}, ".local/share", "Documents"},
      {"data home set", "/srv/data", {}, {}, "/srv/data", "Documents"},
      {"data home empty", "", {}, {}, ".local/share", "Documents"},
      {"data home relative", "data", {}, {}, ".local/share", "Documents"},
      {"localised documents",
       {},
       {},
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       ".local/share",
       "Dokumente"},
      {"non-ASCII name, trailing slash",
       {},
       {},
       "XDG_DOCUMENTS_DIR=\"$HOME/Документы/\"\n",
       ".local/share",
       "Документы"},
      {"absolute, escaped quote",
       {},
       {},
       "  XDG_DOCUMENTS_DIR = \"/srv/My \\\"Docs\\\"\"\n",
       ".local/share",
       "/srv/My \"Docs\""},
      {"switched off: the home itself",
       {},
       {},
       "XDG_DOCUMENTS_DIR=\"$HOME\"\n",
       ".local/share",
       ""},
      {"the last line wins",
       {},
       {},
       "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n",
       ".local/share",
       "B"},
      {"other entries only",
       {},
       {},
       "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
       ".local/share",
       "Documents"},
      {"forms the desktop skips",
       {},
       {},
       "XDG_DOCUMENTS_DIR=$HOME/Bare\nXDG_DOCUMENTS_DIR=\"Relative\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOMEX\"\nXDG_DOCUMENTS_DIR=\"$HOME/unclosed\n",
       ".local/share",
       "Documents"},
      {"configuration folder set",
       {},
       "~/cfg",
       "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
       ".local/share",
       "Docs"},
      {"relative configuration folder: HOME/.config",
       {},
       "cfg",
       "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
       ".local/share",
       "Docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one case's user-dirs.dirs from being read by the next. The
    // setenv calls below are not undone in this loop, so "nothing set" depends on ScopedHome for a
    // clean start.
    ScopedHome home;
    // The home path is not known until the case runs, so the table writes it as "~": "~/cfg"
    // becomes the home path followed by "/cfg". Other values, relative ones included, pass through
    // unchanged.
    const auto expand = [&](const std::string& v) {
      return v.starts_with('~') ? home.path().string() + v.substr(1) : v;
    };
    // An absent optional leaves the variable alone, while an empty string sets it to empty. The
    // table has a case for both, and both must give the default.
    if (c.data_home)
      ::setenv("XDG_DATA_HOME", expand(*c.data_home).c_str(), 1);
    if (c.config_home)
      ::setenv("XDG_CONFIG_HOME", expand(*c.config_home).c_str(), 1);
    if (c.user_dirs) {
      // The file goes where the code is expected to look. A relative XDG_CONFIG_HOME such as "cfg"
      // is to be ignored, so for that case the file is still placed in .config below the home.
      const fs::path config = c.config_home && c.config_home->starts_with('~')
                                  ? fs::path(expand(*c.config_home))
                                  : home.path() / ".config";
      fs::create_directories(config);
      ASSERT_TRUE(write_file(config / "user-dirs.dirs", *c.user_dirs));
    }
    const auto under_home = [&](const std::string& p) {
      // An empty expectation means the home itself. It needs its own branch because joining an
      // empty path would add a trailing slash, and the two paths would then compare unequal.
      return p.starts_with('/') ? fs::path(p) : p.empty() ? home.path() : home.path() / p;
    };
    EXPECT_EQ(user_data_dir().value(), under_home(c.data));
    EXPECT_EQ(get_app_support_dir().value(), under_home(c.data) / "Vellumark");
    EXPECT_EQ(user_documents_dir().value(), under_home(c.documents));
    EXPECT_EQ(get_vellumark_library_dir().value(), under_home(c.documents) / "Vellumark Library");
  }
}

TEST(Paths, MissingOrInvalidHomeFailsEveryOperation) {
  ScopedHome home;
  // The two values are HOME unset and HOME holding bytes that are not UTF-8; both must give the
  // same message. The cast gives the list a single element type, as a bare nullptr beside a string
  // literal would not compile here.
  for (const char* value : {static_cast<const char*>(nullptr), "/tmp/\xff\xfe"}) {
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
    const std::string expected = "HOME environment variable not set";
    EXPECT_EQ(home_dir().error(), expected);
    EXPECT_EQ(get_app_support_dir().error(), expected);
    EXPECT_EQ(ensure_app_support_dir().error(), expected);
    EXPECT_EQ(get_project_dir("p").error(), expected);
    EXPECT_EQ(get_metadata_path("p").error(), expected);
    EXPECT_EQ(get_vellumark_library_dir().error(), expected);
    EXPECT_EQ(user_data_dir().error(), expected);
    EXPECT_EQ(user_documents_dir().error(), expected);
    // "out" and "p" are acceptable names, so the error can only come from the missing home and not
    // from the name check.
    EXPECT_EQ(ensure_vellumark_directories("out").error(), expected);
    EXPECT_EQ(clear_vellumark_directory("out").error(), expected);
  }
}

TEST(Paths, CreationIsIdempotentAndReportsWhatFailed) {
  ScopedHome home;
  ASSERT_TRUE(ensure_app_support_dir());
  ASSERT_TRUE(write_file(home.support_dir() / "logs" / "keep.txt", "x"));
  // A second call must succeed on folders that already exist and leave their contents alone, which
  // keep.txt shows.
  EXPECT_EQ(ensure_app_support_dir().value(), home.support_dir());
  EXPECT_TRUE(fs::exists(home.support_dir() / "logs" / "keep.txt"));

  EXPECT_EQ(ensure_vellumark_directories("2024-01-01_0900").value(),
            home.library_dir() / "2024-01-01_0900");
  EXPECT_TRUE(ensure_vellumark_directories("2024-01-01_0900"));
  EXPECT_THAT(entries(home.library_dir() / "2024-01-01_0900"),
              ElementsAre("combined", "individual"));

  // A file standing where a folder belongs.
  ASSERT_TRUE(write_file(home.library_dir() / "other", ""));
  EXPECT_THAT(ensure_vellumark_directories("other").error(),
              StartsWith("Failed to create vellumark project directory: "));
  // The project folder is made by hand so that its own step passes, and the plain file named
  // "individual" makes a later step fail. The message has to name the folder that failed.
  fs::create_directories(home.library_dir() / "third");
  ASSERT_TRUE(write_file(home.library_dir() / "third" / "individual", ""));
  EXPECT_THAT(ensure_vellumark_directories("third").error(),
              StartsWith("Failed to create individual directory: "));
  // The existing logs folder has to go first, since a file cannot be written over a directory. It
  // still holds keep.txt, so a plain remove would fail.
  fs::remove_all(home.support_dir() / "logs");
  ASSERT_TRUE(write_file(home.support_dir() / "logs", ""));
  EXPECT_THAT(ensure_app_support_dir().error(), StartsWith("Failed to create logs directory: "));
}

TEST(Paths, NamesThatAreNotOneFolderAreRefusedBeforeAnyEffect) {
  ScopedHome home;
  fs::create_directories(home.library_dir() / "keep" / "combined");
  ASSERT_TRUE(write_file(home.library_dir() / "keep" / "combined" / "a.md", "x"));
  // This file lies directly in the library folder, which is what "" and "." would resolve to.
  // Clearing that folder would delete it, so its survival shows that the name was refused first.
  ASSERT_TRUE(write_file(home.library_dir() / "old.zip", "x"));
  // Each name would lead to the base folder itself, to its parent or through more than one path
  // component. The backslash is refused too, although it is an ordinary character in Linux file
  // names.
  for (const std::string name : {"", ".", "..", "a/b", "../keep", "a\\b"}) {
    EXPECT_THAT(get_project_dir(name).error(), StartsWith("Invalid project id")) << name;
    EXPECT_THAT(ensure_vellumark_directories(name).error(),
                StartsWith("Invalid output folder name"))
        << name;
    EXPECT_THAT(clear_vellumark_directory(name).error(), StartsWith("Invalid output folder name"))
        << name;
  }
  // A valid name would have made get_project_dir create the support folder, so its absence shows
  // that the check comes before any creation.
  EXPECT_FALSE(fs::exists(home.support_dir()));
  EXPECT_TRUE(fs::exists(home.library_dir() / "keep" / "combined" / "a.md"));
  EXPECT_TRUE(fs::exists(home.library_dir() / "old.zip"));
}

TEST(ClearOutputFolder, MissingFolderIsSuccessAndCreatesNothing) {
  ScopedHome home;
  // Nothing was built under this name, and even the library folder is missing. Clearing must not
  // create either of them on the way.
  EXPECT_TRUE(clear_vellumark_directory("never-built"));
  EXPECT_FALSE(fs::exists(home.library_dir()));
}

TEST(ClearOutputFolder, EmptiesSubfoldersAndRemovesOnlyLowerCaseZipFiles) {
  ScopedHome home;
  // Inside vellumark, testing means vellumark::testing, which hides the global namespace of the
  // test library. That is why the matchers are imported with a leading "::".
  testing::TempDir outside;
  outside.write("precious/data.txt", "keep me");
  const fs::path out = *ensure_vellumark_directories("proj");
  ASSERT_TRUE(write_file(out / "combined" / "files.md", "x"));
  fs::create_directories(out / "individual" / "nested" / "deeper");
  ASSERT_TRUE(write_file(out / "individual" / "nested" / "deeper" / "a.md", "x"));
  ASSERT_TRUE(write_file(out / "individual" / "b.md", "x"));
  // Links inside the output folders are removed themselves, never followed.
  fs::create_directory_symlink(outside.path() / "precious", out / "individual" / "link");
  fs::create_symlink(outside.path() / "precious" / "data.txt", out / "combined" / "file-link");
  // Of these only "a.zip" and "b.tar.zip" may go. "A.ZIP" differs in case, ".zip" is a hidden name
  // without an extension, and "zip" has no dot at all.
  for (const char* name : {"a.zip", "b.tar.zip", "A.ZIP", ".zip", "zip", "notes.md"}) {
    ASSERT_TRUE(write_file(out / name, "x"));
  }
  // A directory whose name ends in .zip must stay, because only files are removed at this level.
  fs::create_directories(out / "folder.zip");

  std::vector<std::string> lines;
  set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(clear_vellumark_directory("proj"));
  // The sink holds a reference to lines, so it has to be taken out before lines goes out of scope;
  // otherwise a later log call would write to a dead vector.
  set_log_sink_for_tests(nullptr);

  EXPECT_THAT(entries(out / "combined"), ElementsAre());
  EXPECT_THAT(entries(out / "individual"), ElementsAre());
  EXPECT_THAT(entries(out), ElementsAre(".zip", "A.ZIP", "combined", "folder.zip", "individual",
                                        "notes.md", "zip"));
  // The file behind both links must be intact. If it could not be read, value_or gives an empty
  // string and the comparison fails.
  EXPECT_EQ(read_file(outside.path() / "precious" / "data.txt").value_or(""), "keep me");
  EXPECT_THAT(lines, ElementsAre());
}

TEST(ClearOutputFolder, UnlistableSubfolderFailsAndLeavesTheRest) {
  ScopedHome home;
  const fs::path out = *ensure_vellumark_directories("proj");
  fs::remove(out / "combined");
  ASSERT_TRUE(write_file(out / "combined", "not a folder")); // exists but cannot be listed
  ASSERT_TRUE(write_file(out / "individual" / "a.md", "x"));
  ASSERT_TRUE(write_file(out / "a.zip", "x"));
  auto r = clear_vellumark_directory("proj");
  ASSERT_FALSE(r);
  // The error stops the run at the combined folder, so neither the individual folder nor the zip
  // file has been touched by then.
  EXPECT_THAT(r.error(), StartsWith("Failed to read combined directory: "));
  EXPECT_TRUE(fs::exists(out / "individual" / "a.md"));
  EXPECT_TRUE(fs::exists(out / "a.zip"));
}

TEST(ClearOutputFolder, FileThatCannotBeRemovedIsAWarning) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind the superuser";
  ScopedHome home;
  const fs::path out = *ensure_vellumark_directories("proj");
  ASSERT_TRUE(write_file(out / "individual" / "a.md", "x"));
  // Deleting a file needs write permission on its folder, not on the file. With read and execute
  // left, the folder can still be listed and a.md is found but cannot be removed.
  fs::permissions(out / "individual", fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::string> lines;
  set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(clear_vellumark_directory("proj"));
  set_log_sink_for_tests(nullptr);
  // Write permission comes back before the checks, so that the temporary home can be deleted even
  // if one of them ends the test early.
  fs::permissions(out / "individual", fs::perms::owner_all);
  ASSERT_EQ(lines.size(), 1u);
  // One file left behind gives one line and the call still succeeds. The line starts with
  // "Warning:" and carries no level tag or area in brackets.
  EXPECT_THAT(lines[0], StartsWith("Warning: Failed to remove file \"" +
                                   (out / "individual" / "a.md").string() + "\": "));
}

} // namespace
} // namespace vellumark::utils
