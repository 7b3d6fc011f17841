/*
 * Checks size, modified time and SHA-256 digest of files on disk against values known in advance
 * or computed in memory. Each test writes its files into its own temporary folder, asks the file
 * functions about them, and compares the digest with `sha256_hex` over the same bytes, so the file
 * reading is tested and the hash itself is taken as given. Folders, symbolic links and missing
 * paths are covered too, along with the opening words of their error messages.
 */
#include "utils/hash.hpp"

#include "support/temp_dir.hpp"
#include "utils/sha256.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace vellumark::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(FileIdentity, SizeAndChecksumAcrossBufferBoundaries) {
  testing::TempDir dir;
  // The expected text is the well-known SHA-256 of zero bytes, the one digest here that does not
  // come from `sha256_hex`.
  EXPECT_EQ(compute_file_hash(dir.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (std::size_t size : {std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
                           std::size_t{3 * 1024 * 1024 + 17}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>((i * 131 + 7) % 251);
    const fs::path p = dir.write("f" + std::to_string(size), content);
    EXPECT_EQ(get_file_size(p).value(), size);
    EXPECT_EQ(compute_file_hash(p).value(), sha256_hex(content)) << size;
  }
}

TEST(FileIdentity, ModifiedTimeKeepsTheFractionItNeeds) {
  testing::TempDir dir;
  const fs::path p = dir.write("f", "x");
  struct Case {
    long long seconds;
    long nanos;
    std::string expected;
  };
  const long long base = 1709294400; // 2024-03-01T12:00:00Z
  // The fraction takes no digits, three, six or nine, the shortest group that loses nothing:
  // 500000000 ns gives .500, 250000 ns gives .000250 and 1 ns needs all nine.
  for (const Case& c : {Case{base, 0, "2024-03-01T12:00:00+00:00"},
                        Case{base + 1, 500000000, "2024-03-01T12:00:01.500+00:00"},
                        Case{base, 250000, "2024-03-01T12:00:00.000250+00:00"},
                        Case{base, 1, "2024-03-01T12:00:00.000000001+00:00"}}) {
    // The first entry sets the access time and the second the modification time, which is the one
    // read back.
    const struct timespec times[2] = {{c.seconds, c.nanos}, {c.seconds, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    EXPECT_EQ(get_file_modified_time(p).value(), c.expected);
  }
}

TEST(FileIdentity, FolderLinkAndMissingPath) {
  testing::TempDir dir;
  fs::create_directories(dir / "folder");
  EXPECT_TRUE(get_file_size(dir / "folder"));
  EXPECT_TRUE(get_file_modified_time(dir / "folder"));
  // A folder fails at the reading step, not at opening, so its message differs from the one for a
  // missing path below.
  const auto hashed = compute_file_hash(dir / "folder");
  ASSERT_FALSE(hashed);
  EXPECT_THAT(hashed.error(),
              StartsWith("Failed to read file \"" + (dir / "folder").string() + "\": "));

  const fs::path target = dir.write("target", "linked content");
  fs::create_symlink(target, dir / "link");
  // 14 is the length of "linked content", so the link is followed and its own size is not
  // reported.
  EXPECT_EQ(get_file_size(dir / "link").value(), 14u);
  EXPECT_EQ(compute_file_hash(dir / "link").value(), sha256_hex("linked content"));
  EXPECT_EQ(get_file_modified_time(dir / "link").value(), get_file_modified_time(target).value());

  // Quotes inside the name must come out with a backslash before them in the message.
  const fs::path missing = dir / "no \"such\" file";
  const std::string quoted = "\"" + (dir / "no \\\"such\\\" file").string() + "\"";
  EXPECT_THAT(get_file_size(missing).error(),
              StartsWith("Failed to get metadata for " + quoted + ": "));
  EXPECT_THAT(get_file_modified_time(missing).error(),
              StartsWith("Failed to get metadata for " + quoted + ": "));
  EXPECT_THAT(compute_file_hash(missing).error(),
              StartsWith("Failed to open file " + quoted + ": "));
}

// Files of many sizes, around the buffer's size and beyond it, hashed one after another: each
// gives the digest of its own bytes.
TEST(FileIdentity, ManyFilesEachGiveTheirOwnDigest) {
  testing::TempDir dir;
  std::vector<std::pair<fs::path, std::string>> files;
  // 55 bytes is the longest input whose SHA-256 padding still fits in one 64-byte block.
  for (std::size_t size : {std::size_t{0}, std::size_t{55}, std::size_t{64}, std::size_t{65535},
                           std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20,
                           (std::size_t{1} << 20) + 1, std::size_t{3 * 1024 * 1024 + 17}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>((i * 131 + size) % 251);
    files.emplace_back(dir.write("s" + std::to_string(size), content), content);
  }
  for (int i = 0; i < 40; ++i) {
    // Letters repeat after 26 files, but each size is 997 bytes larger than the last, so no two
    // contents are equal.
    std::string content(150000 + i * 997, static_cast<char>('a' + i % 26));
    files.emplace_back(dir.write("m" + std::to_string(i), content), content);
  }
  fs::create_symlink(files.back().first, dir / "link");
  files.emplace_back(dir / "link", files.back().second);
  for (const auto& [path, content] : files)
    EXPECT_EQ(compute_file_hash(path).value(), sha256_hex(content)) << path;
}

} // namespace
} // namespace vellumark::utils
