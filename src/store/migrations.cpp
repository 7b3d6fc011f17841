/*
 * Brings a store's schema up to the current version, one step at a time. migrate reads the
 * version, picks the matching function from kSteps, runs it and writes the next number, repeating
 * until the version is current. The steps share a few helpers: alter_ignored tolerates a column
 * that exists already, while run_sql and run_all stop at the first failure. Steps depend on the
 * tables and columns left by earlier ones, so their order in kSteps is part of the schema's
 * history.
 */
#include "store/project_rows.hpp"
#include "store/schema.hpp"
#include "store/schema_steps.hpp"
#include "store/sections.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <span>

namespace vellumark::store::schema {

namespace {

// An ALTER whose failure the step drops (the column typically exists already). A failure that
// ended the surrounding transaction cannot be dropped: the step's remaining work would then run
// outside it.
StepResult alter_ignored(Database& db, std::string_view sql) {
  // SQLite can roll a transaction back by itself on some errors, such as a full disk. A duplicate
  // column leaves the transaction open and the result is success; once the transaction is gone,
  // the error is returned.
  if (auto r = db.execute_batch(sql); !r && !db.in_transaction())
    return std::unexpected(r.error());
  return {};
}

// The ALTERs in order, each as alter_ignored.
StepResult alter_all_ignored(Database& db, std::initializer_list<std::string_view> sqls) {
  for (std::string_view sql : sqls) {
    // Stops early only when the transaction was lost; a dropped failure moves on to the next
    // ALTER.
    if (auto r = alter_ignored(db, sql); !r)
      return r;
  }
  return {};
}

// Both members are views and own no text, so what they point to must outlive the run_all call, as
// the literals in the steps do.
struct SqlStep {
  std::string_view sql;
  std::string_view failure;
};

// The statements in order, each as run_sql: the first that fails ends the step.
StepResult run_all(Database& db, std::initializer_list<SqlStep> steps) {
  for (const SqlStep& step : steps) {
    if (auto r = run_sql(db, step.sql, step.failure); !r)
      return r;
  }
  return {};
}

// The form the 5-to-6 step creates; 6-to-7 adds file_version.
constexpr std::string_view kCreateSectionsV6 = R"sql(CREATE TABLE IF NOT EXISTS sections (
  section_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  author_id TEXT NOT NULL,
  section_index INTEGER NOT NULL,
  char_start INTEGER NOT NULL,
  char_end INTEGER NOT NULL,
  section_hash TEXT NOT NULL,
  token_estimate INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(project_id) ON DELETE CASCADE
))sql";

// Step 1 to 2 by its place in kSteps. It creates online_sources, which step 3 to 4 alters.
StepResult create_knowledge_tables(Database& db) {
  return run_creations(db, "online_sources", "idx_calibre_books_project");
}

// Step 2 to 3 by its place in kSteps.
StepResult create_epub_tables(Database& db) {
  return run_creations(db, "epub_library_state", "idx_epub_overrides_project");
}

// Step 4 to 5 by its place in kSteps.
StepResult create_epub_override_tables(Database& db) {
  return run_creations(db, "epub_overrides", "idx_epub_overrides_project");
}

// A store whose online_sources already has og_author makes this ALTER fail, and that failure is
// dropped.
StepResult migrate_v3_to_v4(Database& db) {
  return alter_ignored(db, "ALTER TABLE online_sources ADD COLUMN og_author TEXT");
}

// Collects the first column of every row as text. Rows that cannot be read are skipped, and a
// failing step ends the collection with what was gathered.
std::expected<std::vector<std::string>, RowsError> collect_texts(Database& db, std::string_view sql,
                                                                 std::span<const SqlValue> params) {
  auto stmt = db.prepare(sql);
  if (!stmt)
    return std::unexpected(RowsError{RowsError::Stage::prepare, stmt.error()});
  if (auto b = stmt->bind_values(params); !b) {
    return std::unexpected(RowsError{RowsError::Stage::query, b.error()});
  }
  // The texts are gathered in full before the caller acts on them, so migrate_v5_to_v6 does not
  // update file_metadata while a SELECT over it is still being stepped.
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row)
      break;
    if (auto v = stmt->text(0))
      out.push_back(std::move(*v));
  }
  return out;
}

// The stage kept in the error picks the prefix; a bind failure counts as the query stage.
std::string collector_error(const RowsError& e, std::string_view prepare_text,
                            std::string_view query_text) {
  return fmt::format("{}{}", e.stage == RowsError::Stage::prepare ? prepare_text : query_text,
                     e.message);
}

