/*
 * Hashes many texts in one call and compares each digest with that of the single-text sha256_hex.
 * The results must come back in input order, one per text, whatever the lengths and however many
 * texts a call holds. The inputs are views, so the strings behind them have to stay alive and
 * unchanged until the digests are made.
 */
#include "utils/sha256_lanes.hpp"

#include "utils/sha256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::utils {
namespace {

// Digests of the texts one by one, the reference for the texts hashed side by side.
std::vector<std::string> one_by_one(std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  for (const std::string_view text : texts)
    out.push_back(sha256_hex(text));
  return out;
}

TEST(Sha256Lanes, KnownDigestsAndEmptyCall) {
  // The repeated "abc" must get a digest of its own in the third place, and the empty text between
  // them must not shift the results.
  const std::vector<std::string_view> texts = {"abc", "", "abc"};
  const auto digests = sha256_hex_many(texts);
  ASSERT_EQ(digests.size(), 3u);
  EXPECT_EQ(digests[0], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digests[1], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digests[2], digests[0]);
  EXPECT_EQ(sha256_hex_many(std::span(texts).first(1)), std::vector<std::string>{digests[0]});
  EXPECT_TRUE(sha256_hex_many({}).empty());
}

// Every length across the one- and two-block padding edges (55, 56, 63, 64, 119, 120), with
// the lengths in increasing order so the lanes finish one after another and take new texts.
TEST(Sha256Lanes, EveryShortLengthInOneCall) {
  std::string bytes;
  for (int i = 0; i <= 200; ++i)
    bytes.push_back(static_cast<char>(i * 37 + 11));
  std::vector<std::string_view> texts;
  // The view of length n starts at 200 - n and ends just before byte 200, so each length begins at
  // a different byte. For n = 0 the start is 200, still a valid position.
  for (std::size_t n = 0; n <= 200; ++n)
    texts.push_back(std::string_view(bytes).substr(200 - n, n));
  const auto expected = one_by_one(texts);
  const auto digests = sha256_hex_many(texts);
  ASSERT_EQ(digests.size(), texts.size());
  for (std::size_t n = 0; n < texts.size(); ++n)
    EXPECT_EQ(digests[n], expected[n]) << "length " << n;
}

TEST(Sha256Lanes, RandomTextsInCallsOfEverySize) {
  // The fixed seed repeats the same texts on each run with a given library, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 70000);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::string> storage(300);
  for (auto& text : storage) {
    text.resize(length(rng));
    for (char& c : text)
      c = static_cast<char>(byte(rng));
  }
  const std::vector<std::string_view> texts(storage.begin(), storage.end());
  const auto expected = one_by_one(texts);

  for (const std::size_t call : {std::size_t{1}, std::size_t{16}, std::size_t{17}, texts.size()}) {
    for (std::size_t first = 0; first < texts.size(); first += call) {
      // The last call takes what is left: with 17 per call, 17 full calls cover 289 of the 300
      // texts and the last one holds 11. Without the minimum, subspan would run past the end.
      const auto part = std::span(texts).subspan(first, std::min(call, texts.size() - first));
      const auto digests = sha256_hex_many(part);
      ASSERT_EQ(digests.size(), part.size());
      for (std::size_t i = 0; i < part.size(); ++i)
        ASSERT_EQ(digests[i], expected[first + i])
            << "call of " << call << ", text " << first + i << " of length " << part[i].size();
    }
  }
}

} // namespace
} // namespace vellumark::utils
