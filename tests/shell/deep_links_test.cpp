/*
 * Checks that vellumark_links picks the application's own links out of command-line arguments,
 * keeping their order.
 */
#include "shell/deep_links.hpp"

#include <gtest/gtest.h>

namespace vellumark::shell {
namespace {

TEST(DeepLinksTest, KeepsOnlyLinksOfTheApplicationScheme) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;
  };
  // The scheme matches in any letter case and comes out in lower case; a link with a space is
  // dropped, and "vellumarkx" doesn't pass for the scheme.
  const std::vector<Case> cases = {
      {{"/usr/bin/vellumark"}, {}},
      {{"/usr/bin/vellumark", "vellumark://auth?x=1", "file:///tmp/a.txt", "VELLUMARK:open"},
       {"vellumark://auth?x=1", "vellumark:open"}},
      {{"vellumark", "vellumark://auth#access_token=abc&type=magiclink"},
       {"vellumark://auth#access_token=abc&type=magiclink"}},
      {{"/usr/bin/vellumark", "vellumark://bad host"}, {}},
      {{"relative/file.txt", "https://example.com/x", "vellumarkx://a"}, {}},
      {{"vellumark://b", "vellumark://a"}, {"vellumark://b", "vellumark://a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellumark_links(c.args), c.links);
  }
}

} // namespace
} // namespace vellumark::shell
