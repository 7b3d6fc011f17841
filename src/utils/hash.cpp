/*
 * Takes a local file's size, SHA-256 digest and modification time, and wraps each failure in a
 * message with the quoted path and, mostly, the system's error number. The digest comes from
 * reading an open descriptor to its end in blocks. Size and time come from one status structure,
 * so a stamp describes a single moment; get_file_modified_time is a view of that same stamp.
 */
#include "utils/hash.hpp"

#include "utils/regular_file.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::utils {

namespace {

std::string quoted(const std::filesystem::path& path) {
  return debug_quote(path.string());
}

// ENOENT, for instance, reads "No such file or directory (os error 2)" in the default locale.
std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

} // namespace

std::expected<std::uint64_t, std::string> get_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("Failed to get metadata for {}: {}", quoted(path), os_error(errno)));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Closes the descriptor when the scope ends. It must not be copied, or the same descriptor would
// be closed twice.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

std::unexpected<std::string> read_failure(const std::filesystem::path& path, int err) {
  return std::unexpected(fmt::format("Failed to read file {}: {}", quoted(path), os_error(err)));
}

// The rest of an open file through one 64 KiB buffer.
std::expected<std::string, std::string> stream_hash(int fd, const std::filesystem::path& path) {
  Sha256 digest;
  // Most files take one read and the end-of-file read.
  std::array<char, 65536> buffer;
  while (true) {
    // Starts at the descriptor's current position. A file of 100000 bytes typically arrives as
    // 65536, then 34464, then 0; a shorter read changes nothing, since only the n bytes received
    // enter the digest.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return read_failure(path, errno);
    }
    if (n == 0)
      break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

} // namespace

// open_regular_file reports failures as text, so a folder is recognised by comparing that text
// with the one for EISDIR; changing the wording there would turn this case into an open failure.
std::expected<std::string, std::string> compute_file_hash(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  // A folder opens and fails at its first read, as the system reports it.
  if (!opened && opened.error() == std::strerror(EISDIR))
    return read_failure(path, EISDIR);
  if (!opened)
    return std::unexpected(fmt::format("Failed to open file {}: {}", quoted(path), opened.error()));
  // Declared before the hashing starts, so read errors close the file too.
  const FdCloser closer{*opened};
  const int fd = *opened;
  return stream_hash(fd, path);
}

// Two failures can come out: that of the status call, returned here, and that of formatting the
// time, carried inside stamp->modified.
std::expected<std::string, std::string> get_file_modified_time(const std::filesystem::path& path) {
  auto stamp = get_file_stamp(path);
  if (!stamp)
    return std::unexpected(std::move(stamp.error()));
  return std::move(stamp->modified);
}

// Makes no system call: `path` serves only the error text, so a caller that already holds a status
// can use it without a second lookup.
FileStamp file_stamp(const std::filesystem::path& path, const struct stat& status) {
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  // Linux always supplies st_mtim; the "cannot supply it" case of other platforms has no
  // counterpart here.
  stamp.modified = format_rfc3339_utc(UnixTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec});
  // A time that cannot be formatted is an error of this field alone; the size stays usable.
  if (!stamp.modified) {
    stamp.modified = std::unexpected(fmt::format("Failed to get modified time for {}: {}",
                                                 quoted(path), stamp.modified.error()));
  }
  return stamp;
}

std::expected<FileStamp, std::string> get_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("Failed to get metadata for {}: {}", quoted(path), os_error(errno)));
  }
  return file_stamp(path, st);
}

} // namespace vellumark::utils
