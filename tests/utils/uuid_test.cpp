/*
 * Checks name-based ids against fixed expected values and random ids by their layout, since their
 * digits can't be predicted.
 */
#include "utils/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vellumark::utils {
namespace {

TEST(Uuid, NameBasedMatchesTheStandardVectors) {
  // Known values of the standard namespaces.
  EXPECT_EQ(uuid_v5(UuidNamespace::dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The same name under two namespaces must give two unrelated ids, so the namespace has to enter
  // the hash.
  EXPECT_EQ(uuid_v5(UuidNamespace::url, "p/default"), "b2ee30d3-8d9e-581c-8a0f-beaac68e1d15");
  EXPECT_EQ(uuid_v5(UuidNamespace::dns, "p/default"), "1d95d54d-c862-50c2-83e5-5b786bedaa46");
}

TEST(Uuid, RandomIsVersion4AndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Index 19 holds the variant: its top bits are 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id, [&] {
      std::string lower = id;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 16.
  EXPECT_EQ(seen.size(), 16u);
}

} // namespace
} // namespace vellumark::utils
