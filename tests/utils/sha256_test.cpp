/*
 * Checks SHA-256 against fixed digests, then uses sha256_hex as the reference for the other two
 * ways in: feeding a Sha256 object piece by piece and hashing a file. An object takes its updates
 * in text order and is finished once, after the last of them.
 */
#include "utils/sha256.hpp"

#include "utils/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace vellumark::utils {
namespace {

TEST(Sha256, KnownVectorsAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  // An empty piece must leave the state as it was, so the result is still that of "abc".
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

// Lengths on both sides of the one- and two-block padding edges, against digests made by an
// independent implementation.
TEST(Sha256, DigestsAcrossPaddingEdges) {
  std::string bytes;
  for (int i = 0; i <= 200; ++i)
    bytes.push_back(static_cast<char>(i * 37 + 11));
  // Padding adds at least 9 bytes: one marker byte and an 8-byte length. So 55 bytes fill one
  // 64-byte block exactly (55 + 9 = 64) while 56 need a second, and the same step occurs from 119
  // to 120.
  const struct {
    std::size_t length;
    std::string_view digest;
  } cases[] = {
      {55, "3b453d648ef01a1ddbc30ef4cee00724bb53fe40b38a08c04cfd6009235c09bf"},
      {56, "a86fc2af1661bcb973b91aae350394c3084095b40381716517fc5a1b88828234"},
      {63, "899876681f62cd28fb65a752e76776994f75917ebe7bca03722baa67612b80ab"},
      {64, "9060ae0484fdce2994db15b79cdf0930ed76f9f38ab952bc92b0ac1c435f77f1"},
      {119, "bfcad7739dde8abb326f3ac2c8ffeca454ce9f5833ec2984722ef6126211c886"},
      {120, "a5f2cb5c23958dc3ba5762aaec1ea6077681a87a860bbd8173245feccc56baee"},
      {200, "5e48d64839a8bff5e2471507af6a49f9990817df437857f4a2007df41266e1b5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sha256_hex(std::string_view(bytes).substr(200 - c.length, c.length)), c.digest)
        << "length " << c.length;
}

// Random texts fed in random pieces give the digest of the whole text.
TEST(Sha256, StreamedPiecesGiveTheWholeDigest) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 70000);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int t = 0; t < 40; ++t) {
    std::string text(length(rng), '\0');
    for (char& c : text)
      c = static_cast<char>(byte(rng));
    Sha256 h;
    // The condition keeps at inside the text, as substr throws beyond its end. An empty text gets
    // no update at all.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 5000)(rng);
      h.update(std::string_view(text).substr(at, n));
      // The last step may pass the end, since substr shortens the piece: with 7000 bytes and
      // pieces of 4000 and 5000, the second update gets 3000 and at becomes 9000. A piece of
      // length 0 just draws again.
      at += n;
    }
    EXPECT_EQ(h.finish_hex(), sha256_hex(text)) << "length " << text.size();
  }
}

TEST(Sha256, FileDigestMatchesBytesAndReportsMissingFile) {
  const auto dir = std::filesystem::temp_directory_path() / "vellumark_sha_test";
  std::filesystem::create_directories(dir);
  std::string big(200000, 'x');
  // One differing byte makes the order of the data matter; in a run of equal bytes, swapped chunks
  // would go unnoticed.
  big[123456] = 'y';
  ASSERT_TRUE(write_file(dir / "f.bin", big));
  EXPECT_EQ(sha256_file_hex(dir / "f.bin").value(), sha256_hex(big));
  const auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  // The error is the bare system message, without the path.
  EXPECT_EQ(missing.error(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vellumark::utils
