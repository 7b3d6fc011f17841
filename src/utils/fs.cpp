/*
 * Reads and writes whole files through raw descriptors, and works out the names and spellings of
 * paths. Both readers end in one loop that sizes its buffer from the file's status, and the named
 * and unnamed writers share write_all. New content reaches its final name by a rename or a link,
 * so a reader finds either the old file or the whole new one; the plain write_file instead
 * truncates in place. Failures come back as the system's error text or as an empty optional. The
 * shared state is the switch for unnamed files and the folder cache inside each CanonicalPaths.
 */
#include "utils/fs.hpp"

#include "utils/regular_file.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::utils {

// For callers that have no use for the status: it is filled in a local and dropped.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t limit) {
  struct stat st {};
  return read_regular_file(path, st, limit);
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          struct stat& st, std::size_t limit) {
  // The status comes from the same call that opens the file, so its size belongs to the descriptor
  // read below and not to a file that later took the path.
  auto opened = open_regular_file(path, &st);
  if (!opened)
    return std::unexpected(opened.error());
  const int fd = *opened;
  // Closes the descriptor on each way out, including an exception from growing the string.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The size is a hint: the file may grow or shrink while it is read. Each step reads into the
  // room it adds, so no byte is written twice.
  std::string out;
  const auto hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
  int failure = 0;
  bool at_end = false;
  // A limit of 0 never enters the loop and gives an empty string. Otherwise it ends at end of
  // file, at a failed read or once `limit` bytes are held.
  while (!at_end && failure == 0 && out.size() < limit) {
    const std::size_t have = out.size();
    // One byte more than the hint lets the end be seen without growing. A 10-byte file gets room
    // for 11: the first read brings 10, the next returns 0 and sets at_end. With a hint of 0 the
    // room is 1, then 65536, and from there it doubles.
    const std::size_t room =
        have == 0 ? std::min(limit, hint + 1)
                  : std::min(limit, std::max<std::size_t>(have * 2, std::size_t{1} << 16));
    // The first `have` bytes survive the resize, and the returned count becomes the string's new
    // length, so unread room is never part of the result.
    out.resize_and_overwrite(room, [&](char* data, std::size_t n) noexcept {
      std::size_t at = have;
      while (at < n) {
        const ssize_t got = ::read(fd, data + at, n - at);
        if (got < 0) {
          if (errno == EINTR)
            continue;
          // Kept in a variable because later calls may change errno before the loop has ended.
          failure = errno;
          break;
        }
        if (got == 0) {
          at_end = true;
          break;
        }
        at += static_cast<std::size_t>(got);
      }
      return at;
    });
  }
  if (failure != 0)
    return std::unexpected(std::strerror(failure));
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content) {
  // The span points at the parameter itself, which lives until the call returns.
  return write_file(path, std::span<const std::string_view>(&content, 1));
}

namespace {

// Writes every piece to `fd`; errno's description when a write fails.
std::expected<void, std::string> write_all(int fd, std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    // A write may take fewer bytes than offered; the rest of the piece is offered again. Empty
    // pieces cause no write.
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(std::strerror(errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return {};
}

} // namespace

// An existing file is emptied at the open, so a failure later leaves it short. Callers that must
// keep the old content until the new is complete use write_file_atomic.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::string_view> pieces) {
  // Written straight to the descriptor: no stream buffer to fill and copy, and the pieces of
  // one file need not be joined first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(std::strerror(errno));
  if (auto written = write_all(fd, pieces); !written) {
    ::close(fd);
    // The error text was made before the close, so the close cannot change which failure is
    // reported.
    return written;
  }
  // Some file systems report a delayed write failure only here, so the result counts as part of
  // the write.
  if (::close(fd) != 0)
    return std::unexpected(std::strerror(errno));
  return {};
}

namespace {
// Read with relaxed order in write(): the flag stands alone and publishes no other data.
std::atomic<bool> unnamed_files_allowed{true};
} // namespace

void UnnamedFile::allow(bool allowed) { unnamed_files_allowed.store(allowed); }

std::expected<std::optional<UnnamedFile>, std::string>
UnnamedFile::write(const std::filesystem::path& folder, std::string_view content) {
  // The file is named through its descriptor's entry under /proc, which needs no privilege.
  static const bool nameable = ::access("/proc/self/fd", X_OK) == 0;
  if (!nameable || !unnamed_files_allowed.load(std::memory_order_relaxed))
    return std::nullopt;
  // O_TMPFILE takes the folder, not a file name. Without O_EXCL the file may still be linked to a
  // name later, which name() depends on.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Not every file system holds unnamed files, and descriptors are not unlimited.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == EMFILE ||
        errno == ENFILE)
      return std::nullopt;
    return std::unexpected(std::strerror(errno));
  }
  // From here the object owns the descriptor, so the error return below closes it and the nameless
  // content goes with it.
  UnnamedFile file(fd);
  if (auto written = write_all(fd, std::span<const std::string_view>(&content, 1)); !written)
    return std::unexpected(written.error());
  return std::optional<UnnamedFile>(std::move(file));
}

