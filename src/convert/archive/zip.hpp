#pragma once
// Read access to ZIP containers (EPUB, DOCX, XLSX): entries by name or index, stored, deflate,
// bzip2 and zstd, with a cap on the inflated size of one entry so that a hostile archive fails
// instead of exhausting memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace vellumark::convert {

inline constexpr std::uint64_t kDefaultZipEntryCap = 256ull * 1024 * 1024;

struct ZipError {
  enum class Kind {
    NotFound,    // no entry of that name or index
    TooLarge,    // the entry inflates past the cap
    Corrupt,     // damaged data, bad CRC, truncated archive
    Unsupported, // encryption or an unknown compression method
  };
  Kind kind = Kind::Corrupt;
  std::string message;
};

// One entry, inflated piece by piece under the same cap and checks as ZipArchive::read. It
// reads from the archive it was opened from, which must outlive it.
class ZipEntryReader {
public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to `size` bytes into `out`; 0 once the whole entry has been read and checked.
  std::expected<std::size_t, ZipError> read(char* out, std::size_t size);

private:
  friend class ZipArchive;
  ZipEntryReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ZipArchive {
public:
  // The error is a one-line description (not a ZIP, truncated, unreadable).
  static std::expected<ZipArchive, std::string> open_file(const std::filesystem::path& path);
  static std::expected<ZipArchive, std::string> open_memory(std::string bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::size_t size() const;
  std::optional<std::string> name_at(std::size_t index) const;
  std::vector<std::string> names() const;
  // Exact name match, or ASCII case-insensitive when asked.
  std::optional<std::size_t> index_of(std::string_view name, bool ignore_case = false) const;
  bool contains(std::string_view name) const { return index_of(name).has_value(); }
  // The declared inflated size.
  std::optional<std::uint64_t> declared_size(std::size_t index) const;

  std::expected<ZipEntryReader, ZipError> open_entry(std::size_t index,
                                                     std::uint64_t cap = kDefaultZipEntryCap) const;
  std::expected<std::string, ZipError> read(std::size_t index,
                                            std::uint64_t cap = kDefaultZipEntryCap) const;
  std::expected<std::string, ZipError> read(std::string_view name,
                                            std::uint64_t cap = kDefaultZipEntryCap) const;

private:
  ZipArchive() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vellumark::convert