/*
 * Runs the move of one project from `.vellumark.json` into its database and inspects the result
 * from outside, through row counts, the ordinary record reader and the files left on disk. Each
 * test plants a legacy file with `put`, apart from the one about a project that has none. Together
 * they fix what a caller may rely on: the original file stays, a failed run leaves no database
 * behind and can be repeated, and a repeated success copies nothing.
 */
#include "store/migrate.hpp"

#include "store/database.hpp"
#include "store/metadata.hpp"
#include "support/home_fixture.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark::store {
namespace {

namespace fs = std::filesystem;

class LegacyMigration : public testing::HomeTest {
protected:
  fs::path dir() const { return projects() / "p1"; }
  fs::path legacy() const { return dir() / ".vellumark.json"; }

  // Writes a complete legacy record with `extra` appended as bare members, replacing an earlier
  // file. The exact text is kept in `text_` so that the backup can be compared with it byte for
  // byte.
  void put(const std::string& extra) {
    fs::create_directories(dir());
    text_ = R"({"project_id":"p1","project_name":"Old","created_at":"2024-01-01T00:00:00+00:00",)"
            R"("updated_at":"2024-01-02T00:00:00+00:00","selected_paths":["/d/a.md"],)"
            R"("custom_instructions":"ci","custom_labels":{"k":"v"},"engine_version":"0.9",)"
            R"("internal_folder_name":"2024-01-01_0000","vellumark_status":"complete")" +
            (extra.empty() ? "" : "," + extra) + "}";
    ASSERT_TRUE(utils::write_file(legacy(), text_));
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed query
  // gives -1, which no real count can equal.
  std::int64_t count(const std::string& table) {
    auto db = open_database("p1");
    EXPECT_TRUE(db) << db.error();
    auto n = db->query_row("SELECT COUNT(*) FROM " + table,
                           [](const Statement& s) { return s.int64(0); });
    EXPECT_TRUE(n) << n.error();
    return n.value_or(-1);
  }

  std::string shortcuts_column() {
    auto db = open_database("p1");
    auto v = db->query_row("SELECT shortcuts_json FROM projects WHERE project_id = 'p1'",
                           [](const Statement& s) { return s.text(0); });
    EXPECT_TRUE(v) << v.error();
    return v.value_or("");
  }

  std::string text_;
};

TEST_F(LegacyMigration, CopiesRowsCountsThemAndKeepsABackup) {
  put(R"("checksums":{"/d/a.md":"c1","/d/b.md":"c2"},)"
      R"("file_sizes":{"/d/a.md":1,"/d/b.md":2,"/d/c.md":3},"text_extractable":{"/d/a.md":true},)"
      R"("combined_outputs_info":{"files":[{"filename":"f.md","character_count":5}],"email":[],)"
      R"("cloud":[],"knowledge":[{"filename":"k1.md","character_count":1,"part_number":1,)"
      R"("total_parts":2},{"filename":"k2.md","character_count":1,"part_number":2,"total_parts":2}]})");
  const auto outcome = migrate_single_project("p1");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->success);
  EXPECT_FALSE(outcome->error);
  // Files are counted by their checksums: a.md and b.md have one, while c.md has just a size and
  // is not copied. The three outputs are one in `files` and two in `knowledge`.
  EXPECT_EQ(outcome->files_migrated, 2u);
  EXPECT_EQ(outcome->labels_migrated, 1u);
  EXPECT_EQ(outcome->outputs_migrated, 3u);
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(count("file_metadata"), 2);
  EXPECT_EQ(count("custom_labels"), 1);
  EXPECT_EQ(count("combined_outputs"), 3);
  EXPECT_EQ(*utils::read_file(dir() / ".vellumark.json.backup"), text_);
  EXPECT_TRUE(fs::exists(legacy()));
  // The staging folder sits beside the project folders, so one left behind would lie among the
  // projects.
  EXPECT_FALSE(fs::exists(projects() / migration_staging_name("p1")));

