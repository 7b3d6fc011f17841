/*
 * Exercises the per-project file metadata table and the default author record against real stores
 * kept under a temporary HOME. The tests write rows with batch_update_file_metadata or
 * StagedFileMetadataBatch and read them back through the get helper, which is fixed to project
 * "p". Raw SQL through exec_in or a second connection creates states the batch calls would not:
 * odd column values, a refusing trigger, a held lock. A project must be seeded before rows are
 * written, and each test builds its own home first because the store finds its folders from there.
 */
#include "store/file_metadata.hpp"

#include "support/scoped_home.hpp"
#include "support/store_fixture.hpp"
#include "utils/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::store {
namespace {

namespace fs = std::filesystem;
using store_testing::exec_in;
using store_testing::seed_project;
using vellumark::testing::ScopedHome;

// Gives the fields differing values, so a swapped column shows up when whole records are compared.
// The file size of 5'000'000'000 is beyond 32 bits, so a narrowed integer on the way in or out
// would not compare equal.
FileMetadata full_record() {
  FileMetadata m;
  m.checksum = "c1";
  m.file_size = 5'000'000'000;
  m.modified_timestamp = "2024-03-01T12:00:00+00:00";
  m.text_extractable = true;
  m.output_filename = "a.md";
  m.file_id = "fid";
  m.author_id = "aid";
  m.version_number = 2;
  m.previous_checksum = "c0";
  m.version_timestamp = "2024-03-02T00:00:00+00:00";
  m.source_uri = "/docs/a.txt";
  return m;
}

// Turns a failed read into a test failure plus nullopt, which keeps "no row" and "could not read"
// apart. The check is an EXPECT because the fatal ASSERT macros need a function that returns void.
std::optional<FileMetadata> get(const std::string& path) {
  auto r = get_file_metadata("p", path);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(std::nullopt);
}

// Leaves the other fields absent, so the checksum alone tells an "old" row from a "new" one.
FileMetadata with_checksum(const std::string& checksum) {
  FileMetadata m;
  m.checksum = checksum;
  return m;
}

// Project "p" with one row, "/1" checksummed "old", and a store that refuses to insert "/bad".
void seed_with_refusal() {
  seed_project("p");
  const std::vector<FileMetadataEntry> before = {{"/1", with_checksum("old")}};
  ASSERT_TRUE(batch_update_file_metadata("p", before));
  // ABORT undoes the failing statement but leaves earlier statements of the same transaction in
  // place. Undoing those is up to the code that began the transaction, which is what the failure
  // tests observe. The text 'refused' comes back as the tail of the store's error.
  exec_in("p", "CREATE TRIGGER refuse BEFORE INSERT ON file_metadata WHEN NEW.file_path = '/bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
}

TEST(FileMetadataStore, ProjectWithoutStoreHasNoRecordsAndGetsNoStore) {
  ScopedHome home;
  auto r = get_file_metadata("p", "/a");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  // A read must not create the project folder as a side effect.
  EXPECT_FALSE(fs::exists(home.project_dir("p")));
}

TEST(FileMetadataStore, RoundTripAndStoredValuesReadAsTheirFields) {
  ScopedHome home;
  seed_project("p");
  const std::vector<FileMetadataEntry> batch = {{"/docs/a.txt", full_record()}, {"/empty", {}}};
  ASSERT_TRUE(batch_update_file_metadata("p", batch));
  EXPECT_EQ(get("/docs/a.txt"), full_record());
  EXPECT_EQ(get("/empty"), FileMetadata{}); // every absent field is NULL
  EXPECT_EQ(get("/missing"), std::nullopt);

  // SQLite has no separate boolean type, so a flag column can hold 2. It must read as true, not
  // just the value 1.
  exec_in("p", "UPDATE file_metadata SET text_extractable = 2 WHERE file_path = '/empty'");
  EXPECT_EQ(get("/empty")->text_extractable, true);
  // 3000000000 is above the 32-bit maximum of 2147483647. A plain cast would usually wrap it to
  // -1294967296, so the read has to report an error instead.
  exec_in("p", "UPDATE file_metadata SET version_number = 3000000000 WHERE file_path = '/empty'");
  EXPECT_EQ(get_file_metadata("p", "/empty").error(),
            "Failed to query file_metadata: column 7 (version_number) value 3000000000 does not "
            "fit a 32-bit integer");
}

TEST(FileMetadataStore, AllRowsReadAtOnceAreTheRowsReadOneByOne) {
  ScopedHome home;
  seed_project("p");
  // Uses the same two extremes as the round trip, a filled record and an empty one, so both read
  // paths are held to the same results.
  const std::vector<FileMetadataEntry> batch = {{"/docs/a.txt", full_record()}, {"/empty", {}}};
  ASSERT_TRUE(batch_update_file_metadata("p", batch));
  auto db = open_database("p");
  ASSERT_TRUE(db) << db.error();
  auto rows = read_file_metadata_rows(*db, "p");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at("/docs/a.txt"), full_record());
  EXPECT_EQ(rows->at("/empty"), FileMetadata{});
  // A row that cannot be read fails the whole read, with the text of the one-row read.
  exec_in("p", "UPDATE file_metadata SET version_number = 3000000000 WHERE file_path = '/empty'");
  // The column is numbered 8 here and 7 in the one-row read, and the "Failed to query
  // file_metadata" prefix is absent. Adding or reordering selected columns changes these numbers.
  EXPECT_EQ(read_file_metadata_rows(*db, "p").error(),
            "column 8 (version_number) value 3000000000 does not fit a 32-bit integer");
}

TEST(FileMetadataStore, UpdateClearsAbsentFieldsButKeepsTheSourceUri) {
  ScopedHome home;
  seed_project("p");
  const std::vector<FileMetadataEntry> first = {{"/a", full_record()}};
  ASSERT_TRUE(batch_update_file_metadata("p", first));
  // Only the size is set. The update therefore has to turn the stored checksum "c1" and file id
  // "fid" into NULL, while the absent source_uri leaves "/docs/a.txt" alone.
  FileMetadata next;
  next.file_size = 7;
  const std::vector<FileMetadataEntry> second = {{"/a", next}};
  ASSERT_TRUE(batch_update_file_metadata("p", second));
  const auto stored = get("/a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->checksum, std::nullopt);
  EXPECT_EQ(stored->file_size, 7);
  EXPECT_EQ(stored->file_id, std::nullopt);
  EXPECT_EQ(stored->source_uri, "/docs/a.txt");
}

TEST(FileMetadataStore, LaterPairOfTheSamePathWins) {
  ScopedHome home;
  seed_project("p");
  FileMetadata a, b;
  a.checksum = "first";
  b.checksum = "second";
  // A repeated path is not an error: entries apply in order, so "/x" ends as "second".
  const std::vector<FileMetadataEntry> batch = {{"/x", a}, {"/x", b}};
  ASSERT_TRUE(batch_update_file_metadata("p", batch));
  EXPECT_EQ(get("/x")->checksum, "second");
}

TEST(FileMetadataStore, FailedBatchLeavesTheTableAsItWas) {
  ScopedHome home;
  seed_with_refusal();
  // The refused row sits in the middle: "/1" tests that an update made before it is undone, and
  // "/3" that nothing after it is kept.
  const std::vector<FileMetadataEntry> batch = {
      {"/1", with_checksum("new")}, {"/bad", {}}, {"/3", with_checksum("new")}};
  auto r = batch_update_file_metadata("p", batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to execute batch update: refused");
  EXPECT_EQ(get("/1")->checksum, "old");
  EXPECT_EQ(get("/3"), std::nullopt);
}

TEST(FileMetadataStore, EmptyBatchTouchesNothing) {
  ScopedHome home;
  ::unsetenv("HOME"); // no folder could be made
  // Success with HOME unset shows that an empty batch does not depend on finding or opening a
  // store.
  EXPECT_TRUE(batch_update_file_metadata("p", {}));
}

TEST(FileMetadataStore, LockedStoreIsAnErrorAndLosesNothing) {
  ScopedHome home;
  seed_project("p");
  auto holder = open_database("p");
  ASSERT_TRUE(holder);
  // An immediate transaction takes SQLite's write lock at its start, so the batch below cannot
  // become a second writer while tx is open.
  auto tx = holder->transaction(TransactionKind::immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(holder->execute("INSERT INTO file_metadata (project_id, file_path, checksum) "
                              "VALUES (?1, ?2, ?3)",
                              "p", "/held", "h"));
  const std::vector<FileMetadataEntry> batch = {{"/mine", full_record()}};
  auto r = batch_update_file_metadata("p", batch); // waits for the busy timeout
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to execute batch update: database is locked");
  // Committing releases the lock. The held row is then visible, and the failed batch must not have
  // slipped in behind it.
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(get("/held")->checksum, "h");
  EXPECT_EQ(get("/mine"), std::nullopt);
}

// A staged batch is invisible until committed and gone when dropped; commit() reports what the
// direct batch would have reported.
TEST(StagedFileMetadata, KeptOnlyOnCommitAndUnseenUntilThen) {
  ScopedHome home;
  seed_project("p");
  const std::vector<FileMetadataEntry> before = {{"/1", with_checksum("old")}};
  ASSERT_TRUE(batch_update_file_metadata("p", before));
  // One entry changes an existing row and the other adds a new one, so both kinds of write are
  // checked for visibility.
  const std::vector<FileMetadataEntry> batch = {{"/1", with_checksum("new")},
                                                {"/2", full_record()}};

  { StagedFileMetadataBatch dropped("p", batch); }
  // The braces above end the batch's life without a commit, so its destructor has run before these
  // reads.
  EXPECT_EQ(get("/1")->checksum, "old");
  EXPECT_EQ(get("/2"), std::nullopt);

  StagedFileMetadataBatch staged("p", batch);
  // Readers go on while the batch is open and still see the earlier rows.
  EXPECT_EQ(get("/1")->checksum, "old");
  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(get("/1")->checksum, "new");
  EXPECT_EQ(get("/2"), full_record());
  // A batch can be committed once. A second call has to report an error and not repeat the first
  // success.
  auto again = staged.commit();
  ASSERT_FALSE(again);
}

TEST(StagedFileMetadata, FailuresAreTheDirectBatchsAndLoseNothing) {
  ScopedHome home;
  seed_with_refusal();
  const std::vector<FileMetadataEntry> batch = {{"/1", with_checksum("new")}, {"/bad", {}}};

  // The direct call supplies the expected error text. Since it fails without changing the table,
  // the staged batch starts from the same rows.
  auto direct = batch_update_file_metadata("p", batch);
  ASSERT_FALSE(direct);
  // The constructor returns no error, so a refusal met while staging has to be kept until commit()
  // can report it.
  StagedFileMetadataBatch staged("p", batch);
  auto r = staged.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), direct.error());
  EXPECT_EQ(get("/1")->checksum, "old");

  // A failure that comes before any row is written, and a batch dropped after its failure.
  exec_in("p", "DROP TABLE file_metadata");
  auto no_table = batch_update_file_metadata("p", batch);
  ASSERT_FALSE(no_table);
  StagedFileMetadataBatch missing("p", batch);
  auto m = missing.commit();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), no_table.error());
  { StagedFileMetadataBatch dropped_after_failure("p", batch); }
}

