#pragma once
// Raw access to a store's file for the store tests: opening without the schema, running SQL
// text and reading one value.

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::store {

inline Database raw(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  auto db = open_connection(file);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

inline void exec(Database& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

inline std::int64_t scalar_int(Database& db, std::string_view sql) {
  auto v = db.query_row(sql, [](const Statement& s) { return s.int64(0); });
  EXPECT_TRUE(v) << v.error() << "\n" << sql;
  return v.value_or(-1);
}

inline std::optional<std::string> scalar_text(Database& db, std::string_view sql) {
  auto v = db.query_row(sql, [](const Statement& s) { return s.optional_text(0); });
  EXPECT_TRUE(v) << v.error() << "\n" << sql;
  return v.value_or(std::nullopt);
}

} // namespace vellumark::store