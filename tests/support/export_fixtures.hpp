#pragma once
// The export tests' own small inputs, under tests/fixtures/export.

#include "utils/fs.hpp"

#include <string>

namespace vellumark::testing {

// The text of one of them; empty when it is missing, so that the comparison shows it.
inline std::string export_fixture(const std::string& name) {
  return utils::read_file(std::string(VELLUMARK_FIXTURES_DIR) + "/export/" + name).value_or("");
}

} // namespace vellumark::testing
