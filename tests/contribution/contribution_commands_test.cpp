// The contribution and provenance commands through the command table, on packs that the build
// and the export wrote.
#include "contribution/resolution.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "store/metadata.hpp"
#include "store/sections.hpp"
#include "support/home_fixture.hpp"
#include "support/table_call.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace vellumark::contribution {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::call_error;
using testing::call_ok;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two texts share no word, so a match in the answer can belong to one document alone. Their
// lengths, 31 and 28 characters, and word counts, five and four, fix the token numbers expected
// below; changing a text means recomputing them.
constexpr const char* kOne = "Copper kettles whistle at dawn!";
constexpr const char* kTwo = "Quiet rivers bend northward?";
// 31 + 3 + 28 = 62 normalised characters: 15 tokens.
constexpr const char* kAnswer = "COPPER kettles whistle at dawn! | Quiet rivers bend northward?";

// Each test starts with a freshly built and exported pack of two documents. `id_` names the
// project and `pack_` its folder. `manifest()` reads whatever `pack_` points to, while
// `section_of()` computes file ids from `id_`, so the two members must belong together when both
// helpers are used.
class ContributionCommands : public testing::HomeTest {
protected:
  // The documents have to be on disk before the build, which reads the selected folder.
  void SetUp() override {
    HomeTest::SetUp();
    home_.write("Docs/one.txt", kOne);
    home_.write("Docs/two.txt", kTwo);
    id_ = build_and_export("Field Notes", {(home_.path() / "Docs").string()});
    pack_ = pack_of(id_);
  }

  // A project over `selected`, built and exported through the table; its identifier.
  std::string build_and_export(const std::string& name, const std::vector<std::string>& selected) {
    // The order matters: the paths are set on the created project before the build reads them, and
    // the export works on the built pack. The output check uses EXPECT because ASSERT macros
    // cannot be used in a function that returns a value.
    const std::string id = call_ok("create_project", {{"name", name}})["project_id"];
    call_ok("update_project", {{"projectId", id}, {"updates", {{"selected_paths", selected}}}});
    call_ok("vellumark_project", {{"projectId", id}});
    const auto exported = call_ok("export_llm_context", {{"projectId", id}});
    EXPECT_TRUE(fs::exists(exported["primary_output_path"].get<std::string>()));
    return id;
  }
  // The folder name comes from the stored metadata, as it need not equal the project's display
  // name.
  fs::path pack_of(const std::string& id) {
    return library() / store::read_project_metadata(id)->internal_folder_name;
  }
  // Parses the file anew on each call. Changes to the returned value reach the commands only after
  // write_contribution_manifest puts them back in the pack.
  pack::ContributionManifest manifest() {
    auto text = utils::read_file(pack_ / std::string(pack::kContributionManifestFileName));
    EXPECT_TRUE(text);
    return pack::parse_contribution_manifest(text.value_or("")).value();
  }
  // Finds the first section whose file id matches the one computed from the project id and the
  // file's full path. The result refers into `m`, so pass a named manifest that outlives it, not a
  // temporary.
  const pack::ManifestSection& section_of(const pack::ContributionManifest& m,
                                          const std::string& file) {
    const std::string file_id =
        store::compute_file_id(id_, (home_.path() / "Docs" / file).string());
    const auto it = std::find_if(m.sections.begin(), m.sections.end(),
                                 [&](const auto& s) { return s.file_id == file_id; });
    EXPECT_NE(it, m.sections.end()) << file;
    return *it;
  }
  json resolve_args(std::string answer) {
    return {{"responseText", std::move(answer)}, {"contextPackPath", pack_.string()}};
  }

  std::string id_;
  fs::path pack_;
};

// Builds the expected report. Key order counts, because ordered_json compares objects as
// sequences, so the keys must stand in the order the command writes them.
ordered_json report(std::uint64_t total, std::vector<std::tuple<std::string, int, int>> credits,
                    std::string_view method) {
  // Contributors are listed by author id. The default id depends on the project, so the tests
  // cannot know in advance which author comes first.
  std::sort(credits.begin(), credits.end());
  // Starting from an explicit array makes an empty list compare as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const auto& [author, tokens, percent] : credits)
    list.push_back({{"author_id", author}, {"tokens_attributed", tokens}, {"percentage", percent}});
  return {{"total_tokens", total}, {"contributors", list}, {"attribution_method", method}};
}

