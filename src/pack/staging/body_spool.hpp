#pragma once
// A combined body as it is made: written in bounded pieces to a file of its own that has no name
// (it goes with its descriptor, whatever ends the build), and read back in stretches. A pack's
// body is never held whole in memory, however large the pack.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::pack {

class BodySpool {
public:
  // The file is made in `folder`, on the file system the outputs are written to.
  static std::expected<BodySpool, std::string> open(const std::filesystem::path& folder);

  BodySpool(BodySpool&& other) noexcept;
  BodySpool& operator=(BodySpool&& other) noexcept;
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool();

  // A failed write is kept and given by flush and every later read.
  void append(std::string_view text);
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }
  std::expected<void, std::string> flush();
  // Appends body[offset, offset + size) to `out`; what was appended is flushed first by the
  // caller. Several threads may read at once.
  std::expected<void, std::string> read(std::uint64_t offset, std::size_t size,
                                        std::string& out) const;

  // Offsets where a scan of the body's lines may start afresh: each is where a document's
  // declaration line begins, after the blank line before it.
  void mark_scan_start(std::uint64_t offset) { scan_starts_.push_back(offset); }
  const std::vector<std::uint64_t>& scan_starts() const { return scan_starts_; }

private:
  explicit BodySpool(int fd);

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string pending_;
  std::string error_;
  std::vector<std::uint64_t> scan_starts_;
};

} // namespace vellumark::pack