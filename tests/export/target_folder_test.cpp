/*
 * Exercises how an export finds and fills its target folder, on real temporary folders with
 * scripted dialogs. Resolving a parent and a name gives the final path and a hidden staging folder
 * beside it; the test writes into the staging folder and then either commits it, which puts it in
 * the place of the target, or discards it. When the target already exists, the resolver asks
 * through the app handle, which takes the next answer from a queue and records each request.
 * Around this path the tests check that the pack's own folders, foreign files and unusable
 * locations are refused with what is on disk left as it was.
 */
#include "export/target_folder.hpp"

#include "support/home_fixture.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <variant>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Std = handler::MessageBoxAnswer::Standard;

// Answers the dialogs from a script, in order, and records what was asked.
class ScriptedDialogs : public handler::AppHandle {
public:
  using Answer = std::variant<handler::MessageBoxAnswer, std::optional<std::string>>;
  // Answers are used up from the front. The next one must be of the kind the call asks for: a
  // button for a message box, an optional path for a picker.
  std::deque<Answer> script;
  // Requests pile up over the whole test and assigning a new script does not clear them, so a
  // check on their number has to count the earlier calls too.
  std::vector<handler::MessageBoxRequest> boxes;
  std::vector<handler::FolderPickRequest> pickers;

  void emit(std::string_view, const nlohmann::json&) override {}

  std::expected<handler::MessageBoxAnswer, std::string>
  show_message_box(const handler::MessageBoxRequest& r) override {
    // Recorded before the script is looked at, so a box that gets no answer is still seen to have
    // been asked for.
    boxes.push_back(r);
    // An empty script or an answer of the other kind acts like a handle without dialogs. The
    // answer stays queued, so a wrong order in the script shows up as an error instead of shifting
    // the later answers.
    if (script.empty() || !std::holds_alternative<handler::MessageBoxAnswer>(script.front()))
      return std::unexpected(std::string(handler::kNoDialogAvailable));
    // Copied out before the pop, because front only gives a reference to the element that
    // pop_front destroys.
    auto a = std::get<handler::MessageBoxAnswer>(script.front());
    script.pop_front();
    return a;
  }
  std::expected<std::optional<std::string>, std::string>
  pick_folder(const handler::FolderPickRequest& r) override {
    pickers.push_back(r);
    if (script.empty() || !std::holds_alternative<std::optional<std::string>>(script.front()))
      return std::unexpected(std::string(handler::kNoDialogAvailable));
    // An empty optional is a valid answer and means the picker was dismissed, unlike the error
    // above, which means that no picker could be shown.
    auto a = std::get<std::optional<std::string>>(script.front());
    script.pop_front();
    return a;
  }
};

struct ExportFolderTest : testing::HomeTest {
  // Must stay ahead of pack and parent: members are initialised in the order of declaration, and
  // both paths are built from it.
  TempDir& dir = home_;
  fs::path pack = dir / "library/2025-01-01_1200";
  fs::path parent = dir / "exports";
  ScriptedDialogs app;

  void SetUp() override {
    HomeTest::SetUp();
    fs::create_directories(pack / "combined");
    fs::create_directories(pack / "individual");
    // Later tests look for this file to show that a refused target has left the pack's content
    // alone.
    dir.write("library/2025-01-01_1200/combined/files.md", "pack");
    // The export parent starts out empty, so whatever a test finds in it was put there by the test
    // or by the code under test.
    fs::create_directories(parent);
  }
};

