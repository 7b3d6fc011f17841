// A person builds a pack, changes the selection and builds again, as the window does (never a
// forced full build): the rebuild must give, byte for byte, the pack a full build gives for the
// new selection, and an export of it must hold exactly what is selected.

#include "pack/build_state.hpp"
#include "support/mixed_sources.hpp"
#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vellumark::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every file of a pack, by its path inside the pack; the scratch folder aside.
std::map<std::string, std::string> pack_files(const fs::path& pack) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // With an error code, a missing folder or a failed step gives the end iterator instead of an
  // exception, so a pack that was never built comes back as an empty map.
  for (fs::recursive_directory_iterator it(pack, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), pack).generic_string();
    // Paths use forward slashes, so the prefix test covers everything below the scratch folder,
    // while a file named "tmpfile" would still be compared.
    if (rel == "tmp" || rel.starts_with("tmp/") || !it->is_regular_file())
      continue;
    // A file that can't be read keeps its entry under a marker text, so its name still takes part
    // in the comparison.
    files[rel] = utils::read_file(it->path()).value_or("<unreadable>");
  }
  return files;
}

// The first line where two texts part, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      // On a last line without a newline, find gives npos; the length is then larger than what
      // remains, and substr stops at the end of the text.
      const auto end_a = a.find('\n', i), end_b = b.find('\n', i);
      return "line " + std::to_string(line) + ":\n  rebuild: " + a.substr(start, end_a - start) +
             "\n  full:    " + b.substr(start, end_b - start);
    }
    if (a[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return "one is a prefix of the other (" + std::to_string(a.size()) + " vs " +
         std::to_string(b.size()) + " bytes)";
}

// Two passes are needed: the first finds files that are missing or differ, the second finds
// leftovers that only the rebuild has. None of these checks is fatal, so one run lists every
// difference.
void expect_same_pack(const std::map<std::string, std::string>& rebuild,
                      const std::map<std::string, std::string>& full) {
  for (const auto& [name, text] : full) {
    const auto it = rebuild.find(name);
    if (it == rebuild.end()) {
      ADD_FAILURE() << name << " is missing from the rebuilt pack";
      continue;
    }
    // Comparing inside EXPECT_TRUE keeps whole files out of the failure output, and
    // first_difference runs only when the texts differ.
    EXPECT_TRUE(it->second == text) << name << " differs at " << first_difference(it->second, text);
  }
  for (const auto& [name, text] : rebuild)
    EXPECT_TRUE(full.contains(name)) << name << " is in the rebuilt pack only";
}

// Drives the application through its commands with a stopped clock and one source of each kind. A
// test calls project_with_sources first, because select and expect_exactly use sources_, which is
// null until then.
class SelectionChanges : public RemoteBuild {
protected:
  void SetUp() override {
    RemoteBuild::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // before anything more is set up.
    if (IsSkipped())
      return;
    // Fixed, so that two builds of the same inputs write the same times.
    const auto at = utils::parse_rfc3339("2026-06-01T12:00:00Z");
    ASSERT_TRUE(at);
    utils::set_clock_for_tests([t = *at] { return t; });
    web_.start();
  }
  // Clears the stopped clock so that it doesn't outlast the test.
  void TearDown() override {
    utils::set_clock_for_tests(nullptr);
    RemoteBuild::TearDown();
  }

  // The names are sent in the order given, which is how a case can change the order alone. A fatal
  // check here leaves only this helper, and the test itself goes on.
  void select(const std::string& id, const std::vector<std::string>& names) {
    auto updated =
        call("update_project",
             {{"projectId", id}, {"updates", {{"selected_paths", sources_->items(names)}}}});
    ASSERT_TRUE(updated) << updated.error();
  }
  void build(const std::string& id, bool force_full) {
    auto built = call("vellumark_project", {{"projectId", id}, {"forceFull", force_full}});
    ASSERT_TRUE(built) << built.error();
  }
  // The whole text of one export of the project, every part of it.
  std::string export_text(const std::string& id) {
    // The counter gives each export its own folder ("export-1", "export-2"), so text from an
    // earlier export can't satisfy or spoil a later check.
    const fs::path to = home_.path() / ("export-" + std::to_string(++exports_));
    auto exported = call("export_llm_context", {{"projectId", id}, {"savePath", to.string()}});
    EXPECT_TRUE(exported) << exported.error();
    return markdown_under(to);
  }
  // Looks both ways: finding the selected sentences alone would let text of a removed item pass
  // unnoticed.
  void expect_exactly(const std::string& text, const std::vector<std::string>& selected) {
    for (const auto& s : sources_->sentences(selected))
      EXPECT_THAT(text, HasSubstr(s));
    for (const auto& s : sources_->absent_sentences(selected))
      EXPECT_THAT(text, Not(HasSubstr(s)));
  }

  // Every call makes a new project and replaces sources_, so a case doesn't build on the project
  // of the case before it.
  std::string project_with_sources() {
    const std::string id = new_project({});
    sources_ = std::make_unique<MixedSources>(home_.path(), *google_, *graph_, web_);
    sources_->add_all(id);
    return id;
  }

  TestHttpServer web_;
  std::unique_ptr<MixedSources> sources_;
  int exports_ = 0;
};

// One step from a built selection to the next. The order inside before and after counts, and a
// null rewritten leaves the local files as they were.
struct Change {
  const char* what;
  std::vector<std::string> before;
  std::vector<std::string> after;
  const char* rewritten = nullptr; // a local file whose text changes between the builds
};

TEST_F(SelectionChanges, ARebuildAfterAnyChangeIsTheFullBuildAndExportsWhatIsSelected) {
  const std::vector<Change> changes = {
      {"a book added to a built file", {"alpha"}, {"alpha", "book"}},
      {"a web page added to built files", {"alpha", "bravo"}, {"alpha", "bravo", "web"}},
      {"a file removed", {"alpha", "bravo", "charlie"}, {"alpha", "charlie"}},
      {"files reordered", {"charlie", "alpha", "bravo"}, {"bravo", "charlie", "alpha"}},
      {"a folder added beside a changed file",
       {"alpha", "bravo"},
       {"sub", "bravo", "alpha"},
       "alpha"},
      {"mail added around built files and a book",
       {"alpha", "book"},
       {"gmail", "alpha", "book", "outlook"}},
      {"a thread removed", {"gmail", "outlook", "alpha", "web"}, {"outlook", "alpha", "web"}},
      {"cloud items added", {"bravo", "web"}, {"onenote", "bravo", "drive", "onedrive", "web"}},
      {"a cloud item and the book removed",
       {"alpha", "drive", "onedrive", "book", "web"},
       {"alpha", "onedrive", "web"}},
      {"everything, then a few",
       MixedSources::names(),
       {"bravo", "sub", "onenote", "book", "gmail"}},
      {"a few, then everything", {"charlie", "web"}, MixedSources::names()},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string id = project_with_sources();
    select(id, c.before);
    // This build leaves the state that the next unforced build starts from.
    build(id, false);
    if (c.rewritten)
      sources_->rewrite(c.rewritten, std::string("Rewritten text of ") + c.rewritten + ".");
    select(id, c.after);
    build(id, false);
    // Read into memory now, because the forced build below works in the same folder, and before
    // the export, so that only the build's own output is compared.
    const auto rebuilt = pack_files(pack_folder(id));
    expect_exactly(export_text(id), c.after);

    build(id, true);
    expect_same_pack(rebuilt, pack_files(pack_folder(id)));
    expect_exactly(export_text(id), c.after);
    // Failures inside the helpers don't stop the loop, so this ends it after the first failing
    // case.
    if (HasFailure())
      return;
  }
}

TEST_F(SelectionChanges, ItemsOfADisconnectedAccountAreReportedSkippedWithTheReason) {
  const std::string id = project_with_sources();
  const std::vector<std::string> selected = {"alpha", "outlook", "onedrive", "onenote", "gmail"};
  select(id, selected);
  build(id, false);
  auto gone = call("disconnect_microsoft_account", {{"accountId", kMicrosoftAccount}});
  ASSERT_TRUE(gone) << gone.error();
  // Drops the events of the first build, so that those counted below come from the second one
  // alone.
  app_.take();
  // Taken after the disconnect, so only requests made from here on would change the total.
  const std::size_t graph_before = graph_->total();

  auto built = call("vellumark_project", {{"projectId", id}});
  ASSERT_TRUE(built) << built.error();
  const auto events = app_.take();
  std::vector<std::string> skipped;
  for (const auto& p : payloads(events, "sv://progress-unsupported")) {
    EXPECT_EQ(p["reason"], std::string(pack::kAccountNotConnectedReason)) << p.dump();
    skipped.push_back(p["file_name"]);
  }
  EXPECT_EQ(skipped.size(), 3u) << "the Outlook thread, the OneDrive file and the OneNote page";
  for (const auto& p : payloads(events, "sv://progress-stage")) {
    // A plain "Finalizing" may also be sent; any other message of that stage has to carry the
    // count.
    if (p["stage"] == "finalizing" && p["message"] != "Finalizing") {
      EXPECT_THAT(p["message"].get<std::string>(), HasSubstr("(3 skipped)"));
    }
  }
  EXPECT_EQ(graph_->total(), graph_before) << "nothing is asked of Graph without its account";

  // The export holds what can still be built and passes its gate.
  const std::string text = export_text(id);
  for (const auto& name : {"alpha", "gmail"})
    EXPECT_THAT(text, HasSubstr((*sources_)[name].sentence));
  for (const auto& name : {"outlook", "onedrive", "onenote"})
    EXPECT_THAT(text, Not(HasSubstr((*sources_)[name].sentence)));
}

} // namespace
} // namespace vellumark::testing