TEST_F(ContributionCommands, AnswerQuotingTwoDocumentsResolvesToTheirSectionsAndAuthors) {
  // The build credits every file to the project's default author; give the second file an
  // author of its own.
  pack::ContributionManifest m = manifest();
  ASSERT_EQ(m.sections.size(), 2u);
  // A copy taken before the loop below changes any author.
  const std::string author_one = section_of(m, "one.txt").author_id;
  EXPECT_EQ(author_one, store::default_author_id(id_));
  for (auto& s : m.sections)
    if (s.section_id == section_of(m, "two.txt").section_id)
      s.author_id = "author-two";
  // The command reads the manifest from the pack folder, so the new author must be written there
  // first.
  ASSERT_TRUE(pack::write_contribution_manifest(pack_, m, {}));

  // Each document covers its own quotation (31 and 28 characters): shares of 7 tokens each and
  // the remaining one to the author of the section first in file order.
  const bool one_first = section_of(m, "one.txt").file_id < section_of(m, "two.txt").file_id;
  // Percentages are rounded down: 8 of 15 is 53 and 7 of 15 is 46, which adds up to 99, not 100.
  EXPECT_EQ(call_ok("resolve_contribution_command", resolve_args(kAnswer)),
            report(15,
                   {{author_one, one_first ? 8 : 7, one_first ? 53 : 46},
                    {"author-two", one_first ? 7 : 8, one_first ? 46 : 53}},
                   "overlap"));

  // Naming the sections credits their estimates: five words are 7 tokens, four are 6.
  const std::string named = "See " + section_of(m, "one.txt").section_id + " and " +
                            section_of(m, "two.txt").section_id + ".";
  // The total measures the answer, a quarter of its normalised length, while the credits are
  // estimates of the named sections. The two are independent, so tokens need not add up to the
  // total nor percentages to 100.
  const std::uint64_t total = contribution::normalize(named).size() / 4;
  EXPECT_EQ(call_ok("resolve_contribution_command", resolve_args(named)),
            report(total, {{author_one, 7, 700 / total}, {"author-two", 6, 600 / total}},
                   "explicit_section_id"));
}

TEST_F(ContributionCommands, ReportTextIsReturnedAndWrittenAsIndentedJson) {
  const std::string author = store::default_author_id(id_);
  // Both documents belong to the default author here, so the 7 + 7 tokens and the remaining one
  // merge into a single entry of 15.
  const std::string expected = "{\n"
                               "  \"total_tokens\": 15,\n"
                               "  \"contributors\": [\n"
                               "    {\n"
                               "      \"author_id\": \"" +
                               author +
                               "\",\n"
                               "      \"tokens_attributed\": 15,\n"
                               "      \"percentage\": 100\n"
                               "    }\n"
                               "  ],\n"
                               "  \"attribution_method\": \"overlap\"\n"
                               "}";
  const fs::path out = home_.path() / "report.json";
  json args = resolve_args(kAnswer);
  args["outputPath"] = out.string();
  // Constructing ordered_json from a string makes a JSON string and does not parse it. The command
  // must therefore return the report as text, equal to the file byte for byte.
  EXPECT_EQ(call_ok("generate_contribution_report_command", args), ordered_json(expected));
  EXPECT_EQ(utils::read_file(out).value_or(""), expected);

  // An existing file is emptied and overwritten.
  ASSERT_TRUE(utils::write_file(out, std::string(4000, 'x')));
  args["responseText"] = "";
  // An empty answer still has a total of 1: zero characters give zero tokens, which is raised to
  // one. The empty contributor list is written on one line.
  const std::string empty = "{\n  \"total_tokens\": 1,\n  \"contributors\": [],\n"
                            "  \"attribution_method\": \"overlap\"\n}";
  EXPECT_EQ(call_ok("generate_contribution_report_command", args), ordered_json(empty));
  EXPECT_EQ(utils::read_file(out).value_or(""), empty);

  // Absent or null: nothing is written.
  const auto before = fs::last_write_time(out);
  // The report text is still returned in both forms; the file from the previous call must keep its
  // modification time.
  for (const bool given_as_null : {false, true}) {
    json a = resolve_args("");
    if (given_as_null)
      a["outputPath"] = nullptr;
    EXPECT_EQ(call_ok("generate_contribution_report_command", a), ordered_json(empty));
  }
  EXPECT_EQ(fs::last_write_time(out), before);
}

TEST_F(ContributionCommands, ReportPathsAreCheckedBeforeWriting) {
  const std::string manifest_before =
      utils::read_file(pack_ / std::string(pack::kContributionManifestFileName)).value();
  const fs::path fifo = home_.path() / "pipe";
  // Opening a FIFO for writing waits until a reader appears, so the path's type has to be checked
  // before an ordinary open, or the command would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  // An empty path and a missing folder give the same system error. The embedded NUL needs an
  // explicit length of 5, or the literal would end at once; a C call given that path would create
  // "r.json". The last row names a new file through "..", so the path must be resolved before it
  // is compared with the pack's own folders.
  const std::vector<Case> cases = {
      {"", "Write report: No such file or directory"},
      {(home_.path() / "missing" / "r.json").string(), "Write report: No such file or directory"},
      {"relative/r.json", "Write report: \"relative/r.json\" is not an absolute path"},
      {(home_.path() / "r.json").string() + std::string("\0.txt", 5),
       "Write report: Invalid argument"},
      {home_.path().string(), "is not a regular file"},
      {fifo.string(), "is not a regular file"},
      {(pack_ / std::string(pack::kContributionManifestFileName)).string(),
       "is one of the context pack's own files"},
      {(pack_ / "combined" / "files.md").string(), "is one of the context pack's own files"},
      {(pack_ / "individual" / ".." / "combined" / "new.md").string(),
       "is one of the context pack's own files"},
  };
  for (const auto& c : cases) {
    json args = resolve_args(kAnswer);
    args["outputPath"] = c.path;
    const std::string error = call_error("generate_contribution_report_command", args);
    EXPECT_THAT(error, StartsWith("Write report: ")) << c.path;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.path;
  }
  // A refused path must leave no trace: no parent folder made, no file under the name cut at the
  // NUL, nothing new in the pack, and the manifest unchanged.
  EXPECT_FALSE(fs::exists(home_.path() / "missing"));
  EXPECT_FALSE(fs::exists(home_.path() / "r.json"));
  EXPECT_FALSE(fs::exists(pack_ / "combined" / "new.md"));
  EXPECT_EQ(utils::read_file(pack_ / std::string(pack::kContributionManifestFileName)).value(),
            manifest_before);
}

