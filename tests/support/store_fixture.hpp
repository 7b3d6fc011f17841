#pragma once
// Shared set-up of the store tests: a project row, so that rows referring to it can be written.

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumark::store::store_testing {

inline void seed_project(const std::string& id) {
  auto db = open_database(id);
  ASSERT_TRUE(db) << db.error();
  auto r = db->execute("INSERT INTO projects (project_id, project_name, internal_folder_name, "
                       "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                       id, "Project " + id, "2024-01-01_0000", "2024-01-01T00:00:00+00:00");
  ASSERT_TRUE(r) << r.error();
}

inline void exec_in(const std::string& id, std::string_view sql) {
  auto db = open_database(id);
  ASSERT_TRUE(db) << db.error();
  auto r = db->execute_batch(sql);
  ASSERT_TRUE(r) << r.error();
}

} // namespace vellumark::store::store_testing
