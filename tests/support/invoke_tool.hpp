#pragma once
// Runs request lines through the test tool `vellumark_invoke`, as a page would send them, with
// HOME set to the given folder (and the desktop's base-directory variables cleared, so that every
// folder derives from it) and any further `NAME=value` assignments in front of it.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellumark::testing {

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The tool's output lines (events, dialogs and replies), in order.
inline std::vector<std::string> run_invoke(const std::filesystem::path& home,
                                           const std::string& input, const std::string& env = "") {
  TempDir io;
  const auto in = io.write("in.jsonl", input);
  const auto out = io.path() / "out.jsonl";
  const std::string cmd =
      "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME=" + shell_quoted(home.string()) + " " + env +
      " " + shell_quoted(VELLUMARK_INVOKE_PATH) + " < " + shell_quoted(in.string()) + " > " +
      shell_quoted(out.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream file(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  return lines;
}

} // namespace vellumark::testing
