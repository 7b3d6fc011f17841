#pragma once
// Real documents from other projects that show a fault, kept beside the clone in
// shared/fixtures (its README gives each file's origin and licence).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vellumark::testing {

// The path of a shared fixture; the test fails when the folder is not beside the clone.
inline std::filesystem::path shared_fixture(const std::string& rel) {
  const auto path =
      std::filesystem::weakly_canonical(std::filesystem::path(VELLUMARK_FIXTURES_DIR) / ".." /
                                        ".." / ".." / "shared" / "fixtures" / rel);
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "missing shared fixture " << path;
  return path;
}

} // namespace vellumark::testing
