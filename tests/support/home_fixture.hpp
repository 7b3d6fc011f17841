#pragma once
// HOME pointed at a fresh folder for one test (each test runs in its own process), with the log
// lines of the test captured. The desktop's base-directory variables are cleared, so every folder
// the application uses derives from that HOME.

#include "support/temp_dir.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::testing {

class HomeTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME"))
      old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    utils::set_log_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    utils::set_log_sink_for_tests(nullptr);
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
  }

  std::filesystem::path support() const { return home_.path() / ".local" / "share" / "Vellumark"; }
  std::filesystem::path projects() const { return support() / "projects"; }
  std::filesystem::path library() const { return home_.path() / "Documents" / "Vellumark Library"; }

  std::vector<std::string> logs() {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }
  std::vector<std::string> logs_containing(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : logs())
      if (l.find(part) != std::string::npos)
        out.push_back(l);
    return out;
  }

  TempDir home_;

private:
  std::optional<std::string> old_home_;
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

} // namespace vellumark::testing