// A first export writes beside the folder it will have: one that fails (a full disk) leaves no
// folder behind to be taken for an earlier export, one that completes appears whole.
TEST_F(ExportFolderTest, NewFolderIsMadeWithoutAskingAndAppearsOnlyWhenComplete) {
  auto got = resolve_export_directory_with_conflict_prompt(app, parent, "Field Notes", pack);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, parent / "Field Notes");
  ASSERT_TRUE(got->staging);
  EXPECT_EQ(got->staging->parent_path(), parent);
  // Until the commit, the final path must not exist; only the staging folder does.
  EXPECT_FALSE(fs::exists(got->path));
  EXPECT_TRUE(app.boxes.empty());
  discard_export_folder(*got);
  EXPECT_TRUE(fs::is_empty(parent));

  got = resolve_export_directory_with_conflict_prompt(app, parent, "Field Notes", pack);
  ASSERT_TRUE(got && got->staging);
  // The helper writes relative to the temporary home, so the path is put together again from the
  // name of the staging folder.
  dir.write("exports/" + got->staging->filename().string() + "/Field_Notes_context-v1.md", "new");
  // The second argument is the prefix of the exported file names, with an underscore, and not the
  // folder name with its space.
  ASSERT_TRUE(commit_export_folder(*got, "Field_Notes"));
  EXPECT_TRUE(fs::exists(parent / "Field Notes/Field_Notes_context-v1.md"));
  // The iterator lists hidden entries as well, so a count of one proves that the staging folder is
  // gone from beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
  EXPECT_TRUE(app.boxes.empty());
}

// What an export killed midway left beside its folder goes with the next export of that folder;
// hidden folders of other names stay.
TEST_F(ExportFolderTest, HiddenFoldersOfAKilledExportAreRemovedByTheNext) {
  // The first two names fit the pattern: the folder name, new or old, then eight hexadecimal
  // digits. The others each miss it in one way: letters that are not hexadecimal, nine digits
  // instead of eight, and another folder's name.
  for (const char* leftover :
       {".Notes.new-1a2b3c4d/Notes_context-v1.md", ".Notes.old-deadbeef/Notes_context-v1.md",
        ".Notes.new-zz/keep.md", ".Notes.new-1a2b3c4d5/keep.md", ".Other.old-deadbeef/keep.md"})
    dir.write(std::string("exports/") + leftover, "x");
  auto got = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
  ASSERT_TRUE(got && got->staging);
  // Drops the staging folder of this export itself, so that only the leftovers remain to be
  // listed.
  discard_export_folder(*got);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(parent))
    names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".Notes.new-1a2b3c4d5", ".Notes.new-zz",
                                             ".Other.old-deadbeef"}));
}

