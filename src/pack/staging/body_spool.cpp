/*
 * Holds a growing text in a file without a name, reached only through its descriptor. Appended
 * text gathers in a buffer of up to one mebibyte and goes to the file when the buffer is full or
 * on flush, while reads take stretches straight from the file. Reads do not look at the buffer, so
 * a flush has to come between the last append and a read. The first write error stays in the
 * object: later appends are only counted, and flush and read return it.
 */
#include "pack/staging/body_spool.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace vellumark::pack {

namespace {

// Appended text is written in pieces of this size.
constexpr std::size_t kWriteBytes = 1 << 20;

std::string errno_text() {
  return std::strerror(errno);
}

} // namespace

std::expected<BodySpool, std::string> BodySpool::open(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These two errors are the ones that show unnamed files are not supported. Others, such as a
  // missing folder, are not retried and are returned as text.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / ".body-XXXXXX").string();
    // mkostemp replaces the X characters inside name itself, so the unlink below uses the name
    // really created.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
      ::unlink(name.c_str());
  }
  if (fd < 0)
    return std::unexpected(errno_text());
  return BodySpool(fd);
}

BodySpool::BodySpool(int fd) : fd_(fd) {}

// The source is left with descriptor -1, which its destructor skips, so one object alone closes
// the file.
BodySpool::BodySpool(BodySpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), pending_(std::move(other.pending_)),
      error_(std::move(other.error_)), scan_starts_(std::move(other.scan_starts_)) {}

BodySpool& BodySpool::operator=(BodySpool&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first; overwriting its descriptor would leak it.
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    pending_ = std::move(other.pending_);
    error_ = std::move(other.error_);
    scan_starts_ = std::move(other.scan_starts_);
  }
  return *this;
}

BodySpool::~BodySpool() {
  if (fd_ >= 0)
    ::close(fd_);
}

void BodySpool::append(std::string_view text) {
  size_ += text.size();
  if (!error_.empty())
    return;
  while (!text.empty()) {
    // Direct writing needs an empty buffer, since buffered bytes come earlier in the body. With an
    // empty buffer, 2.5 MiB of text has 2 MiB written directly and the last 0.5 MiB buffered.
    if (pending_.empty() && text.size() >= kWriteBytes) {
      // A long text is written from where it is, not copied.
      const std::size_t whole = text.size() / kWriteBytes * kWriteBytes;
      std::string_view rest = text.substr(0, whole);
      while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          error_ = n < 0 ? errno_text() : "nothing was written";
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      text.remove_prefix(whole);
      continue;
    }
    if (pending_.capacity() < kWriteBytes)
      pending_.reserve(kWriteBytes);
    const std::size_t take = std::min(text.size(), kWriteBytes - pending_.size());
    pending_.append(text.substr(0, take));
    text.remove_prefix(take);
    if (pending_.size() == kWriteBytes) {
      if (auto r = flush(); !r)
        return;
    }
  }
}

std::expected<void, std::string> BodySpool::flush() {
  std::string_view rest = pending_;
  while (error_.empty() && !rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      error_ = n < 0 ? errno_text() : "nothing was written";
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The buffer is emptied after a failure too: the kept error already makes the body unreadable,
  // so the bytes would serve nothing.
  pending_.clear();
  if (!error_.empty())
    return std::unexpected(error_);
  return {};
}

std::expected<void, std::string> BodySpool::read(std::uint64_t offset, std::size_t size,
                                                 std::string& out) const {
  if (!error_.empty())
    return std::unexpected(error_);
  const std::size_t at = out.size();
  out.resize(at + size);
  std::size_t done = 0;
  // pread may give fewer bytes than asked, hence the loop. It leaves the file position alone, so
  // reading does not move where the next append is written.
  while (done < size) {
    const ssize_t n =
        ::pread(fd_, out.data() + at + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // Cuts out back to its former length, so a failed read leaves no partial stretch behind what
      // the caller already had.
      out.resize(at);
      return std::unexpected(n < 0 ? errno_text() : std::string("the body ended early"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace vellumark::pack