// The command receives a section id and no project, so it has to search across project stores. Two
// projects are built to show that both are found.
TEST_F(ContributionCommands, ProvenanceFindsASectionInAnyProjectStore) {
  home_.write("Other/three.txt", "Slate roofs shed the rain.");
  const std::string other = build_and_export("Other Notes", {(home_.path() / "Other").string()});
  const std::string file_id =
      store::compute_file_id(other, (home_.path() / "Other" / "three.txt").string());
  // Points `manifest()` at the second project. `section_of()` would still use `id_`, so the
  // section is taken by index after the count is checked.
  pack_ = pack_of(other);
  const pack::ContributionManifest m = manifest();
  ASSERT_EQ(m.sections.size(), 1u);
  const pack::ManifestSection& s = m.sections[0];
  EXPECT_EQ(s.file_id, file_id);

  const auto record = call_ok("query_provenance_command", {{"sectionId", s.section_id}});
  std::vector<std::string> keys;
  // items() on ordered_json yields keys in insertion order, so the comparison covers the order of
  // the fields as well as their names.
  for (const auto& [key, value] : record.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "file_id", "author_id", "version_number",
                                            "checksum", "section_hash", "timestamp"}));
  EXPECT_EQ(record["project_id"], other);
  EXPECT_EQ(record["file_id"], file_id);
  EXPECT_EQ(record["author_id"], store::default_author_id(other));
  // The record and the exported manifest must agree on the hash, which ties the stored section to
  // the one in the pack.
  EXPECT_EQ(record["section_hash"], s.hash);
  EXPECT_TRUE(record["version_number"].is_number_integer());

  // The first project's sections are found as well.
  pack_ = pack_of(id_);
  // The loop refers to a member of a temporary manifest; binding it to the range keeps the whole
  // manifest alive until the loop ends.
  for (const auto& first : manifest().sections)
    EXPECT_EQ(call_ok("query_provenance_command", {{"sectionId", first.section_id}})["project_id"],
              id_);
}

TEST_F(ContributionCommands, UnknownIdentifiersEmptyAnswersAndBadArguments) {
  EXPECT_EQ(call_error("query_provenance_command", {{"sectionId", "no-such-section"}}),
            "Section not found: no-such-section");
  EXPECT_EQ(call_ok("resolve_contribution_command", resolve_args("")), report(1, {}, "overlap"));
  // Six characters give 6 / 4 = 1 token without the minimum being applied. Text that matches no
  // section leaves the contributor list empty and is not an error.
  EXPECT_EQ(call_ok("resolve_contribution_command", resolve_args("zzz123")),
            report(1, {}, "overlap"));
  // The folder does not exist, and the error names the manifest, the first file needed from it,
  // not the folder.
  EXPECT_EQ(
      call_error("resolve_contribution_command",
                 {{"responseText", "x"}, {"contextPackPath", (home_.path() / "nowhere").string()}}),
      "Failed to read contribution-manifest.json: No such file or directory");
  EXPECT_EQ(call_error("resolve_contribution_command", {{"contextPackPath", pack_.string()}}),
            "invalid args `responseText` for command `resolve_contribution_command`: command "
            "resolve_contribution_command missing required key responseText");
  // `outputPath` may be absent or null, but a value of another type is refused and not treated as
  // absent.
  EXPECT_THAT(
      call_error("generate_contribution_report_command",
                 {{"responseText", "x"}, {"contextPackPath", pack_.string()}, {"outputPath", 5}}),
      StartsWith("invalid args `outputPath` for command "
                 "`generate_contribution_report_command`: "));
  // Unlike `outputPath`, `sectionId` is required, so null is an argument error and does not reach
  // the lookup.
  EXPECT_THAT(call_error("query_provenance_command", {{"sectionId", nullptr}}),
              StartsWith("invalid args `sectionId` for command `query_provenance_command`: "));
}

} // namespace
} // namespace vellumark::contribution
