#include "utils/fs.hpp"

#include "utils/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include <sys/stat.h>

namespace vellumark::utils {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::strerror(EISDIR));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::strerror(err));
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::unexpected(std::strerror(errno));
  const std::size_t n = std::fwrite(content.data(), 1, content.size(), f);
  const int err = errno;
  const bool close_failed = std::fclose(f) != 0;
  if (n != content.size() || close_failed) return std::unexpected(std::strerror(err));
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto r = write_file(tmp, content); !r) return r;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    return std::unexpected(std::strerror(err));
  }
  return {};
}

std::optional<std::string> file_name_utf8(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> file_stem_utf8(const std::filesystem::path& path) {
  const auto name = file_name_utf8(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> extension_utf8(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

namespace {

std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

} // namespace

std::optional<std::filesystem::path> CanonicalPaths::resolve(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") return canonical_of(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return canonical_of(path);
  auto [it, fresh] = folders_.try_emplace(path.parent_path().native());
  if (fresh) it->second = canonical_of(path.parent_path());
  if (!it->second) return canonical_of(path);
  return *it->second / name;
}

} // namespace vellumark::utils
