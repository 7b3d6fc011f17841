#include "utils/hash.hpp"

#include "utils/sha256.hpp"
#include "utils/sha256_lanes.hpp"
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

// Files up to this size are read whole so that several can be hashed at once.
constexpr std::size_t kWholeReadLimit = 1 << 20;
// Bytes read ahead before they are hashed.
constexpr std::size_t kHashBatchBytes = 4 << 20;

} // namespace

std::expected<std::string, std::string> compute_file_hash(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("Failed to open file {}: {}", quoted(path), os_error(errno)));
  }
  const FdCloser closer{fd};
  return stream_hash(fd, path);
}

std::vector<std::expected<std::string, std::string>>
compute_file_hashes(std::span<const std::filesystem::path* const> paths) {
  std::vector<std::expected<std::string, std::string>> out(paths.size());
  // Files read whole and waiting for their hash: their index and bytes.
  std::vector<std::size_t> waiting;
  std::vector<std::string> bytes;
  std::size_t waiting_bytes = 0;
  const auto hash_waiting = [&] {
    std::vector<std::string_view> texts(bytes.begin(), bytes.end());
    auto digests = sha256_hex_many(texts);
    for (std::size_t k = 0; k < waiting.size(); ++k)
      out[waiting[k]] = std::move(digests[k]);
    waiting.clear();
    bytes.clear();
    waiting_bytes = 0;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path& path = *paths[i];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out[i] =
          std::unexpected(fmt::format("Failed to open file {}: {}", quoted(path), os_error(errno)));
      continue;
    }
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kWholeReadLimit) {
      out[i] = stream_hash(fd, path);
      continue;
    }
    // The size is a hint: the file is read to its end, as a stream would be.
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    bool failed = false;
    while (true) {
      if (have == text.size())
        text.resize(text.size() * 2);
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        out[i] = read_failure(path, errno);
        failed = true;
        break;
      }
      if (n == 0)
        break;
      have += static_cast<std::size_t>(n);
    }
    if (failed)
      continue;
    text.resize(have);
    waiting_bytes += have;
    waiting.push_back(i);
    bytes.push_back(std::move(text));
    if (waiting_bytes >= kHashBatchBytes)
      hash_waiting();
  }
  hash_waiting();
  return out;
}

std::expected<std::string, std::string> get_file_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("Failed to get metadata for {}: {}", quoted(path), os_error(errno)));
  }
  // Linux always supplies st_mtim; the "cannot supply it" case of other platforms has no
  // counterpart here.
  return format_rfc3339_utc(from_unix_seconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

} // namespace vellumark::utils
