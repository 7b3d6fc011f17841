#include "sources/path_privacy.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace vellumark::sources {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets or unsets environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(PathPrivacy, RecognisesLocalPaths) {
  for (const char* yes : {"/x", " /x ", "/", "file://x", "file:///Users/a"}) {
    EXPECT_TRUE(is_probably_local_filesystem_path(yes)) << yes;
  }
  for (const char* no : {"//server/share", "relative/x", "C:\\x", "~/x", "", "/a/b://c", "web://x",
                         "email-thread://google/a/t"}) {
    EXPECT_FALSE(is_probably_local_filesystem_path(no)) << no;
  }
}

TEST(PathPrivacy, DeepestAnchorThenHomeThenFileName) {
  ScopedEnv env;
  env.set("HOME", "/Users/a");
  const std::vector<fs::path> two = {"/Users/a/Docs", "/Users/a/Docs/Reports"};
  const std::vector<fs::path> home_only = {"/Users/a"};
  struct Case {
    std::string path;
    std::vector<fs::path> anchors;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/Users/a/Docs/Reports/q3.pdf", two, "q3.pdf"},
      {"/Users/a/Docs/Reports/q3.pdf", home_only, "Docs/Reports/q3.pdf"},
      {"/Users/a/Docs", two, "Docs"},
      {"/", {"/"}, "folder"},
      // Components, not characters: "Doc" does not contain "Docs".
      {"/Users/a/Docs/x", {"/Users/a/Doc"}, "~/Docs/x"},
      {"/Users/a/Desktop/x.txt", {}, "~/Desktop/x.txt"},
      {"/Users/a", {}, "~"},
      {"/Volumes/USB/x.txt", {}, "x.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_display_path_for_local_file(c.path, c.anchors), c.want) << c.path;
  }
  EXPECT_EQ(privacy_relative_path_display_decomposed("/", {}),
            (std::pair<std::string, bool>{"file", false}));
}

TEST(PathPrivacy, PlainAndUnusualSpellingsDecomposeAlike) {
  // Paths that do not exist stay as written: anchors with a trailing separator take the
  // component-wise road, their plain spelling is matched on its text. Both must agree.
  struct Case {
    std::string path;
    std::vector<std::string> anchors;
  };
  const std::vector<Case> cases = {
      {"/nx/a/b.txt", {"/nx/a"}},
      {"/nx/a/b.txt", {"/nx"}},
      {"/nx/a/b.txt", {"/nx", "/nx/a"}},
      {"/nx/ab/c.txt", {"/nx/a"}},
      {"/nx/a", {"/nx/a"}},
      {"/nx/a/b.txt", {"/"}},
      {"/", {"/"}},
      {"/nx/a/b.txt", {}},
      {"/nx/a/\xFF.txt", {"/nx/a"}},
      {"/nx/a\\b/c.txt", {"/nx"}},
      {"/nx/a/b.txt", {"/other", "/nx/a/b.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> plain, unusual;
    for (const auto& a : c.anchors) {
      plain.emplace_back(a);
      unusual.emplace_back(a == "/" ? a : a + "/");
    }
    const auto expected = privacy_relative_path_display_decomposed(c.path, unusual);
    EXPECT_EQ(privacy_relative_path_display_decomposed(c.path, plain), expected) << c.path;
  }
}

// A backslash is part of a file name, not a separator: the display keeps it, on the plain road
// and on the component-wise one alike.
TEST(PathPrivacy, BackslashesInNamesAreKept) {
  for (const std::string anchor : {"/nx", "/nx/"}) {
    const auto [shown, matched] =
        privacy_relative_path_display_decomposed("/nx/back\\slash.csv", {anchor});
    EXPECT_EQ(shown, "back\\slash.csv") << anchor;
    EXPECT_TRUE(matched);
    EXPECT_EQ(privacy_safe_consent_uri("file:///nx/a\\b/..\\c.txt", {fs::path(anchor)}),
              "a\\b/..\\c.txt");
  }
  EXPECT_EQ(mask_path_under_home_for_export("/Users/a/x\\y.txt", "/Users/a"), "~/x\\y.txt");
}

TEST(PathPrivacy, HomeFolderRules) {
  ScopedEnv env;
  env.set("HOME", "");
  env.set("USERPROFILE", "/Users/a");
  EXPECT_EQ(export_display_path_for_local_file("/Users/a/Desktop/x.txt", {}), "x.txt");
  env.set("HOME", nullptr);
  EXPECT_EQ(export_display_path_for_local_file("/Users/a/Desktop/x.txt", {}), "~/Desktop/x.txt");
  env.set("HOME", "/Users/a\xFF");
  EXPECT_EQ(export_home_dir(), "/Users/a");
  EXPECT_EQ(mask_path_under_home_for_export("/Other/x", "/Users/a"), std::nullopt);
}

TEST(PathPrivacy, AnchorsAreCanonicalSortedAndUnique) {
  TempDir dir;
  dir.write("Docs/Reports/q3.pdf", "x");
  fs::create_directory_symlink(dir / "Docs", dir / "alias");
  const auto docs = fs::canonical(dir / "Docs");
  const auto anchors =
      build_anchor_paths({(dir / "Docs").string(), "file://" + (dir / "alias").string(), "web://w1",
                          "email-thread://google/a/t", (dir / "Docs" / "Reports").string()},
                         "  " + docs.string() + " ");
  EXPECT_EQ(anchors, (std::vector<fs::path>{docs, docs / "Reports"}));
  // A path through the link resolves to the selected folder.
  EXPECT_EQ(export_display_path_for_local_file((dir / "alias" / "Reports" / "q3.pdf").string(),
                                               {dir / "Docs"}),
            "Reports/q3.pdf");
  // A missing path is compared as written.
  EXPECT_EQ(export_display_path_for_local_file((dir / "Docs" / "gone" / "y.txt").string(), {docs}),
            "gone/y.txt");
  EXPECT_EQ(build_anchor_paths({}, std::string("   ")), std::vector<fs::path>{});
}

// Inside a scope each path is resolved once: what it shows is what it showed first, even after
// a link moves, and nothing is kept once the outermost scope ends.
TEST(PathPrivacy, ResolvedPathScopeResolvesEachPathOnce) {
  TempDir dir;
  dir.write("Docs/Reports/q3.pdf", "x");
  dir.write("Other/Reports/q3.pdf", "x");
  fs::create_directory_symlink(dir / "Docs", dir / "alias");
  const std::string through_link = (dir / "alias" / "Reports" / "q3.pdf").string();
  const std::vector<fs::path> anchors = {fs::canonical(dir / "Docs")};
  {
    const ResolvedPathScope outer;
    EXPECT_EQ(export_display_path_for_local_file(through_link, anchors), "Reports/q3.pdf");
    fs::remove(dir / "alias");
    fs::create_directory_symlink(dir / "Other", dir / "alias");
    {
      const ResolvedPathScope inner;
      EXPECT_EQ(export_display_path_for_local_file(through_link, anchors), "Reports/q3.pdf");
    }
    EXPECT_EQ(export_display_path_for_local_file(through_link, anchors), "Reports/q3.pdf");
  }
  EXPECT_EQ(export_display_path_for_local_file(through_link, anchors), "q3.pdf");
}

// The workers of a stage each open a scope: the anchors one of them resolved serve the others
// while any scope lives, and a list other than the one resolved is resolved on its own.
TEST(PathPrivacy, ScopesOfSeveralThreadsShareResolvedAnchors) {
  ScopedEnv env;
  env.set("HOME", "/Users/a");
  TempDir dir;
  dir.write("Docs/Reports/q3.pdf", "x");
  dir.write("Other/Reports/q3.pdf", "x");
  fs::create_directory_symlink(dir / "Docs", dir / "alias");
  const std::string in_docs = fs::canonical(dir / "Docs" / "Reports" / "q3.pdf").string();
  const std::vector<fs::path> anchors = {dir / "alias"};
  const std::vector<fs::path> others = {fs::canonical(dir / "Other")};
  const auto shown_on_a_thread = [&](const std::vector<fs::path>& list) {
    std::string shown;
    std::thread([&] {
      const ResolvedPathScope scope;
      shown = export_display_path_for_local_file(in_docs, list);
    }).join();
    return shown;
  };
  {
    const ResolvedPathScope first;
    EXPECT_EQ(export_display_path_for_local_file(in_docs, anchors), "Reports/q3.pdf");
    fs::remove(dir / "alias");
    fs::create_directory_symlink(dir / "Other", dir / "alias");
    EXPECT_EQ(shown_on_a_thread(anchors), "Reports/q3.pdf");
    EXPECT_EQ(export_display_path_for_local_file(in_docs, others), "q3.pdf");
    EXPECT_EQ(export_display_path_for_local_file(in_docs, anchors), "Reports/q3.pdf");
  }
  EXPECT_EQ(shown_on_a_thread(anchors), "q3.pdf");
}

// A path noted as canonical inside a scope is taken as it stands there and only there; one the
// scope already resolved keeps its resolution.
TEST(PathPrivacy, NotedCanonicalPathsServeOnlyTheirScope) {
  TempDir dir;
  dir.write("Docs/q3.pdf", "x");
  fs::create_directory_symlink(dir / "Docs", dir / "alias");
  const fs::path missing = dir / "gone.txt";
  const fs::path through_link = dir / "alias" / "q3.pdf";
  {
    const ResolvedPathScope scope;
    note_canonical_local_path(missing);
    EXPECT_EQ(canonical_local_path(missing), missing);
    EXPECT_EQ(canonical_local_path(through_link), fs::canonical(through_link));
    note_canonical_local_path(through_link);
    EXPECT_EQ(canonical_local_path(through_link), fs::canonical(through_link));
  }
  note_canonical_local_path(missing);
  EXPECT_EQ(canonical_local_path(missing), std::nullopt);
}

TEST(PathPrivacy, ConsentUrisShowLocalPathsOnly) {
  ScopedEnv env;
  env.set("HOME", "/Users/a");
  const std::vector<fs::path> anchors = {"/Users/a/Docs"};
  EXPECT_EQ(privacy_safe_consent_uri("file:///Users/a/Docs/x.pdf", anchors), "x.pdf");
  EXPECT_EQ(privacy_safe_consent_uri("/Users/a/Notes/y.txt", anchors), "~/Notes/y.txt");
  for (const char* remote : {"email-thread://google/a/t", "web://w1", "cloud://google/a/f"}) {
    EXPECT_EQ(privacy_safe_consent_uri(remote, anchors), remote);
  }
}

} // namespace
} // namespace vellumark::sources