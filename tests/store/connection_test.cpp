/*
 * Exercises the SQLite wrapper: binding parameters, strict typed reads, transactions that undo
 * themselves, and cached statements handed out as leases. Each test works on its own database file
 * inside a ScopedHome, which is declared before the connections and so outlives them. Failures
 * come back as values carrying an error text, and the tests compare many of those texts exactly.
 */
#include "store/database.hpp"

#include "store_helpers.hpp"
#include "support/scoped_home.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vellumark::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vellumark::testing::ScopedHome;

// --- the wrapper ---------------------------------------------------------------------------------

TEST(Statement, BindsValuesAndRefusesAWrongParameterCount) {
  ScopedHome home;
  Database db = raw(home.path() / "t.db");
  exec(db, "CREATE TABLE t (a TEXT, b INTEGER, c REAL)");
  // The quote would end a string literal if the value were pasted into the SQL. Reading it back
  // unchanged shows it travelled as bound data.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1, ?2, ?3)", hostile, true, 2.5));
  EXPECT_EQ(scalar_text(db, "SELECT a FROM t"), hostile);
  EXPECT_EQ(scalar_int(db, "SELECT b FROM t"), 1);

  // SQLite treats unbound parameters as NULL, so without the wrapper's count check this would
  // insert a half-empty row. The count below stays at 1.
  auto wrong = db.execute("INSERT INTO t VALUES (?1, ?2, ?3)", "only one");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "wrong number of parameters: 1 given, the statement takes 3");
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM t"), 1);

  // An empty optional is bound as SQL NULL, not as an empty string.
  std::optional<std::string> none;
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1, NULL, NULL)", none));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM t WHERE a IS NULL"), 1);
}

TEST(Statement, TypedReadsAreStrict) {
  ScopedHome home;
  Database db = raw(home.path() / "t.db");
  // Column v has no declared type, so SQLite stores each value in its own type, in rows 1 to 5.
  // The last holds invalid UTF-8: C3 opens a two-byte sequence, but 28 cannot continue it.
  exec(db, "CREATE TABLE t (v); INSERT INTO t VALUES (NULL), (5), ('text'), (3000000000), "
           "(CAST(X'C328' AS TEXT));");
  auto read = [&](std::int64_t row, auto reader) {
    return db.query_row("SELECT v FROM t WHERE rowid = ?1", reader, row);
  };
  EXPECT_EQ(read(1, [](const Statement& s) { return s.text(0); }).error(),
            "column 0 (v) is NULL, expected text");
  EXPECT_EQ(read(1, [](const Statement& s) { return s.optional_text(0); }).value(), std::nullopt);
  EXPECT_EQ(read(2, [](const Statement& s) { return s.text(0); }).error(),
            "column 0 (v) holds an integer, expected text");
  EXPECT_EQ(read(3, [](const Statement& s) { return s.int64(0); }).error(),
            "column 0 (v) holds text, expected an integer");
  EXPECT_EQ(read(4, [](const Statement& s) { return s.int64(0); }).value(), 3000000000);
  // The largest 32-bit signed value is 2147483647, so 3000000000 must be reported rather than cut
  // down, though int64 reads it.
  EXPECT_EQ(read(4, [](const Statement& s) { return s.optional_int32(0); }).error(),
            "column 0 (v) value 3000000000 does not fit a 32-bit integer");
  EXPECT_EQ(read(5, [](const Statement& s) { return s.text(0); }).error(),
            "column 0 (v) is not valid UTF-8");
  // There is no row 9, so the error is about the missing row and not about a column.
  EXPECT_EQ(read(9, [](const Statement& s) { return s.text(0); }).error(), kNoRowsText);
}

TEST(TransactionGuard, RollsBackUnlessCommitted) {
  ScopedHome home;
  Database db = raw(home.path() / "t.db");
  exec(db, "CREATE TABLE t (a)");
  {
    // The guard leaves scope without a commit, and its destructor must undo the insert.
    auto tx = db.transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", 1));
  }
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM t"), 0);
  {
    // After the commit, the end of the scope must not undo anything. The count is 1 because only
    // this second insert survives.
    auto tx = db.transaction();
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_FALSE(db.in_transaction());
}

TEST(CachedStatement, IsReusedAcrossMovesAndReleasesItsSnapshotWhenTheLeaseEnds) {
  ScopedHome home;
  const auto file = home.path() / "t.db";
  Database writer = raw(file);
  exec(writer, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  // A second connection to the same file, so rows written by one are seen by the other only
  // through a fresh read.
  Database reader = raw(file);
  constexpr std::string_view kRows = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  Statement* first = nullptr;
  {
    auto lease = reader.prepare_cached(kRows);
    ASSERT_TRUE(lease) << lease.error();
    // The address is kept only to check later that the same statement object comes back.
    first = &**lease;
    ASSERT_TRUE((*lease)->bind(1));
    ASSERT_EQ((*lease)->step().value_or(false), true); // left after one of three rows
    EXPECT_EQ((*lease)->int64(0).value_or(-1), 1);
  }
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (?1)", 4));
  // A snapshot kept from the first lease would hide the row written since.
  EXPECT_EQ(scalar_int(reader, "SELECT COUNT(*) FROM t"), 4);

  // The cache must move along with the connection: the same SQL yields the same statement object,
  // ready for a new value. Binding 3 then returns 3 and 4, from the first matching row on.
  Database moved = std::move(reader);
  auto again = moved.prepare_cached(kRows);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(&**again, first);
  ASSERT_TRUE((*again)->bind(3));
  std::vector<std::int64_t> seen;
  while ((*again)->step().value_or(false))
    seen.push_back((*again)->int64(0).value_or(-1));
  EXPECT_THAT(seen, ElementsAre(3, 4));

  // SQL that cannot be prepared gives SQLite's own message instead of a lease.
  auto broken = moved.prepare_cached("SELECT a FROM nowhere");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "no such table: nowhere");
}

} // namespace
} // namespace vellumark::store