TEST_F(ExportFolderTest, ConflictMessageNamesFolderAndParent) {
  fs::create_directories(parent / "Field Notes");
  app.script = {handler::MessageBoxAnswer::text("Cancel")};
  auto got = resolve_export_directory_with_conflict_prompt(app, parent, "Field Notes", pack);
  ASSERT_FALSE(got);
  // Cancelling comes back as an error with a fixed text that callers can compare with, and the
  // last check of this test shows that nothing is logged for it.
  EXPECT_EQ(got.error(), kExportCancelledByUser);
  ASSERT_EQ(app.boxes.size(), 1u);
  const auto& box = app.boxes[0];
  EXPECT_EQ(box.title, "Export folder exists");
  EXPECT_EQ(box.message, "A folder named \"Field Notes\" already exists here:\n" + parent.string() +
                             "\n\nReplace it with a new export, or choose a different parent "
                             "folder.");
  EXPECT_EQ(box.kind, handler::MessageKind::warning);
  // The labels matter beyond their looks, since an answer is matched by the text of the button.
  EXPECT_EQ(box.buttons, (std::vector<std::string>{"Replace", "Other location\u2026", "Cancel"}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(ExportFolderTest, ReplaceKeepsTheEarlierExportsUntilTheNewOneIsCommitted) {
  const auto old = parent / "Notes";
  // Written in sorted order, capitals first, because the helper below returns sorted names and the
  // two lists are compared as they stand.
  const std::vector<std::string> earlier = {"Notes_context_2025-03-09-v1.md",
                                            "Notes_context_2025-03-09-v2_part1.md",
                                            "project_provenance_kit.zip"};
  for (const auto& f : earlier)
    dir.write("exports/Notes/" + f, "old");
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // An unfinished bundle is dropped and the earlier one is left as it was.
  for (auto answer :
       {handler::MessageBoxAnswer::text("Replace"), handler::MessageBoxAnswer::of(Std::yes)}) {
    app.script = {answer};
    auto got = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path, old);
    ASSERT_TRUE(got->staging);
    EXPECT_EQ(got->write_folder(), *got->staging);
    EXPECT_EQ(got->staging->parent_path(), parent);
    // The new bundle starts from nothing; the earlier files are not copied into it.
    EXPECT_TRUE(fs::is_empty(*got->staging));
    dir.write("exports/" + got->staging->filename().string() + "/Notes_context_2025-03-10-v1.md",
              "half");
    discard_export_folder(*got);
    EXPECT_EQ(names(old), earlier);
    // After the discard the parent holds only the target, so the half-written staging folder went
    // with its content.
    EXPECT_EQ(names(parent), std::vector<std::string>{"Notes"});
  }

  // A complete one takes the folder's place, and nothing else is left beside it.
  app.script = {handler::MessageBoxAnswer::text("Replace")};
  auto got = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
  ASSERT_TRUE(got && got->staging);
  dir.write("exports/" + got->staging->filename().string() + "/Notes_context_2025-03-10-v1.md",
            "new");
  ASSERT_TRUE(commit_export_folder(*got, "Notes"));
  // The commit replaces the folder as a whole: all three earlier files are gone, the zip included,
  // not only those with a matching name.
  EXPECT_EQ(names(old), std::vector<std::string>{"Notes_context_2025-03-10-v1.md"});
  EXPECT_EQ(names(parent), std::vector<std::string>{"Notes"});

  // Something of the person's own put into the folder meanwhile stops the swap.
  app.script = {handler::MessageBoxAnswer::text("Replace")};
  got = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
  ASSERT_TRUE(got && got->staging);
  // Written after the question was answered, when the folder had already passed the first check.
  // The commit therefore has to look at the content again and not rely on what the resolver saw.
  dir.write("exports/Notes/thesis.docx", "mine");
  EXPECT_FALSE(commit_export_folder(*got, "Notes"));
  // A failed commit leaves the target in place, and the discard then clears the staging folder
  // without touching the file that stopped the swap.
  discard_export_folder(*got);
  EXPECT_EQ(names(old),
            (std::vector<std::string>{"Notes_context_2025-03-10-v1.md", "thesis.docx"}));
}

TEST_F(ExportFolderTest, ReplaceRefusesAFolderHoldingAnythingElse) {
  // Each entry is something an export of "Notes" would not have written. The second is shaped like
  // an export but has the prefix of another name; the third has a fitting name but is a folder.
  const struct {
    const char* rel;
    bool folder;
  } foreign[] = {
      {"exports/Notes/thesis.docx", false},
      {"exports/Notes/Other_context_2025-03-09-v1.md", false},
      {"exports/Notes/Notes_context_2025-03-09-v1.md/inner.txt", false}, // a folder, not a part
      {"exports/Notes/drafts", true},
  };
  for (const auto& f : foreign) {
    // A fresh home for each case keeps the foreign entry of one round from causing the refusal in
    // the next.
    TempDir local;
    const auto p = local.path() / "exports";
    fs::create_directories(p);
    if (f.folder)
      fs::create_directories(local.path() / f.rel);
    else
      local.write(f.rel, "mine");
    // A genuine part of an earlier export lies beside the foreign entry, so one foreign entry
    // among known ones must be enough to refuse.
    local.write("exports/Notes/Notes_context_2025-03-09-v1_part2.md", "old export");
    app.script = {handler::MessageBoxAnswer::text("Replace")};
    auto got = resolve_export_directory_with_conflict_prompt(app, p, "Notes", pack);
    ASSERT_FALSE(got) << f.rel;
    // The person did choose Replace, and the refusal has to name the full path so that they can
    // find the folder.
    EXPECT_TRUE(got.error().starts_with("Refusing to replace \"" + (p / "Notes").string() + "\""))
        << got.error();
    EXPECT_TRUE(fs::exists(local.path() / f.rel)) << f.rel;
    // The refusal must come before anything is removed, so even the replaceable file is still
    // there.
    EXPECT_TRUE(fs::exists(p / "Notes/Notes_context_2025-03-09-v1_part2.md"));
  }
}

TEST_F(ExportFolderTest, PackFoldersAreNeverAnExportTarget) {
  // Without a save path the parent is the pack folder itself; these names would land on the
  // pack's own folders, and an ancestor of the pack would hold it whole.
  for (const char* name : {"combined", "individual", "tmp", "  combined  "}) {
    // An answer that would allow the replacement is ready, and yet no box is recorded: the pack
    // check comes before the question. The padded name shows that blanks are trimmed before the
    // comparison, and "tmp" is refused although no such folder exists.
    app.script = {handler::MessageBoxAnswer::text("Replace")};
    auto got = resolve_export_directory_with_conflict_prompt(app, pack, name, pack);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().starts_with("Cannot export into ")) << got.error();
    EXPECT_TRUE(app.boxes.empty());
  }
  EXPECT_FALSE(
      resolve_export_directory_with_conflict_prompt(app, pack / "combined", "Notes", pack));
  // Here parent and name join up to the pack folder itself, and in the next check to the library
  // folder that contains it.
  EXPECT_FALSE(
      resolve_export_directory_with_conflict_prompt(app, dir / "library", "2025-01-01_1200", pack));
  EXPECT_FALSE(resolve_export_directory_with_conflict_prompt(app, dir.path(), "library", pack));
  // A refused target must not have been created on the way to the refusal.
  EXPECT_FALSE(fs::exists(pack / "tmp"));
  EXPECT_FALSE(fs::exists(pack / "combined/Notes"));
  EXPECT_TRUE(fs::exists(pack / "combined/files.md"));

  // A link to the pack's combined folder is the same folder.
  fs::create_directory_symlink(pack / "combined", parent / "linked");
  // The path text alone does not reveal this, so the link has to be followed before the target is
  // compared with the pack.
  EXPECT_FALSE(resolve_export_directory_with_conflict_prompt(app, parent, "linked", pack));
  EXPECT_TRUE(fs::exists(pack / "combined/files.md"));

  // The pack folder as parent is the usual case.
  auto ok = resolve_export_directory_with_conflict_prompt(app, pack, "Notes", pack);
  // Only the pack's own folder names are closed; a new folder beside them is accepted.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->path, pack / "Notes");
}

TEST_F(ExportFolderTest, OtherLocationPicksANewParent) {
  fs::create_directories(parent / "Notes");
  const auto elsewhere = dir / "elsewhere/deep";
  // The answers run in this order: the other-location button, a dismissed picker, the standard No,
  // which means the same as that button, and then a folder given as a file URL.
  app.script = {handler::MessageBoxAnswer::text("Other location\u2026"),
                std::optional<std::string>(), handler::MessageBoxAnswer::of(Std::no),
                std::optional<std::string>("file://localhost" + elsewhere.string())};
  auto got = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, elsewhere / "Notes");
  ASSERT_TRUE(got->staging);
  // The picked folder did not exist, so resolving has to create it with its missing parents, and
  // staging has to move there from the first parent.
  EXPECT_EQ(got->staging->parent_path(), elsewhere);
  ASSERT_EQ(app.boxes.size(), 2u); // the dismissed picker brings the message box back
  ASSERT_EQ(app.pickers.size(), 2u);
  EXPECT_EQ(app.pickers[0].title, "Choose folder for exported context");
  // The picker opens at the parent that had the conflict.
  EXPECT_EQ(app.pickers[0].start_folder, parent.string());

  // A picked folder inside the pack is refused like any other pack target.
  app.script = {handler::MessageBoxAnswer::text("Other"),
                std::optional<std::string>(pack.string())};
  auto into_pack = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
  ASSERT_TRUE(into_pack); // the pack folder itself is a fine parent
  app.script = {handler::MessageBoxAnswer::text("Other"),
                std::optional<std::string>((pack / "individual").string())};
  EXPECT_FALSE(resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack));
  EXPECT_FALSE(fs::exists(pack / "individual/Notes"));
}

