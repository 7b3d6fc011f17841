/*
 * Exercises the row-level reads and writes of the project database against a real database opened
 * under a scoped home. The fixture seeds project P with raw SQL, so the reads can be checked on
 * values a normal write might not produce. The tests then cover full and summary reads, NULL and
 * wrongly typed columns, file and combined output rows, and replacing a row through
 * write_project_row.
 */
#include "store/database.hpp"

#include "store/metadata.hpp"
#include "store_helpers.hpp"
#include "support/scoped_home.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellumark::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vellumark::testing::ScopedHome;

class ProjectRows : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database("p");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    // Holds deliberately odd values: selected paths that are not JSON and a flag of 2. Columns
    // left out take their schema defaults, which the first test reads back.
    exec(*db_, R"sql(
INSERT INTO projects (project_id, project_name, internal_folder_name, created_at, updated_at,
  selected_paths_json, anonymization_enabled, excluded_paths_json, convert_markdown_sources)
  VALUES ('P', 'Alpha', 'f', 'c', 'u', 'not json', 2, '["x"]', 0);
)sql");
  }
  // Members are destroyed in reverse order, so db_ goes before the home its file was opened under.
  ScopedHome home_;
  std::optional<Database> db_;
};

TEST_F(ProjectRows, FullAndSummaryReads) {
  auto full = read_project_row(*db_, "P");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->project_root_type, "folder");
  EXPECT_EQ(full->selected_paths_json, "not json"); // parsing is the record reader's business
  EXPECT_EQ(full->anonymization_enabled, 2);
  EXPECT_EQ(full->export_with_provenance, 0);
  EXPECT_EQ(full->excluded_paths_json, "[\"x\"]");
  EXPECT_EQ(full->convert_markdown_sources, 0);
  EXPECT_EQ(full->engine_version, "1.0");
  EXPECT_EQ(full->vellumark_status, "not_started");

  auto summary = read_project_summary_row(*db_, "P");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->excluded_paths_json, "[\"x\"]");
  // The row stores 2 and 0 in these columns; the summary read leaves both unset, so nullopt here
  // does not mean NULL in the database.
  EXPECT_EQ(summary->anonymization_enabled, std::nullopt);
  EXPECT_EQ(summary->convert_markdown_sources, std::nullopt);

  EXPECT_EQ(read_project_row(*db_, "missing").error(), kNoRowsText);
}

TEST_F(ProjectRows, NullInARequiredColumnFailsTheRead) {
  // Only a store written by something else can hold NULLs here; the reader must not repair them.
  exec(*db_, "CREATE TABLE copy AS SELECT * FROM projects; DROP TABLE projects;"
             "ALTER TABLE copy RENAME TO projects; UPDATE projects SET project_root_type = NULL;");
  auto optional_null = read_project_row(*db_, "P");
  ASSERT_TRUE(optional_null) << optional_null.error();
  EXPECT_EQ(optional_null->project_root_type, std::nullopt);

  // Unlike the root type, the status is required. One NULL fails the whole read, full or summary,
  // and the error names the column and its position.
  exec(*db_, "UPDATE projects SET project_status = NULL");
  auto full = read_project_row(*db_, "P");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "column 5 (project_status) is NULL, expected text");
  EXPECT_FALSE(read_project_summary_row(*db_, "P"));
}

