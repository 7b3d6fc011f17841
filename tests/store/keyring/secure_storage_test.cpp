// Runs inside its own session bus with a real keyring (tests/support/with_keyring.sh) and a
// fresh HOME, so the Secret Service and accounts.db are the real ones.
#include "store/secure_storage.hpp"
#include "utils/base64.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::store::secure_storage {
namespace {

namespace fs = std::filesystem;

// A missing path is recorded as a failure, and the empty string lets the caller carry on to its
// own checks.
std::string db_path() {
  auto p = storage_path();
  EXPECT_TRUE(p.has_value());
  return p.value_or("");
}

// Runs SQL on accounts.db behind the store's back, as another program (or an older version)
// would; returns the first column of the first row, if any.
std::optional<std::string> raw_sql(const std::string& sql) {
  sqlite3* db = nullptr;
  // A connection is opened and closed on each call, so it holds no lock when the store runs its
  // next operation.
  EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::optional<std::string> out;
  // One step is enough to run an UPDATE or INSERT, which gives no row. A NULL column and a missing
  // row both come back as nullopt, so callers must know that the row exists when they test for
  // NULL.
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    // The text belongs to the statement and is gone after finalize, so it is copied here.
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Starts each test with an empty database while the keyring stays the one of the session.
class TokenStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Without the session these tests would meet whatever keyring the user has, so they are
    // skipped before any file is touched.
    if (std::getenv("VELLUMARK_TEST_SESSION") == nullptr) {
      GTEST_SKIP() << "needs the keyring session of tests/support/with_keyring.sh";
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing.
    fs::remove(db_path(), ec);
    ASSERT_TRUE(init_storage_schema().has_value());
  }
};

TEST_F(TokenStoreTest, StoresAndReadsBothProvidersEncrypted) {
  auto empty = count_stored_accounts();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // The first number counts Google accounts and the second Microsoft accounts, as the later {2, 1}
  // shows.
  EXPECT_EQ(*empty, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  ASSERT_TRUE(store_tokens("g-1", "a@example.com", "access-A", "refresh-A",
                           "2030-01-01T00:00:00+00:00", {"email", "gmail.readonly"}));
  ASSERT_TRUE(
      store_tokens("g-2", "b@example.com", "", "refresh-B", "2030-01-02T00:00:00+00:00", {}));
  ASSERT_TRUE(store_microsoft_tokens("m-1", "c@example.com", "access-M", "refresh-M",
                                     "2030-01-03T00:00:00+00:00", {"Mail.Read"}));

  // Storing an account also fills last_used_at. Clearing it first means that a value found after
  // the read must have come from the read.
  raw_sql("UPDATE google_accounts SET last_used_at = NULL");
  auto google = retrieve_tokens("g-1");
  ASSERT_TRUE(google.has_value()) << google.error();
  EXPECT_NE(raw_sql("SELECT last_used_at FROM google_accounts WHERE account_id='g-1'"),
            std::nullopt)
      << "a successful read records its time";
  EXPECT_EQ(google->access_token, "access-A");
  EXPECT_EQ(google->refresh_token, "refresh-A");
  EXPECT_EQ(google->expires_at, "2030-01-01T00:00:00+00:00");
  // An empty access token is a valid value and must not be confused with a missing account.
  auto blank = retrieve_tokens("g-2");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->access_token, "");
  auto microsoft = retrieve_microsoft_tokens("m-1");
  ASSERT_TRUE(microsoft.has_value());
  EXPECT_EQ(microsoft->refresh_token, "refresh-M");

  // The tables never hold a token in the clear; values are nonce + ciphertext + tag.
  const auto column =
      raw_sql("SELECT access_token_encrypted FROM google_accounts WHERE account_id='g-1'");
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(column->find("access-A"), std::string::npos);
  // The nonce takes 12 bytes, "access-A" takes 8 and the tag takes 16, so the decoded value has 36
  // bytes.
  EXPECT_EQ(utils::base64_decode(*column)->size(), 12u + 8u + 16u);
  // An empty token still carries its nonce and tag. Those 28 bytes become 40 base64 characters,
  // since each started group of three bytes gives four.
  EXPECT_EQ(
      raw_sql("SELECT access_token_encrypted FROM google_accounts WHERE account_id='g-2'")->size(),
      40u);
  // A new nonce for each call makes equal texts encrypt differently, so stored values do not
  // reveal which tokens are the same.
  EXPECT_NE(detail::encrypt_value("same"), detail::encrypt_value("same"));

  auto listed = list_accounts();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].scopes, (std::vector<std::string>{"email", "gmail.readonly"}));
  EXPECT_TRUE((*listed)[1].scopes.empty());
  // The scopes are kept as compact JSON, without spaces, in the order given.
  EXPECT_EQ(raw_sql("SELECT scopes_json FROM google_accounts WHERE account_id='g-1'"),
            "[\"email\",\"gmail.readonly\"]");

  auto counts = count_stored_accounts();
  EXPECT_EQ(*counts, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));

  // Storing again replaces the whole row, which then comes last.
  ASSERT_TRUE(store_tokens("g-1", "a2@example.com", "access-A2", "refresh-A2",
                           "2031-01-01T00:00:00+00:00", {"x"}));
  listed = list_accounts();
  ASSERT_EQ(listed->size(), 2u);
  // The list had g-1 first. After being stored again it follows g-2, so callers cannot rely on an
  // account keeping its position.
  EXPECT_EQ(listed->back().account_id, "g-1");
  EXPECT_EQ(listed->back().email, "a2@example.com");
  // Replacing the row resets created_at as well; it does not keep the time of the first store.
  EXPECT_EQ(listed->back().created_at, listed->back().last_used_at);
  EXPECT_EQ(retrieve_tokens("g-1")->access_token, "access-A2");

  EXPECT_EQ(retrieve_tokens("nobody").error(), "No tokens found for account: nobody");
  EXPECT_EQ(retrieve_microsoft_tokens("nobody").error(),
            "No Microsoft tokens found for account: nobody");
  // A missing row is no unreadable value: it removes nothing.
  EXPECT_EQ(retrieve_tokens_failure("nobody").error().kind, utils::FailureKind::Other);
  // Deleting an account that is not there succeeds, so callers need not check for it first.
  EXPECT_TRUE(delete_tokens("nobody").has_value());
  EXPECT_TRUE(delete_microsoft_tokens("m-1").has_value());
  EXPECT_EQ(count_stored_accounts()->second, 0u);
}

