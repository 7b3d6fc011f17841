#pragma once
// Points HOME at a fresh folder for one test and puts the old value back afterwards.

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace vellumark::testing {

class ScopedHome {
public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME"))
      old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path support_dir() const {
    return dir_.path() / "Library" / "Application Support" / "Vellumark";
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
  TempDir dir_;
  std::optional<std::string> old_;
};

} // namespace vellumark::testing
