/*
 * Keeps Google and Microsoft account tokens in the SQLite file accounts.db, with the access and
 * refresh tokens encrypted by AES-256-GCM and the other columns in plain text. The public
 * operations choose a Table and pass it to shared helpers, which open a connection of their own
 * for the one call. Writes encrypt under a random key held in the Secret Service, created on first
 * need; reads try that key and then one derived from the environment, so older values stay
 * readable. Access to the stored key is serialized by one process-wide mutex. init_storage_schema
 * must have created the tables before any account operation can succeed.
 */
#include "store/secure_storage.hpp"

#include "utils/base64.hpp"
#include "utils/failure.hpp"

#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace vellumark::store::secure_storage {

namespace {

namespace fs = std::filesystem;

// An encrypted value is base64 of nonce, ciphertext and tag in that order. A 5-byte token takes 12
// + 5 + 16 = 33 bytes, which is 44 base64 characters. Changing one of these sizes makes values
// already stored undecryptable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// Fixed salt of the derived key that stores written by earlier versions used.
constexpr std::string_view kLegacySalt = "vellumark-salt";
// The salt goes into the derived key, so a changed byte would yield another key and lose the old
// values; this check catches a change of length at compile time.
static_assert(kLegacySalt.size() == 14);

// ---- SQLite ---------------------------------------------------------------------------------

struct DbClose {
  // The v2 close accepts a null handle and, if a statement is still alive, puts off the real close
  // until that statement is finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Returns a copy, because SQLite's own buffer is overwritten by later calls on the connection and
// goes away with it.
std::string errmsg(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// Opens a new connection for one operation, creating the database file if it is absent but no
// tables.
Result<Db> open_db() {
  auto dir = utils::ensure_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  const std::string path = (*dir / "accounts.db").string();
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's per-connection locking, so a connection must not be used by two
  // threads at once. That holds here because each one stays local to the call that opened it.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually returns a handle even when opening fails, and it has to be closed then too, so
  // ownership is taken before the result code is looked at.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it; the message then comes from the result
    // code alone.
    std::string msg = raw ? errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected("Failed to open storage database: " + msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  // Waits up to 5000 ms for a lock held by another connection instead of failing at once with a
  // busy error. Separate connections per call make such overlaps possible.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed explicitly because a string_view need not end in a zero byte. Just the
  // first statement in the text is compiled, since the tail pointer is not asked for.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(errmsg(db));
  }
  return Stmt(raw);
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die before the statement runs.
  // Indexes start at 1, and a view whose data pointer is null binds SQL NULL rather than empty
  // text.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Runs one statement to completion with text parameters; the database's message on failure.
Result<void> execute(sqlite3* db, std::string_view sql,
                     std::initializer_list<std::string_view> params) {
  auto stmt = prepare(db, sql);
  if (!stmt)
    return std::unexpected(stmt.error());
  // The first element of the list goes to ?1, the second to ?2 and so on, so callers must list the
  // values in placeholder order.
  int i = 1;
  for (auto p : params)
    bind_text(stmt->get(), i++, p);
  int rc;
  // Rows are stepped over and dropped; reaching SQLITE_DONE is what shows that the statement ran
  // to its end.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE)
    return std::unexpected(errmsg(db));
  return {};
}

// Names the storage class for the error text of column_text; SQLITE_NULL falls to the default.
const char* type_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "Integer";
  case SQLITE_FLOAT:
    return "Real";
  case SQLITE_TEXT:
    return "Text";
  case SQLITE_BLOB:
    return "Blob";
  default:
    return "Null";
  }
}

// A text column; NULL is allowed only where `nullable`.
Result<std::optional<std::string>> column_text(sqlite3_stmt* s, int i, bool nullable) {
  // The type is read before sqlite3_column_text, which would convert a number to text and hide a
  // wrongly typed column. With `nullable` false a successful result always holds a string, so
  // callers may dereference it unchecked.
  const int type = sqlite3_column_type(s, i);
  if (type == SQLITE_NULL && nullable)
    return std::optional<std::string>{};
  if (type != SQLITE_TEXT) {
    return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}",
                                       type_name(type), i, sqlite3_column_name(s, i)));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  // The byte count is asked for after the text call, so it measures the UTF-8 form, and text
  // containing zero bytes is kept whole.
  return std::optional<std::string>(std::string(p, sqlite3_column_bytes(s, i)));
}