TEST_F(TokenStoreTest, TamperedOrMalformedValuesAreRefused) {
  ASSERT_TRUE(store_tokens("g-1", "a@example.com", "access-A", "refresh-A", "2030", {}));
  // Clears the time written by the store, so the later NULL check can tell whether the failed read
  // wrote one.
  raw_sql("UPDATE google_accounts SET last_used_at = NULL");
  auto value = raw_sql("SELECT access_token_encrypted FROM google_accounts")->substr(0);
  auto bytes = *utils::base64_decode(value);
  // Bytes 0 to 11 are the nonce, so byte 14 is the third byte of the ciphertext. One flipped bit
  // keeps the length and the base64 form valid and leaves the tag check as the step that must
  // refuse it.
  bytes[14] = static_cast<char>(bytes[14] ^ 0x01);
  raw_sql("UPDATE google_accounts SET access_token_encrypted = '" + utils::base64_encode(bytes) +
          "'");

  auto read = retrieve_tokens_failure("g-1");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "Decryption failed: authentication failed");
  EXPECT_EQ(read.error().kind, utils::FailureKind::Unreadable);
  EXPECT_EQ(raw_sql("SELECT last_used_at FROM google_accounts"), std::nullopt)
      << "a failed read leaves last_used_at alone";
  // The row stays until a caller removes it.
  EXPECT_EQ(list_accounts()->size(), 1u);

  struct Case {
    std::string value;
    std::string error_prefix;
  };
  // Fewer than 12 bytes cannot hold a nonce and are rejected before decryption. Values of 12 and
  // 27 bytes get past that test but are shorter than the 28 bytes of nonce and tag. The last three
  // test strict base64: '!' is character code 33, "QR==" has leftover bits that are not zero, and
  // "QUI" lacks its padding.
  const std::vector<Case> cases = {
      {"", "Invalid encrypted data"},
      {utils::base64_encode(std::string(11, 'x')), "Invalid encrypted data"},
      {utils::base64_encode(std::string(12, 'x')), "Decryption failed: "},
      {utils::base64_encode(std::string(27, 'x')), "Decryption failed: "},
      {"!!!!", "Base64 decode failed: Invalid symbol 33, offset 0."},
      {"QR==", "Base64 decode failed: "},
      {"QUI", "Base64 decode failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = detail::decrypt_value(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << r.error().text;
    // Damage found in the base64, in the length or by the tag check has the same kind, so callers
    // can handle unreadable values without looking at the text.
    EXPECT_EQ(r.error().kind, utils::FailureKind::Unreadable);
  }
}