TEST_F(ProjectRows, FileAndCombinedOutputRows) {
  exec(*db_, R"sql(
INSERT INTO file_metadata (project_id, file_path, checksum) VALUES ('P', '/only-checksum', 'c');
INSERT INTO file_metadata (project_id, file_path, file_size, text_extractable, output_filename)
  VALUES ('P', '/b', 7, 2, 'b.md');
INSERT INTO combined_outputs VALUES ('P', 'files', 'f2.md', 5, 2, 2), ('P', 'email', 'e.md', 3,
  NULL, NULL), ('P', 'files', 'f1.md', 4, 1, 2);
)sql");
  auto files = read_file_rows(*db_, "P");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // The order of file rows is not relied on, so the row is picked by its path.
  const FileRow& only = files->at(0).file_path == "/only-checksum" ? files->at(0) : files->at(1);
  EXPECT_EQ(only.checksum, "c");
  EXPECT_EQ(only.file_size, std::nullopt);
  EXPECT_EQ(only.output_filename, std::nullopt);
  // text_extractable defaults to 0 in the schema.
  EXPECT_EQ(only.text_extractable, 0);

  auto combined = read_combined_output_rows(*db_, "P");
  ASSERT_TRUE(combined);
  std::vector<std::string> order;
  for (const auto& r : *combined)
    order.push_back(r.category + "/" + r.filename);
  // The rows were inserted as f2, e, f1, so this order shows sorting by category and then by
  // filename.
  EXPECT_THAT(order, ElementsAre("email/e.md", "files/f1.md", "files/f2.md"));
  EXPECT_EQ(combined->at(2).total_parts, 2);

  // SQLite keeps text it cannot convert even in an integer column, so the update succeeds and the
  // bad value only surfaces when the row is read. The error stage is therefore row.
  exec(*db_, "UPDATE combined_outputs SET character_count = 'many' WHERE filename = 'e.md'");
  auto bad = read_combined_output_rows(*db_, "P");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().stage, RowsError::Stage::row);
  EXPECT_THAT(bad.error().message, HasSubstr("character_count"));
}

TEST_F(ProjectRows, WriteInsertsThenReplacesAllButCreationTimeAndAMigratedRecordStartsAfresh) {
  ProjectMetadata m = ProjectMetadata::make_new("N", "First");
  m.selected_paths = {"/a", "/b"};
  m.last_export_at = "2024-05-05T00:00:00+00:00";
  m.last_export_snapshot_json = "{}";
  ASSERT_TRUE(write_project_row(*db_, "N", m, "[]", RowSource::record, "F: "));
  const std::string created = m.created_at;

  m.project_name = "Second";
  m.project_status = "error";
  // An existing row keeps its first creation time, so this value must not reach the database.
  m.created_at = "1999-01-01T00:00:00+00:00";
  m.excluded_paths = {"/b/x"};
  // With migrated_record the status and last export fields are reset, although m still carries
  // "error" and the export values from the first write. The name, paths and shortcuts are taken
  // from the arguments.
  ASSERT_TRUE(
      write_project_row(*db_, "N", m, R"([{"path":"/s"}])", RowSource::migrated_record, "F: "));

  auto row = read_project_row(*db_, "N");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->project_name, "Second");
  EXPECT_EQ(row->created_at, created);
  EXPECT_EQ(row->project_status, "default");
  EXPECT_EQ(row->selected_paths_json, R"(["/a","/b"])");
  EXPECT_EQ(row->excluded_paths_json, R"(["/b/x"])");
  EXPECT_EQ(row->last_export_at, std::nullopt);
  EXPECT_EQ(row->last_export_snapshot_json, std::nullopt);
  EXPECT_EQ(scalar_text(*db_, "SELECT shortcuts_json FROM projects WHERE project_id = 'N'"),
            R"([{"path":"/s"}])");
  // The seeded P and the single N: the second write replaced the row and did not add one.
  EXPECT_EQ(scalar_int(*db_, "SELECT COUNT(*) FROM projects"), 2);
}

TEST_F(ProjectRows, WriteFailureComesBehindTheCallersText) {
  // The trigger aborts the insert with a known message, so the result can be compared exactly: the
  // caller's prefix followed by the database's own text.
  exec(*db_, "CREATE TRIGGER no_writes BEFORE INSERT ON projects BEGIN "
             "SELECT RAISE(ABORT, 'read only'); END;");
  auto r = write_project_row(*db_, "N", ProjectMetadata::make_new("N", "x"), "[]",
                             RowSource::record, "Failed to upsert project: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to upsert project: read only");
}

} // namespace
} // namespace vellumark::store