TEST(DefaultAuthor, IsCreatedOnceAndKeepsItsFirstTime) {
  ScopedHome home;
  seed_project("p");
  std::string first_id;
  {
    // 1709294400 is 2024-03-01T12:00:00 UTC, the created_at expected at the end.
    utils::ScopedFixedClock clock(utils::from_unix_seconds(1709294400));
    auto id = get_or_create_default_author("p");
    ASSERT_TRUE(id) << id.error();
    first_id = *id;
  }
  // The clock now reads 13:00, so a second call that rewrote the author row would show in
  // created_at.
  utils::ScopedFixedClock later(utils::from_unix_seconds(1709294400 + 3600));
  auto again = get_or_create_default_author("p");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first_id);
  EXPECT_EQ(first_id, default_author_id("p"));

  auto db = open_database("p");
  // Packs the checks into one string: row count, name, time and email. In SQL, joining with NULL
  // gives NULL, so the absent email needs IFNULL or the whole result would be lost.
  auto row = db->query_row(
      "SELECT COUNT(*) || '|' || MIN(name) || '|' || MIN(created_at) || '|' || "
      "IFNULL(MIN(email), 'null') FROM authors WHERE project_id = ?1",
      [](const Statement& s) { return s.text(0); }, "p");
  EXPECT_EQ(row.value_or(""), "1|Unknown|2024-03-01T12:00:00+00:00|null");
}

} // namespace
} // namespace vellumark::store