TEST_F(ExportFolderTest, AnswersThatEndTheExport) {
  fs::create_directories(parent / "Notes");
  // The standard Cancel is an expected answer and logs nothing. An answer that fits no button also
  // ends as a cancel, but with a warning, so an unknown result never leads to a replacement. The
  // last two cases pick something that is not a local folder: a file URL with a remote host and a
  // web address.
  const struct {
    std::vector<ScriptedDialogs::Answer> script;
    std::string error;
    std::string log_line;
  } cases[] = {
      {{handler::MessageBoxAnswer::of(Std::cancel)}, std::string(kExportCancelledByUser), ""},
      {{handler::MessageBoxAnswer::of(Std::ok)},
       std::string(kExportCancelledByUser),
       "[WARN] [export] Unrecognized dialog result Ok; treating as cancel"},
      {{handler::MessageBoxAnswer::text("Later")},
       std::string(kExportCancelledByUser),
       "[WARN] [export] Unrecognized dialog result Custom(\"Later\"); treating as cancel"},
      {{handler::MessageBoxAnswer::text("Other"),
        std::optional<std::string>("file://server/share")},
       "Could not use the selected folder.",
       "[WARN] [export] Selected folder path could not be converted to a local path"},
      {{handler::MessageBoxAnswer::text("Other"), std::optional<std::string>("https://x.test/a")},
       "Could not use the selected folder.",
       "[WARN] [export] Selected folder path could not be converted to a local path"},
  };
  for (const auto& c : cases) {
    // The log grows over all the cases, so its length is noted first and only the lines after it
    // are compared.
    const auto before = logs().size();
    app.script.assign(c.script.begin(), c.script.end());
    auto got = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    const auto all = logs();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
    // An empty expected line stands for no logging at all, not for a blank line.
    if (c.log_line.empty())
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.log_line});
    EXPECT_TRUE(fs::is_directory(parent / "Notes"));
  }

  // A handle without dialogs cannot be asked: the folder stays and the export stops.
  app.script.clear();
  auto none = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
  ASSERT_FALSE(none);
  // This error passes on the reason given by the handle, so it can be told apart from a cancel by
  // the person.
  EXPECT_NE(none.error().find(handler::kNoDialogAvailable), std::string::npos) << none.error();
}

