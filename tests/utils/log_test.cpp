/*
 * Captures log lines through a replaceable sink and checks their exact text: an area in brackets,
 * preceded by a level tag for warnings and errors but not for info. Account ids are cut to eight
 * characters.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vellumark::utils {
namespace {

TEST(Log, LinesCarryAreaAndLevelWrappers) {
  std::vector<std::string> lines;
  set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  log_info("export", "Export directory: /x");
  log_warn("projects", "moved");
  log_error("integrity", "failed");
  set_log_sink_for_tests(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[export] Export directory: /x");
  EXPECT_EQ(lines[1], "[WARN] [projects] moved");
  EXPECT_EQ(lines[2], "[ERROR] [integrity] failed");
  EXPECT_EQ(short_account_id("1234567890abcdef"), "12345678");
  EXPECT_EQ(short_account_id("abc"), "abc");
}

} // namespace
} // namespace vellumark::utils
