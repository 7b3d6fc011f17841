#include "utils/sha256.hpp"

#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vellumark::utils {
namespace {

TEST(Sha256, KnownVectorsAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, FileDigestMatchesBytesAndReportsMissingFile) {
  const auto dir = std::filesystem::temp_directory_path() / "vellumark_sha_test";
  std::filesystem::create_directories(dir);
  std::string big(200000, 'x');
  big[123456] = 'y';
  ASSERT_TRUE(write_file(dir / "f.bin", big));
  EXPECT_EQ(sha256_file_hex(dir / "f.bin").value(), sha256_hex(big));
  const auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vellumark::utils