  const auto m = read_project_metadata("p1");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->project_name, "Old");
  EXPECT_EQ(m->engine_version, "0.9");
  // The size of c.md is gone after the move, in line with the count of two files above.
  EXPECT_EQ(m->file_sizes, (std::map<std::string, std::uint64_t>{{"/d/a.md", 1}, {"/d/b.md", 2}}));
  EXPECT_EQ(m->text_extractable, (std::map<std::string, bool>{{"/d/a.md", true}}));
  ASSERT_TRUE(m->combined_outputs_info);
  EXPECT_EQ(m->combined_outputs_info->knowledge.size(), 2u);
  EXPECT_EQ(shortcuts_column(), "[]");

  const auto again = migrate_single_project("p1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success);
  // A repeated call succeeds and still sets `error`, here as a notice. Callers have to look at
  // `success` to tell the outcome, not at whether `error` is empty.
  EXPECT_EQ(again->error, "Database already exists (already migrated)");
  EXPECT_EQ(again->files_migrated, 0u);
}

TEST_F(LegacyMigration, CarriesTheUsersChoices) {
  put(R"("project_source_type":"google","project_root_path":"/d","project_root_type":"file",)"
      R"("excluded_paths":["/d/skip"],"convert_markdown_sources":false,"project_status":"error",)"
      R"("shortcuts":[{"type":"local","path":"/s","id":"b"},{"id":"a","path":"/t","type":"drive"}])");
  ASSERT_TRUE(migrate_single_project("p1"));
  const auto m = read_project_metadata("p1");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->project_source_type, "google");
  EXPECT_EQ(m->project_root_path, "/d");
  EXPECT_EQ(m->project_root_type, "file");
  EXPECT_EQ(m->excluded_paths, std::vector<std::string>{"/d/skip"});
  EXPECT_FALSE(m->convert_markdown_sources);
  // The old `error` status is not carried over and starts again as `default`, unlike the source
  // type, root and exclusions around it.
  EXPECT_EQ(m->project_status, "default");
  // The shortcuts keep their order, b before a, but the members of each are rewritten as id, path,
  // type whatever order the file had.
  EXPECT_EQ(shortcuts_column(), R"([{"id":"b","path":"/s","type":"local"},)"
                                R"({"id":"a","path":"/t","type":"drive"}])");
}

TEST_F(LegacyMigration, FailureLeavesNoStoreAndCanBeRetried) {
  // The same file name twice in one category breaks the table's key.
  put(R"("combined_outputs_info":{"files":[{"filename":"f.md","character_count":1},)"
      R"({"filename":"f.md","character_count":2}],"email":[],"cloud":[],"knowledge":[]})");
  const auto failed = migrate_single_project("p1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to insert combined_output: ")) << failed.error();
  // This matters for the next read: an existing database without the project's row would hide the
  // JSON file, and the project could no longer be loaded.
  EXPECT_FALSE(database_exists("p1"));
  EXPECT_FALSE(fs::exists(dir() / ".vellumark.json.backup"));
  EXPECT_FALSE(fs::exists(projects() / migration_staging_name("p1")));
  // The project still reads from its JSON file, and a second try is a real migration.
  ASSERT_TRUE(read_project_metadata("p1"));

  // Replaces the file with one that has no outputs, which removes the name clash.
  put("");
  const auto retried = migrate_single_project("p1");
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(retried->success);
  EXPECT_FALSE(retried->error);
  EXPECT_EQ(count("projects"), 1);
}

TEST_F(LegacyMigration, ProjectsWithoutALegacyFile) {
  ASSERT_TRUE(write_project_metadata("p1", ProjectMetadata::make_new("p1", "new")));
  // This project has a database and no JSON file. The answer names the missing file and not the
  // existing database, so the file is checked first. The call itself returns a value; the refusal
  // is in `success`.
  const auto outcome = migrate_single_project("p1");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->error, "JSON metadata file not found");
}

TEST_F(LegacyMigration, BackupFailureIsOnlyAWarning) {
  put("");
  // A folder with something in it at the backup's path keeps the backup from being written there.
  fs::create_directories(dir() / ".vellumark.json.backup" / "blocker");
  const auto outcome = migrate_single_project("p1");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->success);
  // The migration still counts as done, and the log line is the one trace of the missing backup.
  EXPECT_EQ(logs_containing("Warning: Failed to backup JSON file: ").size(), 1u);
}

} // namespace
} // namespace vellumark::store
