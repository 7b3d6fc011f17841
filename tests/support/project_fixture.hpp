#pragma once
// A HOME of the test's own with one project, made through the command table, whose selection a
// test sets straight in its metadata.

#include "store/metadata.hpp"
#include "support/home_fixture.hpp"
#include "support/table_call.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vellumark::testing {

class ProjectTest : public HomeTest {
protected:
  void make_project(const std::string& name) {
    id_ = call_ok("create_project", {{"name", name}})["project_id"];
  }
  void select(std::vector<std::string> selected, std::vector<std::string> excluded = {}) {
    auto m = store::read_project_metadata(id_);
    ASSERT_TRUE(m);
    m->selected_paths = std::move(selected);
    m->excluded_paths = std::move(excluded);
    ASSERT_TRUE(store::write_project_metadata(id_, *m));
  }

  std::string id_;
};

} // namespace vellumark::testing