// Leaves -1 in the source, so exactly one object closes the descriptor.
UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Tries a direct link first and takes the detour through `replace_via` only when `path` is taken,
// because a link never replaces an existing name while a rename does. Success closes the
// descriptor, so a second call, like one on a moved-from object, gives EBADF. After a failure the
// descriptor stays open.
std::expected<void, std::string> UnnamedFile::name(const std::filesystem::path& path,
                                                   const std::filesystem::path& replace_via) {
  if (fd_ < 0)
    return std::unexpected(std::strerror(EBADF));
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // The entry under /proc is itself a symbolic link; AT_SYMLINK_FOLLOW makes the new name refer to
  // the open file instead of to that link.
  const auto link_as = [&](const std::filesystem::path& name) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  };
  if (!link_as(path)) {
    if (errno != EEXIST)
      return std::unexpected(std::strerror(errno));
    // What a stopped process left under the spare name goes first.
    ::unlink(replace_via.c_str());
    if (!link_as(replace_via))
      return std::unexpected(std::strerror(errno));
    if (::rename(replace_via.c_str(), path.c_str()) != 0) {
      // Saved first, since the unlink may overwrite errno.
      const int err = errno;
      ::unlink(replace_via.c_str());
      return std::unexpected(std::strerror(err));
    }
  }
  ::close(std::exchange(fd_, -1));
  return {};
}

// For "a/b.json" the content goes to "a/b.json.tmp". Being in the same folder keeps the rename
// within one file system, where it replaces the old file in one step. Either failure removes the
// spare file and leaves `path` as it was.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto r = write_file(tmp, content); !r) {
    std::remove(tmp.c_str());
    return r;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    return std::unexpected(std::strerror(err));
  }
  return {};
}

bool is_plain_path(std::string_view p) {
  // Taken first because the trailing-separator test below would refuse it.
  if (p == "/")
    return true;
  if (p.empty() || p.ends_with('/') || p.find("//") != std::string_view::npos)
    return false;
  // Walks the components between separators. "/a/../b" gives an empty one, "a" and then "..",
  // which refuses it; the empty one before a leading "/" is allowed. At the last component j is
  // p.size(), so i passes the end and the loop stops.
  for (std::size_t i = 0; i <= p.size();) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const auto c = p.substr(i, j - i);
    if (c == "." || c == "..")
      return false;
    i = j + 1;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// "a\b\" becomes "a/b". The root "/" loses its only character and becomes an empty string.
std::string normalize_local_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  return out;
}

// A key for comparing, not for opening: replaced bytes no longer match the name on disk.
std::string local_path_key(const std::filesystem::path& path) {
  return normalize_local_path(path_text(path));
}

std::optional<std::string> file_name_utf8(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
    return std::nullopt;
  return name;
}

// "archive.tar.gz" gives "archive.tar". A name whose only dot comes first, such as ".bashrc", is
// returned whole.
std::optional<std::string> file_stem_utf8(const std::filesystem::path& path) {
  const auto name = file_name_utf8(path);
  if (!name)
    return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0)
    return name;
  return name->substr(0, dot);
}

// Only the part after the dot must be valid UTF-8, so a file whose stem has invalid bytes still
// gives its extension. The name "." needs no test of its own, as its dot is at position 0.
std::optional<std::string> extension_utf8(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..")
    return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext))
    return std::nullopt;
  return ext;
}

// A link whose target is missing counts as nothing there, since the status is that of the target.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

namespace {

std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return resolved;
}

} // namespace

// The cache is never refreshed: if a folder link changes later, the same object goes on giving the
// earlier answer. With "/link" leading to "/data", "/link/f" gives "/data/f", and the next file in
// "/link" needs only its own lstat.
std::optional<std::filesystem::path> CanonicalPaths::resolve(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // A relative path depends on the working directory, and these last components do not name an
  // entry that could simply be appended to the folder's canonical path.
  if (!path.is_absolute() || name.empty() || name == "." || name == "..")
    return canonical_of(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  if (S_ISLNK(st.st_mode))
    return canonical_of(path);
  // A failed folder is stored too, as an empty optional, and its paths then go through the full
  // resolution below.
  auto [it, fresh] = folders_.try_emplace(path.parent_path().native());
  if (fresh)
    it->second = canonical_of(path.parent_path());
  if (!it->second)
    return canonical_of(path);
  return *it->second / name;
}

} // namespace vellumark::utils
