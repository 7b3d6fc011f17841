#pragma once
// Points HOME at a fresh folder for one test and puts the old value back afterwards. The desktop's
// base-directory variables are cleared meanwhile, so every folder the application uses derives
// from that HOME.

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

namespace vellumark::testing {

class ScopedHome {
public:
  ScopedHome() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (const char* old = std::getenv(kNames[i]))
        old_[i] = old;
      ::unsetenv(kNames[i]);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedHome() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (old_[i]) {
        ::setenv(kNames[i], old_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path support_dir() const {
    return dir_.path() / ".local" / "share" / "Vellumark";
  }
  std::filesystem::path project_dir(const std::string& id) const {
    return support_dir() / "projects" / id;
  }
  std::filesystem::path store_path(const std::string& id) const {
    return project_dir(id) / "metadata.db";
  }
  std::filesystem::path library_dir() const {
    return dir_.path() / "Documents" / "Vellumark Library";
  }

private:
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  TempDir dir_;
  std::optional<std::string> old_[std::size(kNames)];
};

} // namespace vellumark::testing