TEST_F(ExportFolderTest, UncreatableFoldersAreReported) {
  // A regular file cannot have folders below it, so creating the target fails without any change
  // of permissions.
  dir.write("exports/blocker", "a file where a folder should be");
  auto got = resolve_export_directory_with_conflict_prompt(app, parent / "blocker", "Notes", pack);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to create export folder: ")) << got.error();
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(logs()[0].starts_with("[ERROR] [export] Failed to create export folder: "));

  fs::create_directories(parent / "Notes");
  // The same obstacle reached through the picker gives a different message, because the picked
  // parent is at fault and not the export folder.
  app.script = {handler::MessageBoxAnswer::text("Other"),
                std::optional<std::string>((parent / "blocker/sub").string())};
  auto picked = resolve_export_directory_with_conflict_prompt(app, parent, "Notes", pack);
  ASSERT_FALSE(picked);
  EXPECT_TRUE(picked.error().starts_with("Failed to access selected folder: ")) << picked.error();
}

TEST(PickedFolder, LocalPathsAndFileUrls) {
  EXPECT_EQ(local_path_from_picked_folder("/home/a b"), fs::path("/home/a b"));
  EXPECT_EQ(local_path_from_picked_folder("file:///home/a%20b"), fs::path("/home/a b"));
  // The host part is compared without regard to case and then dropped. Any other host gives no
  // path, since the folder would be on another machine.
  EXPECT_EQ(local_path_from_picked_folder("file://LocalHost/x"), fs::path("/x"));
  EXPECT_EQ(local_path_from_picked_folder("file://host/x"), std::nullopt);
  // The escape decodes to a zero byte, which would end the path early in system calls, so the
  // whole URL is turned down.
  EXPECT_EQ(local_path_from_picked_folder("file:///x%00y"), std::nullopt);
  EXPECT_EQ(local_path_from_picked_folder("https://x.test/a"), std::nullopt);
  // A relative path has no fixed base here and is refused rather than resolved against the working
  // directory.
  EXPECT_EQ(local_path_from_picked_folder("relative/dir"), std::nullopt);
}

} // namespace
} // namespace vellumark::export_
