/*
 * Makes a randomly named folder under the system's temporary path when constructed and deletes it
 * with its contents when destroyed, so paths taken from it are good only while the object lives.
 */
#pragma once
// A fresh folder per test, removed afterwards.

#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace vellumark::testing {

class TempDir {
public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vellumark_test_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The folder's owner rights come back first, since a test may have taken them away and its
    // entries could then not be removed. With the error code overloads a failure does not throw
    // out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to a file below the folder, creating its parents.
  std::filesystem::path write(const std::string& rel, std::string_view content) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    EXPECT_TRUE(utils::write_file(p, content));
    return p;
  }

private:
  std::filesystem::path path_;
};

} // namespace vellumark::testing