TEST_F(TokenStoreTest, LegacyKeyRowsAreReadAndMoveToTheStoreKeyOnTheirNextStore) {
  // Computed before USER changes further down, because the derived key depends on it.
  const std::string legacy = detail::derive_encryption_key();
  const std::string access = *detail::encrypt_with_key("old-access", legacy);
  const std::string refresh = *detail::encrypt_with_key("old-refresh", legacy);
  // The values go in by column position, so this statement depends on the table's column order:
  // two tokens, expiry, scopes, created_at, then a NULL last_used_at. Base64 text contains no
  // quote marks, which is why it can be joined into the SQL as it is.
  raw_sql("INSERT INTO microsoft_accounts VALUES ('m-old', 'o@example.com', '" + access + "', '" +
          refresh +
          "', '2029-01-01T00:00:00+00:00', '[\"Mail.Read\"]', "
          "'2020-01-01T00:00:00+00:00', NULL)");

  // The row was not written with the store key, so this succeeds through the derived one.
  auto read = retrieve_microsoft_tokens("m-old");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->access_token, "old-access");
  EXPECT_EQ(read->refresh_token, "old-refresh");

  // Passing back the values just read encrypts them anew with the store key.
  ASSERT_TRUE(store_microsoft_tokens("m-old", "o@example.com", read->access_token,
                                     read->refresh_token, read->expires_at, {"Mail.Read"}));

  // With another USER the derived key is another key: only the store key can read the row now.
  const char* user = std::getenv("USER");
  // A copy is needed because setenv may invalidate the pointer that getenv returned.
  const std::string saved = user ? user : "";
  setenv("USER", "someone-else", 1);
  EXPECT_NE(detail::derive_encryption_key(), legacy);
  auto again = retrieve_microsoft_tokens("m-old");
  // USER is put back before the assertion on the result, since a failed ASSERT leaves the test at
  // once and would keep the changed name for later tests.
  if (user) {
    setenv("USER", saved.c_str(), 1);
  } else {
    unsetenv("USER");
  }
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->access_token, "old-access");
}

TEST_F(TokenStoreTest, MissingDatabaseFileIsRecreatedEmptyAndReportsTheMissingTable) {
  ASSERT_TRUE(store_tokens("g-1", "a@example.com", "a", "r", "2030", {}));
  // Removed after the schema was created, so the operations below meet a database without tables.
  // They must report that and not create the tables themselves.
  fs::remove(db_path());

  EXPECT_EQ(list_accounts().error(), "Failed to prepare statement: no such table: google_accounts");
  EXPECT_TRUE(fs::exists(db_path())) << "the next operation creates an empty file";
  EXPECT_EQ(count_stored_accounts().error(),
            "Failed to count google_accounts: no such table: google_accounts");
  EXPECT_EQ(retrieve_tokens("g-1").error(),
            "Failed to prepare statement: no such table: google_accounts");
  // Each operation puts its own words before the database's message, so the text shows which call
  // failed.
  EXPECT_EQ(store_microsoft_tokens("m", "e", "a", "r", "x", {}).error(),
            "Failed to store Microsoft tokens: no such table: microsoft_accounts");
  EXPECT_EQ(delete_tokens("g-1").error(),
            "Failed to delete tokens: no such table: google_accounts");

  // Running the schema set-up again is enough to recover, though the earlier accounts are gone.
  ASSERT_TRUE(init_storage_schema().has_value());
  EXPECT_EQ(*count_stored_accounts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(LegacyKeyTest, PasswordQuotesHomeAndUser) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Quotes, backslashes, tab, return, newline and NUL get short escapes, and another control
  // character becomes its hexadecimal code in braces. A combining accent is escaped too: bytes CC
  // 81 are U+0301. The ready-made accented letter C3 A9 passes unchanged.
  const std::vector<Case> cases = {
      {"/home/ann", "\"/home/ann\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"\x07", "\"\\u{7}\""},
      {"e\xCC\x81", "\"e\\u{301}\""}, // combining acute accent
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::quote_for_key(c.text), c.quoted);
  }
}

