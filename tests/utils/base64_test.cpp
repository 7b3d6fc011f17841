// Base64 over both alphabets: what the token store, PKCE values, cover images and mail
// attachments are written and read with.

#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vellumark::utils {
namespace {

TEST(Base64, EncodesBothAlphabetsWithPadding) {
  // The 24 bits of FB FF BF split into the six-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ: + and / in one, - and _ in the other.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode(""), "");
  // One byte fills a symbol and two bits of the next: 0x66 gives 25 (Z) and binary 10 padded with
  // zeros, 32 (g), then two padding signs to make four.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
}

TEST(Base64, DecodingIsStrict) {
  // Errors name the symbol by its character code and its offset: 45 is the minus sign, 61 the
  // equals sign. In "Zh==" the h stands for 33, binary 100001, whose last four bits belong to no
  // byte and must be zero.
  const struct {
    std::string text;
    Base64Alphabet alphabet;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"", Base64Alphabet::Standard, ""},
      {"Zg==", Base64Alphabet::Standard, "f"},
      {"Zm8=", Base64Alphabet::UrlSafe, "fo"},
      {"+/+/", Base64Alphabet::Standard, "\xfb\xff\xbf"},
      {"-_-_", Base64Alphabet::UrlSafe, "\xfb\xff\xbf"},
      {"-_-_", Base64Alphabet::Standard, std::unexpected("Invalid symbol 45, offset 0.")},
      {"+/+/", Base64Alphabet::UrlSafe, std::unexpected("Invalid symbol 43, offset 0.")},
      {"Zg=", Base64Alphabet::Standard, std::unexpected("Invalid input length")},
      {"Zg", Base64Alphabet::Standard, std::unexpected("Invalid input length")},
      // Padding only at the end, and no bits left over after the last byte.
      {"Zg==Zg==", Base64Alphabet::Standard, std::unexpected("Invalid symbol 61, offset 2.")},
      {"Zh==", Base64Alphabet::Standard, std::unexpected("Invalid last symbol 104, offset 1.")},
      {"Zm9=", Base64Alphabet::Standard, std::unexpected("Invalid last symbol 57, offset 2.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base64_decode(c.text, c.alphabet), c.expected) << c.text;
}

TEST(Base64, EveryByteComesBackInBothAlphabets) {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  // Steps of 37 give lengths 0, 37, 74 and so on, which leave 0, 1 and 2 over when divided by
  // three, so each form of padding is met.
  for (std::size_t n = 0; n <= bytes.size(); n += 37)
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe})
      EXPECT_EQ(base64_decode(base64_encode(bytes.substr(0, n), alphabet), alphabet),
                bytes.substr(0, n));
}

} // namespace
} // namespace vellumark::utils
