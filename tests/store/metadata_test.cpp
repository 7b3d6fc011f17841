/*
 * Checks the project record along three routes: JSON text decoded and dumped in memory, the
 * per-project database, and the `.vellumark.json` file that a read uses when the project has no
 * database. The database tests write a sample record, change its rows with raw SQL through `exec`,
 * and read back to see how columns become fields. That write must come first, because the SQL
 * works on the rows it creates. The legacy tests plant a text file instead and look at both the
 * record returned and what the read leaves on disk.
 */
#include "store/metadata.hpp"

#include "store/database.hpp"
#include "store/file_metadata.hpp"
#include "support/home_fixture.hpp"
#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace vellumark::store {
namespace {

using utils::json::Json;

// Eight members without the enclosing braces and without a trailing comma, so that with_required
// can close the object or append to it.
const std::string kRequired =
    R"("project_id":"p1","project_name":"N","created_at":"2024-01-01T00:00:00+00:00",)"
    R"("updated_at":"2024-01-02T00:00:00+00:00","selected_paths":[],)"
    R"("custom_instructions":"","custom_labels":{},"engine_version":"1.0")";

// `extra` holds bare members, without braces. The comma is added just when there is something to
// append, since JSON allows no trailing comma. A key that kRequired already has ends up in the
// text twice, which the duplicate field case below relies on.
std::string with_required(const std::string& extra) {
  return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(ProjectRecord, RequiredKeysOnlyTakeTheDefaults) {
  // A key missing from the text is not an error for the fields checked below; each takes the
  // default listed here.
  const auto m = utils::json::decode_text<ProjectMetadata>(with_required(""));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->project_source_type, "local");
  EXPECT_EQ(m->project_root_type, "folder");
  EXPECT_EQ(m->project_status, "default");
  EXPECT_EQ(m->vellumark_status, "not_started");
  EXPECT_EQ(m->internal_folder_name, "");
  // Of the three flags checked here this one defaults to true, so a record without the key differs
  // from one that says false.
  EXPECT_TRUE(m->convert_markdown_sources);
  EXPECT_FALSE(m->anonymization_enabled);
  EXPECT_FALSE(m->export_with_provenance);
  EXPECT_FALSE(m->project_root_path);
  EXPECT_FALSE(m->combined_outputs_info);
  EXPECT_FALSE(m->last_export_at);
  EXPECT_TRUE(m->excluded_paths.empty());
  EXPECT_TRUE(m->file_sizes.empty());
}

TEST(ProjectRecord, DecodingFailures) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The first text is spelled out because with_required cannot leave a key out. The others show
  // that a key which may be absent is still strict when present: `excluded_paths` may be missing
  // but not null, and sizes and character counts accept neither negatives, fractions nor quoted
  // digits. The last case has a complete object followed by more text, which must fail rather than
  // be ignored.
  const std::vector<Case> cases = {
      {R"({"project_id":"p1","project_name":"N","created_at":"a","updated_at":"b",)"
       R"("selected_paths":[],"custom_instructions":"","custom_labels":{}})",
       "missing field `engine_version` at line 1"},
      {with_required(R"("project_name":"again")"), "duplicate field `project_name` at line 1"},
      {with_required(R"("excluded_paths":null)"), "invalid type: null, expected a sequence"},
      {with_required(R"("file_sizes":{"a":-1})"), "invalid value: integer `-1`, expected u64"},
      {with_required(R"("file_sizes":{"a":"10"})"), "invalid type: string \"10\", expected u64"},
      {with_required(R"("convert_markdown_sources":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {with_required(R"("combined_outputs_info":{"files":[],"email":[],"cloud":[]})"),
       "missing field `knowledge`"},
      {with_required(R"("combined_outputs_info":{"files":[{"filename":"f","character_count":-2}],)"
                     R"("email":[],"cloud":[],"knowledge":[]})"),
       "invalid value: integer `-2`, expected u64"},
      {with_required(R"("combined_outputs_info":{"files":[{"filename":"f","character_count":1.5}],)"
                     R"("email":[],"cloud":[],"knowledge":[]})"),
       "invalid type: floating point `1.5`, expected u64"},
      {with_required("") + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto m = utils::json::decode_text<ProjectMetadata>(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().starts_with(c.error_start)) << c.text << " -> " << m.error();
  }
}

TEST(ProjectRecord, NullOptionalsUnknownKeysAndOldNames) {
  // The text mixes an explicit null, two keys under old names and a nested unknown key. Decoding
  // has to step over the whole value of an unknown key, here an object holding an array, and go on
  // with the members after it.
  const auto m = utils::json::decode_text<ProjectMetadata>(
      with_required(R"("project_root_path":null,"kilnar_status":"complete","last_kilnard_at":"x",)"
                    R"("extra":{"deep":[1]},"convert_markdown_sources":false,)"
                    R"("combined_outputs_info":{"files":[{"filename":"f.md","character_count":3}],)"
                    R"("email":[],"cloud":[],"knowledge":[]})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->project_root_path);
  // The text says `complete` under `kilnar_status`, but that name is treated like any unknown key,
  // so the status falls back to its default.
  EXPECT_EQ(m->vellumark_status, "not_started");
  EXPECT_FALSE(m->last_processed_at);
  EXPECT_FALSE(m->convert_markdown_sources);
  ASSERT_TRUE(m->combined_outputs_info);
  // The entry gives no part number and no total, and both stay empty instead of turning into 0 or
  // 1.
  EXPECT_EQ(m->combined_outputs_info->files.at(0), (OutputFileInfo{"f.md", 3, {}, {}}));
}

// Absent optionals are written in two ways: most of those checked here stay as explicit nulls,
// while the two export fields disappear from the text altogether.
TEST(ProjectRecord, WrittenFormKeepsOrderNullsAndLeavesOutAbsentExportState) {
  auto m = utils::json::decode_text<ProjectMetadata>(with_required(R"("project_root_path":null)"));
  ASSERT_TRUE(m);
  const std::string text = to_json(*m).dump();
  EXPECT_NE(text.find(R"("project_root_path":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("combined_outputs_info":null)"), std::string::npos);
  EXPECT_EQ(text.find("last_export_at"), std::string::npos);
  EXPECT_EQ(text.find("last_export_snapshot_json"), std::string::npos);

  const Json j = to_json(*m);
  std::vector<std::string> keys;
  // The walk follows the order in which members were written. Sorted keys would put
  // `anonymization_enabled` ahead of `project_id`, so the checks on position below also guard the
  // order of the file.
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  // 27 is the count with both export fields left out. Setting just `last_export_at` below gives
  // 28, which shows that the two are left out independently.
  ASSERT_EQ(keys.size(), 27u);
  EXPECT_EQ(keys.front(), "project_id");
  EXPECT_EQ(keys[13], "engine_version");
  EXPECT_EQ(keys.back(), "export_with_provenance");

  m->last_export_at = "t";
  EXPECT_EQ(to_json(*m).size(), 28u);
  // A written record reads back equal.
  m->combined_outputs_info = CombinedOutputsInfo{{{"a", 1, 1, 2}, {"b", 2, 2, 2}}, {}, {}, {}};
  // The largest unsigned 64-bit value. It would not survive a trip through a signed integer or a
  // double, so equality after the round trip proves that sizes stay unsigned throughout.
  m->file_sizes["x"] = 18446744073709551615ull;
  const auto back = utils::json::decode_text<ProjectMetadata>(to_json(*m).dump(2));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *m);
}

TEST(ProjectRecord, SummaryAndShortcutForms) {
  ProjectMetadata m = ProjectMetadata::make_new("p", "n");
  // The summary is a narrower form of the record, with 18 members against the 27 of a full record
  // without export state.
  const Json s = to_json(summary_of(m));
  ASSERT_EQ(s.size(), 18u);
  EXPECT_EQ(std::prev(s.end()).key(), "last_synced_paths");
  EXPECT_TRUE(s["last_output_path"].is_null());

  // An empty label is left out instead of being written as null, unlike `last_output_path` in the
  // summary above.
  EXPECT_EQ(to_json(ProjectShortcut{"i", "/p", "local", {}}).dump(),
            R"({"id":"i","path":"/p","type":"local"})");
  EXPECT_EQ(to_json(ProjectShortcut{"i", "/p", "drive", "L"}).dump(),
            R"({"id":"i","path":"/p","type":"drive","label":"L"})");
  // Column 21 is the closing brace of this 21-character text: a missing field can be reported no
  // sooner than the end of the object.
  EXPECT_EQ(utils::json::decode_text<ProjectShortcut>(R"({"id":"i","path":"p"})").error(),
            "missing field `type` at line 1 column 21");
}

TEST(ProjectRecord, NewProjectTakesOneInstantInUtc) {
  ::setenv("TZ", "Pacific/Auckland", 1);
  ::tzset();
  // Auckland is 13 hours ahead of UTC at this date, so the same instant is 12:59 on 1 January 2025
  // there. A folder name built from local time would be 2025-01-01_1259, wrong in day, month and
  // year.
  const auto t = utils::parse_rfc3339("2024-12-31T23:59:30.123456+00:00");
  ASSERT_TRUE(t);
  // With the clock held still, the folder name and both timestamps can be compared with exact
  // values.
  utils::ScopedFixedClock clock(*t);
  const auto m = ProjectMetadata::make_new("id", "Name");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(m.internal_folder_name, "2024-12-31_2359");
  EXPECT_EQ(m.created_at, "2024-12-31T23:59:30.123456+00:00");
  EXPECT_EQ(m.updated_at, m.created_at);
  EXPECT_EQ(m.engine_version, "1.0");
  EXPECT_EQ(m.vellumark_status, "not_started");
}

// --- In the store -------------------------------------------------------------------------

class ProjectStore : public testing::HomeTest {
protected:
  // Many fields get values other than their defaults, for instance `convert_markdown_sources`
  // false and `anonymization_enabled` true. A column forgotten on the way in or out then shows up
  // as an inequality instead of being hidden by a matching default.
  ProjectMetadata sample() {
    ProjectMetadata m = ProjectMetadata::make_new("p1", "Sample");
    m.project_root_path = "/data";
    m.selected_paths = {"/data/a.md", "email-thread://google/acc/t1"};
    m.excluded_paths = {"/data/skip"};
    m.last_synced_paths = {"/data/a.md"};
    m.custom_instructions = "be brief";
    m.custom_labels = {{"k", "v"}, {"k2", "v2"}};
    m.last_processed_at = "2024-01-03T00:00:00+00:00";
    m.vellumark_status = "complete";
    m.last_output_path = "/out";
    m.anonymization_enabled = true;
    m.export_with_provenance = true;
    m.convert_markdown_sources = false;
    m.last_export_at = "2024-01-04T00:00:00+00:00";
    m.last_export_snapshot_json = R"({"v":1})";
    // Two numbered parts in one category and an unnumbered file in another, so that both forms
    // pass through the table.
    m.combined_outputs_info =
        CombinedOutputsInfo{{{"files_part1.md", 10, 1, 2}, {"files_part2.md", 5, 2, 2}},
                            {},
                            {},
                            {{"knowledge.md", 7, {}, {}}}};
    return m;
  }

  // Runs one or more statements on the database of `p1` over its own connection, which is closed
  // on return. A failed ASSERT leaves this helper but not the calling test, so the caller carries
  // on with the rows unchanged and the failure recorded.
  void exec(const std::string& sql) {
    auto db = open_database("p1");
    ASSERT_TRUE(db) << db.error();
    const auto r = db->execute_batch(sql);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(ProjectStore, WriteThenReadGivesTheRecordBack) {
  const ProjectMetadata m = sample();
  ASSERT_TRUE(write_project_metadata("p1", m));
  const auto back = read_project_metadata("p1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  const auto s = read_project_summary("p1");
  ASSERT_TRUE(s) << s.error();
  // The summary has its own read function, so it is held against the one derived from the full
  // record to keep the two in step.
  EXPECT_EQ(*s, summary_of(m));
}

TEST_F(ProjectStore, RewriteReplacesLabelsAndOutputsButKeepsCreationTime) {
  ProjectMetadata m = sample();
  const std::string created = m.created_at;
  ASSERT_TRUE(write_project_metadata("p1", m));
  // A later creation time is offered on purpose: the second write must ignore it and keep the one
  // stored first.
  m.created_at = "2030-01-01T00:00:00+00:00";
  // Labels are replaced as a set. The sample's `k` and `k2` have to be gone afterwards, not merged
  // with the new one.
  m.custom_labels = {{"only", "one"}};
  m.combined_outputs_info.reset();
  ASSERT_TRUE(write_project_metadata("p1", m));
  const auto back = read_project_metadata("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->created_at, created);
  EXPECT_EQ(back->custom_labels, (std::map<std::string, std::string>{{"only", "one"}}));
  // No output rows reads back as an absent value, not as a structure with four empty lists.
  EXPECT_FALSE(back->combined_outputs_info);
}

TEST_F(ProjectStore, ColumnValuesAreReadByTheirRules) {
  ASSERT_TRUE(write_project_metadata("p1", sample()));
  // Puts values into the row that a normal write would not produce. The UPDATE needs no WHERE
  // clause because this database holds a single project row.
  exec("UPDATE projects SET selected_paths_json = 'not json', last_synced_paths_json = '[1]', "
       "excluded_paths_json = NULL, custom_instructions = NULL, "
       "convert_markdown_sources = NULL, anonymization_enabled = 2, export_with_provenance = NULL, "
       "shortcuts_json = '[{\"id\":\"x\"}]';"
       "DELETE FROM combined_outputs;"
       "INSERT INTO combined_outputs (project_id, category, filename, character_count, "
       "part_number, total_parts) VALUES ('p1','files','b.md',1,2,NULL),"
       "('p1','files','n.md',1,NULL,NULL),('p1','files','a.md',1,1,NULL),"
       "('p1','other','o.md',1,NULL,NULL);"
       "INSERT INTO file_metadata (project_id, file_path, checksum, file_size) "
       "VALUES ('p1','/f',NULL,10);");
  const auto m = read_project_metadata("p1");
  ASSERT_TRUE(m) << m.error();
  // Text that is not JSON and a list with a non-string element both read as an empty list; neither
  // fails the whole record.
  EXPECT_TRUE(m->selected_paths.empty());
  EXPECT_TRUE(m->last_synced_paths.empty());
  EXPECT_TRUE(m->excluded_paths.empty());
  EXPECT_EQ(m->custom_instructions, "");
  // NULL takes the default of its own field, so this flag becomes true while
  // `export_with_provenance` becomes false. Any non-zero number counts as true, as the 2 in
  // `anonymization_enabled` shows.
  EXPECT_TRUE(m->convert_markdown_sources);
  EXPECT_TRUE(m->anonymization_enabled);
  EXPECT_FALSE(m->export_with_provenance);
  EXPECT_EQ(m->file_sizes, (std::map<std::string, std::uint64_t>{{"/f", 10}}));
  // Each map takes a path just when its own column has a value: the row for `/f` has a size of 10
  // but a NULL checksum, so it appears in one map and not in the other.
  EXPECT_TRUE(m->checksums.empty());
  ASSERT_TRUE(m->combined_outputs_info);
  const auto& files = m->combined_outputs_info->files;
  // Four rows were inserted, but the one in category `other` does not end up among the files. The
  // rest are ordered by part number with NULL first: n.md (NULL), a.md (1), b.md (2). Neither
  // insertion order (b, n, a) nor name order (a, b, n) would give this.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename, "n.md");
  EXPECT_EQ(files[1].filename, "a.md");
  EXPECT_EQ(files[2].filename, "b.md");
  EXPECT_TRUE(m->combined_outputs_info->knowledge.empty());

  // A record has no shortcut list: rewriting the row keeps the one an older version left there,
  // for the shared shortcuts to take over, and a new row starts with an empty one.
  ASSERT_TRUE(write_project_metadata("p1", *m));
  ASSERT_TRUE(write_project_metadata("p2", ProjectMetadata::make_new("p2", "P2")));
  for (const auto& [id, expected] : {std::pair{"p1", R"([{"id":"x"}])"}, std::pair{"p2", "[]"}}) {
    auto db = open_database(id);
    ASSERT_TRUE(db);
    const auto sc = db->query_row(
        "SELECT shortcuts_json FROM projects WHERE project_id = ?",
        [](const Statement& s) { return s.text(0); }, std::string(id));
    ASSERT_TRUE(sc);
    EXPECT_EQ(*sc, expected) << id;
  }
}

TEST_F(ProjectStore, RecordWithoutFileMapsWritesBackWithoutLosingFileRows) {
  ASSERT_TRUE(write_project_metadata("p1", sample()));
  exec("INSERT INTO file_metadata (project_id, file_path, checksum, file_size, output_filename) "
       "VALUES ('p1','/f','abc',10,'f');");
  const auto full = read_project_metadata("p1");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->checksums.size(), 1u);

  // Leaves the five per-file maps empty, so a caller that does not need them gets the rest of the
  // record without the file rows.
  auto light = read_project_metadata("p1", ProjectFiles::skip);
  ASSERT_TRUE(light) << light.error();
  EXPECT_TRUE(light->checksums.empty());
  EXPECT_TRUE(light->file_sizes.empty());
  EXPECT_TRUE(light->output_filenames.empty());
  ProjectMetadata expected = *full;
  expected.checksums.clear();
  expected.file_sizes.clear();
  expected.file_modified_timestamps.clear();
  expected.text_extractable.clear();
  expected.output_filenames.clear();
  EXPECT_EQ(*light, expected);
  ProjectMetadata completed = *light;
  // Fills the maps of an existing record in place; a light read followed by this call must equal
  // one full read.
  ASSERT_TRUE(read_project_file_maps("p1", completed));
  EXPECT_EQ(completed, *full);

  light->last_export_at = "2030-01-01T00:00:00+00:00";
  // The record being written has empty maps, and the write must not take that as an order to
  // delete file rows. Otherwise each light read followed by a write would lose the checksums and
  // output names.
  ASSERT_TRUE(write_project_metadata("p1", *light));
  const auto back = read_project_metadata("p1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->checksums, full->checksums);
  EXPECT_EQ(back->output_filenames, full->output_filenames);
  EXPECT_EQ(back->last_export_at, "2030-01-01T00:00:00+00:00");
}

TEST_F(ProjectStore, FileMapsAloneFailAsTheWholeRecordWould) {
  ASSERT_TRUE(write_project_metadata("p1", sample()));
  // SQLite stores -1 without complaint, but a size is unsigned, so the read has to refuse the row.
  exec("INSERT INTO file_metadata (project_id, file_path, file_size) VALUES ('p1','/f',-1);");
  const auto whole = read_project_metadata("p1");
  ASSERT_FALSE(whole);
  // Held in a variable because sample() takes the current time through make_new: a second call
  // could differ in its timestamps and spoil the comparison at the end.
  const ProjectMetadata before = sample();
  ProjectMetadata m = before;
  const auto maps = read_project_file_maps("p1", m);
  ASSERT_FALSE(maps);
  EXPECT_EQ(maps.error(), whole.error());
  EXPECT_EQ(m, before); // nothing replaced
}

TEST_F(ProjectStore, RequiredNullAndMissingRowFail) {
  ASSERT_TRUE(write_project_metadata("p1", sample()));
  // The schema forbids NULL there; a value of another storage class fails the same way.
  exec("UPDATE projects SET project_status = X'01'");
  const auto m = read_project_metadata("p1");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("Failed to read project from database: ")) << m.error();

  // A store without the project's row is not rescued by a legacy file beside it.
  exec("DELETE FROM projects");
  // The file is complete and valid, so the failure below can come just from the database being
  // preferred once it exists.
  ASSERT_TRUE(utils::write_file(projects() / "p1" / ".vellumark.json", to_json(sample()).dump(2)));
  const auto s = read_project_summary("p1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Failed to read project from database: ")) << s.error();
}

TEST_F(ProjectStore, FailedWriteKeepsThePreviousRecord) {
  ProjectMetadata m = sample();
  ASSERT_TRUE(write_project_metadata("p1", m));
  // Two outputs with one name in one category break the table's key halfway through the write.
  ProjectMetadata bad = m;
  // The name and labels change along with the bad outputs, so the final comparison would reveal a
  // write that kept some of its steps. The whole write has to be undone.
  bad.project_name = "Changed";
  bad.custom_labels = {{"new", "label"}};
  bad.combined_outputs_info =
      CombinedOutputsInfo{{{"same.md", 1, {}, {}}, {"same.md", 2, {}, {}}}, {}, {}, {}};
  const auto w = write_project_metadata("p1", bad);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Failed to insert combined_output: ")) << w.error();
  const auto back = read_project_metadata("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// --- Legacy JSON records ------------------------------------------------------------------

class LegacyRecord : public testing::HomeTest {
protected:
  std::filesystem::path file() const { return projects() / "p1" / ".vellumark.json"; }
  // Creates the project folder by hand, since going through the store would create a database and
  // the file would then not be read.
  void put(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(utils::write_file(file(), text));
  }
};

TEST_F(LegacyRecord, ReadWithoutRepairLeavesTheFileAlone) {
  // A non-empty folder name is what makes this record need no repair. The missing status is filled
  // with its default in memory, which alone is no reason to rewrite the file.
  const std::string text = with_required(R"("internal_folder_name":"f")");
  put(text);
  const auto m = read_project_metadata("p1");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->vellumark_status, "not_started");
  EXPECT_EQ(*utils::read_file(file()), text);
  // Reading a legacy record must not create a database as a side effect, because later reads would
  // then look there.
  EXPECT_FALSE(database_exists("p1"));
}

TEST_F(LegacyRecord, RepairsAreWrittenBackIndented) {
  put(R"({"project_id":"p1","project_name":"N","created_at":"2024-03-05T23:30:00-05:00",)"
      R"("updated_at":"u","selected_paths":[],"custom_instructions":"","custom_labels":{},)"
      R"("engine_version":"1.0","internal_folder_name":"","vellumark_status":""})");
  const auto m = read_project_metadata_json("p1");
  ASSERT_TRUE(m) << m.error();
  // The name uses the clock time as written with its -05:00 offset. Converted to UTC it would be
  // 2024-03-06_0430.
  EXPECT_EQ(m->internal_folder_name, "2024-03-05_2330");
  EXPECT_EQ(m->vellumark_status, "not_started");
  const auto text = utils::read_file(file());
  ASSERT_TRUE(text);
  // Saved with two-space indentation and `project_id` still first, so the file stays readable and
  // keeps its member order.
  EXPECT_TRUE(text->starts_with("{\n  \"project_id\": \"p1\","));
  EXPECT_NE(text->find("\"vellumark_status\": \"not_started\""), std::string::npos);
}

TEST_F(LegacyRecord, UnparsableCreationTimeGivesTheCurrentTime) {
  const auto t = utils::parse_rfc3339("2025-06-07T08:09:10+00:00");
  // The folder name is missing and `created_at` cannot be parsed, so the repair takes the current
  // time. The fixed clock makes 08:09:10 come out as 0809, with the seconds dropped.
  utils::ScopedFixedClock clock(*t);
  put(R"({"project_id":"p1","project_name":"N","created_at":"yesterday","updated_at":"u",)"
      R"("selected_paths":[],"custom_instructions":"","custom_labels":{},"engine_version":"1"})");
  const auto m = read_project_metadata("p1");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->internal_folder_name, "2025-06-07_0809");
}

TEST_F(LegacyRecord, Failures) {
  auto missing = read_project_metadata("p1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Project metadata not found: p1");

  put("not json");
  auto bad = read_project_metadata("p1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse metadata JSON: ")) << bad.error();

  // A repair that cannot be saved fails the read: a folder in the way of the temporary file.
  const std::string needs_repair = with_required(R"("vellumark_status":"")");
  put(needs_repair);
  // The repaired text goes to this temporary name first. A folder there makes that step fail
  // before the real file is replaced, which is why the original text is still intact at the end.
  std::filesystem::create_directories(projects() / "p1" / ".vellumark.json.tmp");
  auto unwritable = read_project_metadata("p1");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("Failed to write metadata file: "))
      << unwritable.error();
  EXPECT_EQ(*utils::read_file(file()), needs_repair);
}

} // namespace
} // namespace vellumark::store