// Adds file and author ids. The columns and tables come first, because the loop over the projects
// then inserts authors and fills the new columns of existing files.
StepResult migrate_v5_to_v6(Database& db) {
  if (auto r = alter_all_ignored(db, {"ALTER TABLE file_metadata ADD COLUMN file_id TEXT",
                                      "ALTER TABLE file_metadata ADD COLUMN author_id TEXT"});
      !r) {
    return r;
  }
  if (auto r = run_creations(db, "authors", "authors"); !r)
    return r;
  if (auto r = run_sql(db, kCreateSectionsV6, "Failed to create sections table: "); !r)
    return r;
  // The indexes on sections can be made only once the table above exists.
  if (auto r = run_creations(db, "idx_sections_project_file", "idx_sections_project_section"); !r)
    return r;

  auto projects = collect_texts(db, "SELECT project_id FROM projects", {});
  if (!projects) {
    return std::unexpected(collector_error(
        projects.error(), "Failed to prepare projects query: ", "Failed to query projects: "));
  }
  // Taken once, so the default authors made by this step share one creation time.
  const std::string created_at = utils::now_rfc3339();
  for (const std::string& project_id : *projects) {
    // Derived from the project id, so the files updated below can be given it without reading the
    // author row back.
    const std::string author_id = default_author_id(project_id);
    if (auto inserted = insert_default_author(db, project_id, created_at); !inserted)
      return std::unexpected("Failed to insert default author: " + inserted.error());

    const SqlValue params[] = {std::string_view(project_id)};
    // Just the files with a null or empty file_id are picked; a file that has an id keeps it, and
    // its author_id too.
    auto files = collect_texts(db,
                               "SELECT file_path FROM file_metadata WHERE project_id = ?1 AND "
                               "(file_id IS NULL OR file_id = '')",
                               params);
    if (!files) {
      return std::unexpected(collector_error(
          files.error(),
          "Failed to prepare file_metadata query: ", "Failed to query file_metadata: "));
    }
    for (const std::string& file_path : *files) {
      // The project id is part of the key because two projects may hold the same file path.
      auto updated =
          db.execute("UPDATE file_metadata SET file_id = ?1, author_id = ?2 WHERE "
                     "project_id = ?3 AND file_path = ?4",
                     compute_file_id(project_id, file_path), author_id, project_id, file_path);
      if (!updated) {
        return std::unexpected("Failed to update file_metadata file_id/author_id: " +
                               updated.error());
      }
    }
  }
  return {};
}

// Existing rows read 0 for anonymization_enabled and 1 for version_number, since SQLite applies an
// added column's default to them; the other new columns read NULL. The last ALTER completes the
// sections table that step 5 to 6 created without file_version.
StepResult migrate_v6_to_v7(Database& db) {
  if (auto r = alter_all_ignored(
          db,
          {
              "ALTER TABLE projects ADD COLUMN anonymization_enabled INTEGER DEFAULT 0",
              "ALTER TABLE file_metadata ADD COLUMN version_number INTEGER DEFAULT 1",
              "ALTER TABLE file_metadata ADD COLUMN previous_checksum TEXT",
              "ALTER TABLE file_metadata ADD COLUMN version_timestamp TEXT",
              "ALTER TABLE sections ADD COLUMN file_version INTEGER",
          });
      !r) {
    return r;
  }
  if (auto r = run_creations(db, "anonymization_rules", "idx_redaction_map_project_section"); !r)
    return r;
  return run_creations(db, "idx_file_metadata_project_file_id",
                       "idx_file_metadata_project_file_id");
}

// Existing projects read 0, so provenance stays off for them until it is switched on.
StepResult migrate_v7_to_v8(Database& db) {
  return alter_ignored(db,
                       "ALTER TABLE projects ADD COLUMN export_with_provenance INTEGER DEFAULT 0");
}

// The ALTER has no default, so existing rows start with NULL and the UPDATE then fills in their
// file_path. The order matters, and a column that exists already is an error here.
StepResult migrate_v8_to_v9(Database& db) {
  return run_all(db,
                 {
                     {"ALTER TABLE file_metadata ADD COLUMN source_uri TEXT",
                      "Failed to add source_uri column: "},
                     {"UPDATE file_metadata SET source_uri = file_path WHERE source_uri IS NULL",
                      "Failed to backfill source_uri: "},
                 });
}

// Existing projects get NULL, meaning no stored list. The failure is reported, not dropped.
StepResult migrate_v9_to_v10(Database& db) {
  return run_sql(db, "ALTER TABLE projects ADD COLUMN excluded_paths_json TEXT",
                 "Failed to add excluded_paths_json column: ");
}

// Renaming keeps the stored values, so nothing has to be copied. Code that runs on an older
// version within this chain must still use the old column names.
StepResult migrate_v10_to_v11(Database& db) {
  return run_all(db, {
                         {"ALTER TABLE projects RENAME COLUMN kilnar_status TO vellumark_status",
                          "Failed to rename kilnar_status: "},
                         {"ALTER TABLE projects RENAME COLUMN last_kilnard_at TO last_processed_at",
                          "Failed to rename last_kilnard_at: "},
                     });
}