// ---- the store key in the Secret Service ----------------------------------------------------

const SecretSchema* key_schema() {
  // Schema name and attribute together identify the stored key. If either changes, the lookup
  // finds nothing, a new key is made, and tokens encrypted under the old one can no longer be read
  // with the stored key. The entry with the null name ends the attribute list.
  static const SecretSchema schema = {
      "com.vellumark.desktop.TokenStoreKey",
      SECRET_SCHEMA_NONE,
      {{"store", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kKeyAttribute = "accounts.db";

// Takes ownership of the error and frees it, so the message is copied first. A null error is
// allowed and gives a generic text.
std::string take_error(GError* error) {
  std::string msg = error && error->message ? error->message : "unknown error";
  if (error)
    g_error_free(error);
  return "Secret store unavailable: " + msg;
}

// The stored key, nothing when none is stored yet, or an error when the store cannot be asked
// or keeps the key locked.
Result<std::optional<std::string>> lookup_store_key() {
  // The three outcomes must stay apart: get_or_create_store_key makes a new key on "nothing", so a
  // failure reported that way would lead it to replace a key that existing tokens still need.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr)
    return std::unexpected(take_error(error));
  // The table has no destroy functions, so it frees neither the keys nor the values put in; both
  // are string constants, which makes the const_casts harmless.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("store"), const_cast<char*>(kKeyAttribute));
  // UNLOCK lets the service ask the user to unlock the keyring, so this call can block for a long
  // time. Without LOAD_SECRETS the item would come back without its secret. The search returns at
  // most one item, as SECRET_SEARCH_ALL is not given.
  GList* items = secret_service_search_sync(
      service, key_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error != nullptr)
    return std::unexpected(take_error(error));

  Result<std::optional<std::string>> result = std::optional<std::string>{};
  if (items != nullptr) {
    auto* item = static_cast<SecretItem*>(items->data);
    // An item can still be locked after the search, for instance when the user dismisses the
    // prompt; that is reported as an error, not as a missing key.
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (value == nullptr) {
      result = std::unexpected(std::string(
          "Secret store is locked: unlock the login keyring to use connected accounts"));
    } else {
      auto key =
          utils::base64_decode(secret_value_get_text(value) ? secret_value_get_text(value) : "");
      secret_value_unref(value);
      // The ciphers read exactly 32 bytes from the key's buffer without a length, so a key of
      // another size must not get past this point.
      if (!key || key->size() != kKeySize) {
        result = std::unexpected(std::string("Secret store holds an invalid token store key"));
      } else {
        result = std::optional<std::string>(std::move(*key));
      }
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

// Guards lookup and creation of the store key within this process. It is not recursive:
// lookup_store_key takes no lock itself, and code already holding the mutex must not call
// get_or_create_store_key.
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

Result<std::string> get_or_create_store_key() {
  // Held from the first lookup to the read-back; otherwise two threads could both find no key and
  // each store its own, leaving one with tokens encrypted under a key that was replaced.
  std::lock_guard lock(key_mutex());
  auto existing = lookup_store_key();
  if (!existing)
    return std::unexpected(existing.error());
  if (*existing)
    return **existing;

  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return std::unexpected(std::string("Encryption failed: no secure random source"));
  }
  // The service call takes a zero-terminated password string, while the raw key may contain zero
  // bytes, so it is stored as base64 and decoded again in lookup_store_key.
  const std::string encoded = utils::base64_encode(key);
  GError* error = nullptr;
  // Replaces an item with the same attributes in the default collection. The variable arguments
  // are name and value pairs that must match the schema and end with a null pointer.
  const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 "Vellumark token store key", encoded.c_str(),
                                                 nullptr, &error, "store", kKeyAttribute, nullptr);
  if (error != nullptr || !ok)
    return std::unexpected(take_error(error));
  // Read back what the service holds, so every caller works with one and the same key.
  auto stored = lookup_store_key();
  if (!stored)
    return std::unexpected(stored.error());
  if (!*stored)
    return std::unexpected(std::string("Secret store unavailable: the key was not kept"));
  return **stored;
}

// ---- AES-256-GCM ----------------------------------------------------------------------------

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// `sealed` is ciphertext followed by tag. The key must hold 32 bytes and the nonce 12, since
// OpenSSL gets bare pointers. An empty optional covers a wrong key, altered data and a cipher
// error alike, which lets decrypt_value try one key after another.
std::optional<std::string> gcm_decrypt(const std::string& key, std::string_view nonce,
                                       std::string_view sealed) {
  if (sealed.size() < kTagSize)
    return std::nullopt;
  // With 21 sealed bytes the first 5 are ciphertext and the last 16 the tag; exactly 16 bytes are
  // an encrypted empty string.
  const std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The cipher is chosen first, then the nonce length, and key and nonce come last, because the
  // length has to be known when the nonce is read.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) {
    return std::nullopt;
  }
  std::string out(cipher.size(), '\0');
  int len = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  // The tag is compared here, so the text in `out` is unverified until this succeeds and must not
  // be returned earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) !=
      1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// ---- one account table ----------------------------------------------------------------------

struct Table {
  // The table name is formatted into the SQL, as identifiers cannot be bound as parameters, so it
  // has to remain a constant. The messages end in a colon and a space because the detail is
  // appended directly.
  const char* name;
  const char* store_failed;
  const char* not_found;
  const char* retrieve_failed;
  const char* read_failed;
  const char* delete_failed;
};

constexpr Table kGoogle{"google_accounts",
                        "Failed to store tokens: ",
                        "No tokens found for account: ",
                        "Failed to retrieve tokens: ",
                        "Failed to read account: ",
                        "Failed to delete tokens: "};
constexpr Table kMicrosoft{"microsoft_accounts",
                           "Failed to store Microsoft tokens: ",
                           "No Microsoft tokens found for account: ",
                           "Failed to read Microsoft tokens: ",
                           "Failed to read Microsoft account: ",
                           "Failed to delete Microsoft account: "};

// An existing table is left as it is, so a column added here would not reach databases that
// already have the table.
std::string create_sql(const char* table) {
  return fmt::format("CREATE TABLE IF NOT EXISTS {} (account_id TEXT PRIMARY KEY, "
                     "email TEXT NOT NULL, access_token_encrypted TEXT NOT NULL, "
                     "refresh_token_encrypted TEXT NOT NULL, expires_at TEXT NOT NULL, "
                     "scopes_json TEXT NOT NULL, created_at TEXT NOT NULL, last_used_at TEXT)",
                     table);
}

// What every write of an account's tokens starts with: the open store, and the access and refresh
// tokens encrypted as it keeps them.
struct TokenWrite {
  Db db;
  std::string access;
  std::string refresh;
};
Result<TokenWrite> start_token_write(std::string_view access_token,
                                     std::string_view refresh_token) {
  // The store is opened before anything is encrypted, so an unreachable database is reported
  // without a new key being created. Both tokens are encrypted before any SQL runs, so a failure
  // here leaves the account's row untouched.
  auto db = open_db();
  if (!db)
    return std::unexpected(db.error());
  auto access = detail::encrypt_value(access_token);
  if (!access)
    return std::unexpected(access.error());
  auto refresh = detail::encrypt_value(refresh_token);
  if (!refresh)
    return std::unexpected(refresh.error());
  return TokenWrite{std::move(*db), std::move(*access), std::move(*refresh)};
}

Result<void> store_in(const Table& t, std::string_view account_id, std::string_view email,
                      std::string_view access_token, std::string_view refresh_token,
                      std::string_view expires_at, const std::vector<std::string>& scopes) {
  auto write = start_token_write(access_token, refresh_token);
  if (!write)
    return std::unexpected(write.error());
  std::string scopes_json;
  try {
    // dump throws when a scope is not valid UTF-8; the exception is turned into an error here so
    // that it does not leave the function.
    scopes_json = nlohmann::json(scopes).dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize scopes: ") + e.what());
  }
  const std::string now = utils::now_rfc3339();
  const std::string sql =
      fmt::format("INSERT OR REPLACE INTO {} (account_id, email, access_token_encrypted, "
                  "refresh_token_encrypted, expires_at, scopes_json, created_at, last_used_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                  t.name);
  // An existing row with this account_id is replaced whole, so created_at and last_used_at both
  // take the present time. To change just the tokens, update_microsoft_token_columns leaves the
  // other columns alone.
  auto done = execute(
      write->db.get(), sql,
      {account_id, email, write->access, write->refresh, expires_at, scopes_json, now, now});
  if (!done)
    return std::unexpected(t.store_failed + done.error());
  return {};
}

// Failures keep their kind: decrypt_value marks values that cannot be read as Unreadable, whereas
// database errors and a missing account go through the plain form of utils::failed.
std::expected<StoredToken, utils::Failure> retrieve_from(const Table& t,
                                                         std::string_view account_id) {
  auto db = open_db();
  if (!db)
    return utils::failed(db.error());
  auto stmt = prepare(db->get(), fmt::format("SELECT access_token_encrypted, "
                                             "refresh_token_encrypted, expires_at FROM {} "
                                             "WHERE account_id = ?1",
                                             t.name));
  if (!stmt)
    return utils::failed("Failed to prepare statement: " + stmt.error());
  bind_text(stmt->get(), 1, account_id);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE)
    return utils::failed(t.not_found + std::string(account_id));
  if (rc != SQLITE_ROW)
    return utils::failed(t.retrieve_failed + errmsg(db->get()));
  std::array<std::string, 3> cols;
  for (int i = 0; i < 3; ++i) {
    auto c = column_text(stmt->get(), i, false);
    if (!c)
      return utils::failed(t.retrieve_failed + c.error());
    cols[static_cast<std::size_t>(i)] = std::move(**c);
  }
  // Finalizes the SELECT, ending its read lock before decryption, which may wait on the keyring,
  // and before the UPDATE below. The columns were copied into `cols`, so they outlive the
  // statement.
  stmt->reset();
  auto access = detail::decrypt_value(cols[0]);
  if (!access)
    return std::unexpected(std::move(access.error()));
  auto refresh = detail::decrypt_value(cols[1]);
  if (!refresh)
    return std::unexpected(std::move(refresh.error()));
  // A failed bookkeeping update does not spoil a successful read.
  (void)execute(db->get(),
                fmt::format("UPDATE {} SET last_used_at = ?1 WHERE account_id = ?2", t.name),
                {utils::now_rfc3339(), account_id});
  return StoredToken{std::move(*access), std::move(*refresh), std::move(cols[2])};
}

// Reduces a Failure to its text for callers that do not need to tell unreadable values from other
// errors.
Result<StoredToken> text_only(std::expected<StoredToken, utils::Failure> read) {
  if (!read)
    return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

// Deleting an account that is not stored succeeds, since a DELETE matching no rows still runs to
// completion.
Result<void> delete_from(const Table& t, std::string_view account_id) {
  auto db = open_db();
  if (!db)
    return std::unexpected(db.error());
  auto done =
      execute(db->get(), fmt::format("DELETE FROM {} WHERE account_id = ?1", t.name), {account_id});
  if (!done)
    return std::unexpected(t.delete_failed + done.error());
  return {};
}

// Never fails: malformed JSON or a non-array gives an empty list, because parsing runs with
// exceptions off. One element that is not a string discards the rest too, so ["a", 1] gives no
// scopes rather than just "a".
std::vector<std::string> parse_scopes(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!v.is_array())
    return out;
  for (const auto& item : v) {
    if (!item.is_string())
      return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads no token columns and so needs no key, which means accounts can be listed while the keyring
// is locked. There is no ORDER BY, so callers must not rely on the order, and one badly typed
// column fails the whole listing.
Result<std::vector<AccountInfo>> list_from(const Table& t) {
  auto db = open_db();
  if (!db)
    return std::unexpected(db.error());
  auto stmt = prepare(db->get(), fmt::format("SELECT account_id, email, scopes_json, created_at, "
                                             "last_used_at FROM {}",
                                             t.name));
  if (!stmt)
    return std::unexpected("Failed to prepare statement: " + stmt.error());
  std::vector<AccountInfo> out;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    std::array<std::optional<std::string>, 5> cols;
    for (int i = 0; i < 5; ++i) {
      // Column 4, last_used_at, is the one that may be NULL; the first four are sure to hold a
      // value when they are dereferenced below.
      auto c = column_text(stmt->get(), i, i == 4);
      if (!c)
        return std::unexpected(t.read_failed + c.error());
      cols[static_cast<std::size_t>(i)] = std::move(*c);
    }
    out.push_back(AccountInfo{std::move(*cols[0]), std::move(*cols[1]), parse_scopes(*cols[2]),
                              std::move(*cols[3]), std::move(cols[4])});
  }
  if (rc != SQLITE_DONE)
    return std::unexpected(t.read_failed + errmsg(db->get()));
  return out;
}

} // namespace

// ---- public operations ----------------------------------------------------------------------

Result<std::string> storage_path() {
  // Must name the same file as open_db. The database itself is neither opened nor created here.
  auto dir = utils::ensure_app_support_dir();
  if (!dir)
    return std::unexpected(dir.error());
  return (*dir / "accounts.db").string();
}

// Can be run at each start, as tables already present are kept. The two statements share no
// transaction, so the Google table remains if creating the Microsoft one fails.
Result<void> init_storage_schema() {
  auto db = open_db();
  if (!db)
    return std::unexpected(db.error());
  if (auto r = execute(db->get(), create_sql(kGoogle.name), {}); !r) {
    return std::unexpected("Failed to create google_accounts table: " + r.error());
  }
  if (auto r = execute(db->get(), create_sql(kMicrosoft.name), {}); !r) {
    return std::unexpected("Failed to create microsoft_accounts table: " + r.error());
  }
  return {};
}

// The pair holds the Google count first and the Microsoft count second.
Result<std::pair<std::uint64_t, std::uint64_t>> count_stored_accounts() {
  auto db = open_db();
  if (!db)
    return std::unexpected(db.error());
  std::array<std::uint64_t, 2> counts{};
  const std::array<const char*, 2> tables{kGoogle.name, kMicrosoft.name};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string fail = fmt::format("Failed to count {}: ", tables[i]);
    auto stmt = prepare(db->get(), fmt::format("SELECT COUNT(*) FROM {}", tables[i]));
    if (!stmt)
      return std::unexpected(fail + stmt.error());
    // COUNT(*) yields one row even for an empty table, so any other result is an error and not a
    // count of zero.
    if (sqlite3_step(stmt->get()) != SQLITE_ROW)
      return std::unexpected(fail + errmsg(db->get()));
    counts[i] = static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 0));
  }
  return std::pair{counts[0], counts[1]};
}

Result<void> store_tokens(std::string_view account_id, std::string_view email,
                          std::string_view access_token, std::string_view refresh_token,
                          std::string_view expires_at, const std::vector<std::string>& scopes) {
  return store_in(kGoogle, account_id, email, access_token, refresh_token, expires_at, scopes);
}
Result<StoredToken> retrieve_tokens(std::string_view account_id) {
  return text_only(retrieve_from(kGoogle, account_id));
}
std::expected<StoredToken, utils::Failure> retrieve_tokens_failure(std::string_view account_id) {
  return retrieve_from(kGoogle, account_id);
}
Result<void> delete_tokens(std::string_view account_id) {
  return delete_from(kGoogle, account_id);
}
Result<std::vector<AccountInfo>> list_accounts() {
  return list_from(kGoogle);
}

Result<void> store_microsoft_tokens(std::string_view account_id, std::string_view email,
                                    std::string_view access_token, std::string_view refresh_token,
                                    std::string_view expires_at,
                                    const std::vector<std::string>& scopes) {
  return store_in(kMicrosoft, account_id, email, access_token, refresh_token, expires_at, scopes);
}
Result<StoredToken> retrieve_microsoft_tokens(std::string_view account_id) {
  return text_only(retrieve_from(kMicrosoft, account_id));
}
std::expected<StoredToken, utils::Failure>
retrieve_microsoft_tokens_failure(std::string_view account_id) {
  return retrieve_from(kMicrosoft, account_id);
}
Result<void> delete_microsoft_tokens(std::string_view account_id) {
  return delete_from(kMicrosoft, account_id);
}
Result<std::vector<AccountInfo>> list_microsoft_accounts() {
  return list_from(kMicrosoft);
}

// Replaces both tokens and the expiry while email, scopes and timestamps stay as they are. False
// means that no such account is stored; unlike store_microsoft_tokens, this adds no row.
Result<bool> update_microsoft_token_columns(std::string_view account_id,
                                            std::string_view access_token,
                                            std::string_view refresh_token,
                                            std::string_view expires_at) {
  auto write = start_token_write(access_token, refresh_token);
  if (!write)
    return std::unexpected(write.error());
  auto done = execute(write->db.get(),
                      "UPDATE microsoft_accounts SET access_token_encrypted = ?1, "
                      "refresh_token_encrypted = ?2, expires_at = ?3 WHERE account_id = ?4",
                      {write->access, write->refresh, expires_at, account_id});
  if (!done)
    return std::unexpected(kMicrosoft.store_failed + done.error());
  // The count belongs to this connection's latest change, so it has to be read before another
  // write is made on it. A matched row counts even if its values stay the same.
  return sqlite3_changes(write->db.get()) > 0;
}

// ---- values ---------------------------------------------------------------------------------

namespace detail {

// Builds the whole value in one buffer: nonce at the front, ciphertext from byte 12, tag in the
// last 16 bytes. The key must be 32 bytes long, which is not checked here.
Result<std::string> encrypt_with_key(std::string_view plaintext, const std::string& key) {
  if (plaintext.size() > (std::size_t{64} << 30)) {
    return std::unexpected(std::string("Encryption failed: plaintext too long"));
  }
  std::string nonce(kNonceSize, '\0');
  // Each call draws a new nonce, because repeating one under the same key breaks GCM's protection.
  // As a result, encrypting the same text twice gives different output, and stored values cannot
  // be compared for equality.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) {
    return std::unexpected(std::string("Encryption failed: no secure random source"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0;
  int tail = 0;
  // The chain stops at the first failing step, beginning with a null context. GCM adds no padding,
  // so the ciphertext is as long as the plaintext, and the tag can be fetched only after the final
  // step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), dst, &len,
                         reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) == 1;
  if (!ok)
    return std::unexpected(std::string("Encryption failed: cipher error"));
  return utils::base64_encode(out);
}

// Encrypts under the Secret Service key alone; the derived key is never used for new values, so an
// unavailable service makes the write fail.
Result<std::string> encrypt_value(std::string_view plaintext) {
  auto key = get_or_create_store_key();
  if (!key)
    return std::unexpected(key.error());
  return encrypt_with_key(plaintext, *key);
}

std::expected<std::string, utils::Failure> decrypt_value(std::string_view encrypted) {
  const auto unreadable = [](std::string text) {
    return utils::failed(utils::FailureKind::Unreadable, std::move(text));
  };
  auto bytes = utils::base64_decode(encrypted);
  if (!bytes)
    return unreadable("Base64 decode failed: " + bytes.error());
  // Shorter input has no full nonce, and substr below would throw on it. Input of 12 to 27 bytes
  // passes this check but has no room for the tag, so it ends as an authentication failure.
  if (bytes->size() < kNonceSize)
    return unreadable("Invalid encrypted data");
  const std::string_view all(*bytes);
  const std::string_view nonce = all.substr(0, kNonceSize);
  const std::string_view sealed = all.substr(kNonceSize);

  std::optional<std::string> plain;
  std::optional<std::string> store_error;
  {
    // Looks the key up without creating one, since a new key could not open an existing value. The
    // lock ends with this block, before the slow key derivation below.
    std::lock_guard lock(key_mutex());
    auto key = lookup_store_key();
    if (!key) {
      store_error = key.error();
    } else if (*key) {
      plain = gcm_decrypt(**key, nonce, sealed);
    }
  }
  // Reached when there is no stored key, the lookup failed, or the stored key did not fit. Values
  // under the derived key therefore stay readable even without the Secret Service, and a lookup
  // error is dropped if this succeeds.
  if (!plain)
    plain = gcm_decrypt(derive_encryption_key(), nonce, sealed);
  if (!plain) {
    // When the Secret Service could not be asked, that is the reason worth showing.
    if (store_error)
      return utils::failed(std::move(*store_error));
    return unreadable("Decryption failed: authentication failed");
  }
  if (!utils::is_valid_utf8(*plain))
    return unreadable("UTF-8 decode failed: invalid utf-8 sequence");
  return std::move(*plain);
}

// Quotes and escapes text for the password behind the derived key. The output must stay the same
// byte for byte, since any difference gives another key and older values can no longer be
// decrypted.
std::string quote_for_key(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // Moves `i` past the character it decodes; the loop depends on this to advance, and start to i
    // then spans that character's original bytes.
    const char32_t cp = utils::decode_utf8_at(text, i);
    if (const auto escape = utils::short_escape(cp); !escape.empty()) {
      out += escape;
      continue;
    }
    if (cp == 0) {
      out += "\\0";
      continue;
    }
    const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    const bool unprintable = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ||
                             type == U_SURROGATE || type == U_UNASSIGNED ||
                             type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
                             type == U_PRIVATE_USE_CHAR || (type == U_SPACE_SEPARATOR && cp != ' ');
    const bool combining = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
    if (unprintable || combining) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// The quotes keep the two parts apart: without them "ab" with "c" and "a" with "bc" would give the
// same password. An unset variable and one with invalid UTF-8 are treated alike.
std::string legacy_password() {
  auto var = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    if (v == nullptr || !utils::is_valid_utf8(v))
      return "";
    return v;
  };
  return quote_for_key(var("HOME")) + quote_for_key(var("USER"));
}

// Gives the same key as long as HOME and USER keep their values. Salt, iteration count, hash and
// key length all shape the result, so none may change while old values are to be read. The 100000
// rounds run again on each call, which is why decrypt_value tries the stored key first.
std::string derive_encryption_key() {
  const std::string password = legacy_password();
  std::string key(kKeySize, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(kLegacySalt.data()),
                    static_cast<int>(kLegacySalt.size()), 100000, EVP_sha256(),
                    static_cast<int>(kKeySize), reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

} // namespace detail

} // namespace vellumark::store::secure_storage