// Run outside any Secret Service (ctest sets a bus address that leads nowhere): a store needs
// the key and fails with a clear error, and no key ever lands on disk.
TEST(SecretStoreUnavailableTest, StoreFailsClearlyAndWritesNoKey) {
  // The variable marks a run where the key cannot be reached; with a working keyring the store
  // below would succeed.
  if (std::getenv("VELLUMARK_EXPECT_NO_SECRET_SERVICE") == nullptr) {
    GTEST_SKIP() << "runs only without a Secret Service";
  }
  ASSERT_TRUE(init_storage_schema().has_value()) << "the tables need no key";
  auto stored = store_tokens("g-1", "a@example.com", "access", "refresh", "2030", {});
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().starts_with("Secret store unavailable: ")) << stored.error();
  // Counting needs no key, so it can show that the failed store left no partial row.
  EXPECT_EQ(*count_stored_accounts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  const fs::path dir = fs::path(db_path()).parent_path();
  // Walks the whole folder, so a key file under any name or in a subfolder would be noticed.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().filename(), "accounts.db");
    }
  }
}

} // namespace
} // namespace vellumark::store::secure_storage

namespace vellumark::store::secure_storage {
namespace {

// Runs in a keyring session of its own, which it locks: the store then refuses clearly instead of
// making a new key or falling back to anything else.
TEST(LockedSecretStoreTest, ReadsAndStoresFailWhileTheKeyringIsLocked) {
  if (std::getenv("VELLUMARK_LOCK_KEYRING_TEST") == nullptr) {
    GTEST_SKIP() << "runs only in a keyring session it may lock";
  }
  ASSERT_TRUE(init_storage_schema().has_value());
  // Done while the keyring is still open, so that a key exists and there is a row to read. The
  // failure below then comes from the lock and not from missing data.
  ASSERT_TRUE(store_tokens("g-1", "a@example.com", "access", "refresh", "2030", {}));
  // The exit status must be 0, otherwise the keyring might still be open and the checks below
  // would mean nothing.
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" "
                        ">/dev/null 2>&1"),
            0);
  auto read = retrieve_tokens("g-1");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("Secret store is locked")) << read.error();
  auto stored = store_tokens("g-2", "b@example.com", "access", "refresh", "2030", {});
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().starts_with("Secret store is locked")) << stored.error();
  // Listing works without the key, and the count of one shows that g-2 was not stored.
  EXPECT_EQ(list_accounts()->size(), 1u);
}

} // namespace
} // namespace vellumark::store::secure_storage

namespace vellumark::store::secure_storage {
namespace {

// Runs in a fresh keyring session that holds no store key yet: stores that start together and
// all need a new key end up sharing one, so every row stays readable.
TEST(FirstKeyTest, ConcurrentFirstStoresShareOneKey) {
  if (std::getenv("VELLUMARK_FRESH_KEYRING_TEST") == nullptr) {
    GTEST_SKIP() << "runs only in a keyring session of its own";
  }
  ASSERT_TRUE(init_storage_schema().has_value());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and the vector does
  // not move. No lock is needed for that.
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop goes on changing it, while errors is shared by
    // reference and outlives the threads through the joins below.
    threads.emplace_back([i, &errors] {
      auto r = store_tokens("acct-" + std::to_string(i), "e@example.com",
                            "access-" + std::to_string(i), "refresh", "2030", {});
      if (!r)
        errors[static_cast<std::size_t>(i)] = r.error();
    });
  }
  // All threads must be finished before their errors are read.
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errors[static_cast<std::size_t>(i)], "");
    // If two threads had each kept a key of their own, rows written with the one that lost would
    // fail to decrypt here, even though their stores had reported success.
    auto read = retrieve_tokens("acct-" + std::to_string(i));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->access_token, "access-" + std::to_string(i));
  }
}

} // namespace
} // namespace vellumark::store::secure_storage