// SQLite accepts an added NOT NULL column only with a default that is not NULL. Existing projects
// therefore become 'local' with status 'default', and their root path is NULL.
StepResult migrate_v11_to_v12(Database& db) {
  return run_all(
      db, {
              {"ALTER TABLE projects ADD COLUMN project_source_type TEXT NOT NULL DEFAULT 'local'",
               "Failed to add project_source_type column: "},
              {"ALTER TABLE projects ADD COLUMN project_root_path TEXT",
               "Failed to add project_root_path column: "},
              {"ALTER TABLE projects ADD COLUMN project_status TEXT NOT NULL DEFAULT 'default'",
               "Failed to add project_status column: "},
          });
}

StepResult migrate_v12_to_v13(Database& db) {
  return run_sql(db, "ALTER TABLE projects ADD COLUMN shortcuts_json TEXT",
                 "Failed to add shortcuts_json column: ");
}

// Existing projects become 'folder', the default that NOT NULL requires.
StepResult migrate_v13_to_v14(Database& db) {
  return run_sql(db,
                 "ALTER TABLE projects ADD COLUMN project_root_type TEXT NOT NULL DEFAULT 'folder'",
                 "Failed to add project_root_type column: ");
}

// Both columns are nullable, so a project that existed before this step starts with no recorded
// export.
StepResult migrate_v14_to_v15(Database& db) {
  return alter_all_ignored(db, {"ALTER TABLE projects ADD COLUMN last_export_at TEXT",
                                "ALTER TABLE projects ADD COLUMN last_export_snapshot_json TEXT"});
}

// Adds the switch as 0; the next step turns it on for existing projects.
StepResult migrate_v15_to_v16(Database& db) {
  return alter_ignored(
      db, "ALTER TABLE projects ADD COLUMN convert_markdown_sources INTEGER DEFAULT 0");
}

// Rows holding 0 or NULL become 1, so every project has the switch on after this step. An UPDATE
// changes rows and not the column definition, whose default remains 0.
StepResult migrate_v16_to_v17(Database& db) {
  return run_sql(
      db,
      "UPDATE projects SET convert_markdown_sources = 1 WHERE convert_markdown_sources = 0 "
      "OR convert_markdown_sources IS NULL",
      "Failed to enable convert_markdown_sources default: ");
}

using StepFn = StepResult (*)(Database&);

// kSteps[n - 1] takes a store from version n to n + 1.
constexpr std::array<StepFn, 16> kSteps = {
    create_knowledge_tables, create_epub_tables, migrate_v3_to_v4,   create_epub_override_tables,
    migrate_v5_to_v6,        migrate_v6_to_v7,   migrate_v7_to_v8,   migrate_v8_to_v9,
    migrate_v9_to_v10,       migrate_v10_to_v11, migrate_v11_to_v12, migrate_v12_to_v13,
    migrate_v13_to_v14,      migrate_v14_to_v15, migrate_v15_to_v16, migrate_v16_to_v17,
};

} // namespace

// Each step runs with its version bump in one transaction, so an error or a crash part-way
// leaves the store exactly at the last completed version and the next opening repeats the step
// from a clean start. The version is read again inside every transaction: another connection
// may have migrated the store while this one waited for the write lock.
StepResult migrate(Database& db) {
  // Each pass moves the store up by one version. A store at version 15 runs kSteps[14] and
  // kSteps[15] and is then at 17.
  while (true) {
    // An immediate transaction takes the write lock at its start, so the version read next cannot
    // be changed by another connection before the commit.
    auto tx = db.transaction(TransactionKind::immediate);
    if (!tx)
      return std::unexpected("Failed to start migration transaction: " + tx.error());
    auto v = read_schema_version(db);
    if (!v)
      return std::unexpected(v.error());
    // Has to come before the array access below: version 0 would give index -1.
    if (auto r = check_version_range(*v); !r)
      return r;
    // Nothing was written in this pass, so there is nothing to commit.
    if (*v == kSchemaVersion)
      return {};
    // Version 1 uses index 0 and version 16 uses index 15, the last.
    if (auto r = kSteps[static_cast<std::size_t>(*v - 1)](db); !r)
      return r;
    const std::int64_t next = *v + 1;
    // There is no WHERE clause, so the table is expected to hold the version and nothing else.
    if (auto r = db.execute("UPDATE schema_version SET version = ?1", next); !r) {
      return std::unexpected(
          fmt::format("Failed to bump schema version to {}: {}", next, r.error()));
    }
    if (auto r = tx->commit(); !r) {
      return std::unexpected(
          fmt::format("Failed to commit schema version {}: {}", next, r.error()));
    }
  }
}

} // namespace vellumark::store::schema
