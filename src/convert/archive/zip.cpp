/*
 * Wraps libzip handles in movable owners and turns libzip's failures into text or ZipError values.
 * An archive starts from a file descriptor or a memory buffer; open_entry then checks size,
 * encryption and method before it hands out a reader for one entry. Whole-entry reads loop over
 * that same reader, so both ways share one cap and one set of closing checks. Zstandard entries
 * are fetched compressed and inflated with libzstd, the others come out of libzip already
 * inflated. A reader borrows the archive's zip_t, and its closing checks run only when it is read
 * until it returns 0.
 */
#include "convert/archive/zip.hpp"

#include "utils/regular_file.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::convert {

namespace {

// The method number ZIP headers carry for Zstandard. open_entry tests for it before asking libzip
// what it supports, so these entries do not depend on libzip's own zstd support.
constexpr std::uint16_t kMethodZstd = 93;

// The text is copied before zip_error_fini, which frees the buffer zip_error_strerror may have
// returned.
std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

ZipError corrupt(std::string m) {
  return {ZipError::Kind::Corrupt, std::move(m)};
}

ZipError too_large() {
  return {ZipError::Kind::TooLarge, "entry inflates past the limit"};
}

} // namespace

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  std::shared_ptr<std::string> bytes; // keeps an in-memory archive alive
  // zip_discard closes without writing anything back. It runs in the destructor body, before the
  // members go, so libzip still has `bytes` to refer to.
  ~Impl() {
    if (za != nullptr)
      zip_discard(za);
  }
};

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from archive has a null impl_ and can only be assigned to or destroyed.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open_file(const std::filesystem::path& path) {
  // Opened here, as a regular file only: libzip would block in open() on a FIFO.
  auto opened = utils::open_regular_file(path);
  if (!opened)
    return std::unexpected(opened.error());
  // Closes the original descriptor on every return below; the opened archive keeps a duplicate of
  // its own.
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0)
        ::close(fd);
    }
  } closer{*opened};
  // libzip takes an empty file for an empty archive; no ZIP writer produces one.
  struct stat st {};
  if (::fstat(closer.fd, &st) == 0 && st.st_size == 0)
    return std::unexpected(zip_error_text(ZIP_ER_NOZIP));
  int err = 0;
  // zip_fdopen owns the descriptor only when it succeeds; the retry gets a fresh one.
  auto open_fd = [&](int flags) -> zip_t* {
    const int fd = ::dup(closer.fd);
    if (fd < 0)
      return nullptr;
    // Duplicated descriptors share one file offset, so the rewind makes each attempt start at byte
    // 0 whatever the previous one read.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      ::close(fd);
      return nullptr;
    }
    zip_t* za = zip_fdopen(fd, flags, &err);
    if (za == nullptr)
      ::close(fd);
    return za;
  };
  zip_t* za = open_fd(ZIP_RDONLY | ZIP_CHECKCONS);
  if (za == nullptr) {
    // Some writers leave small inconsistencies that readers accept; retry without the check.
    za = open_fd(ZIP_RDONLY);
  }
  if (za == nullptr)
    return std::unexpected(zip_error_text(err));
  ZipArchive a;
  a.impl_ = std::make_unique<Impl>();
  a.impl_->za = za;
  return a;
}

std::expected<ZipArchive, std::string> ZipArchive::open_memory(std::string data) {
  if (data.empty())
    return std::unexpected(zip_error_text(ZIP_ER_NOZIP));
  // libzip reads straight from this buffer. Holding the string on the heap keeps its address fixed
  // when the archive object moves, even for data short enough to sit inside the string itself.
  auto bytes = std::make_shared<std::string>(std::move(data));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: it stays owned by `bytes`.
  zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (za == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // zip_open_from_source takes over the source only when it succeeds, so a failed open has to
    // free it here.
    zip_source_free(src);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  ZipArchive a;
  a.impl_ = std::make_unique<Impl>();
  a.impl_->za = za;
  a.impl_->bytes = std::move(bytes);
  return a;
}

std::size_t ZipArchive::size() const {
  // libzip reports a missing archive as -1; as 0 it makes every index check against size() fail.
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Names come back as UTF-8: libzip guesses the stored encoding and converts where needed.
std::optional<std::string> ZipArchive::name_at(std::size_t index) const {
  if (index >= size())
    return std::nullopt;
  const char* name = zip_get_name(impl_->za, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr)
    return std::nullopt;
  return std::string(name);
}

// Entries without a readable name are left out, so a position in this list is not always an
// archive index; index_of gives the real one.
std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  const std::size_t n = size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto name = name_at(i))
      out.push_back(std::move(*name));
  }
  return out;
}

// A linear scan in archive order: with duplicate names the first entry wins. The wanted name is
// lowered once, each entry's name as it is compared.
std::optional<std::size_t> ZipArchive::index_of(std::string_view name, bool ignore_case) const {
  const std::string wanted = ignore_case ? utils::ascii_lower(name) : std::string(name);
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i) {
    const char* entry = zip_get_name(impl_->za, i, ZIP_FL_ENC_GUESS);
    if (entry == nullptr)
      continue;
    if (ignore_case ? utils::ascii_lower(entry) == wanted : wanted == entry)
      return i;
  }
  return std::nullopt;
}

// Empty for a bad index or a header without a size. The number is only the header's claim, so
// readers still count what they produce.
std::optional<std::uint64_t> ZipArchive::declared_size(std::size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return std::nullopt;
  }
  return st.size;
}

// State of one entry being read. It lives on the heap, so `in_buffer`, which points into `in`,
// stays valid when the reader moves.
struct ZipEntryReader::Impl {
  zip_t* za = nullptr;
  zip_file_t* file = nullptr;
  zip_stat_t st{};
  std::uint64_t cap = 0;
  std::uint64_t produced = 0;
  bool finished = false;
  // Zstandard entries are inflated here: libzip hands over their compressed bytes.
  ZSTD_DStream* zstd = nullptr;
  std::string in;
  ZSTD_inBuffer in_buffer{nullptr, 0, 0};
  bool in_ended = false;
  // With a null buffer crc32 returns its starting value.
  uLong crc = crc32(0L, Z_NULL, 0);

  // Also serves a reader dropped halfway or after an error; finish() clears `file` before closing
  // it, so it is not closed twice.
  ~Impl() {
    if (zstd != nullptr)
      ZSTD_freeDStream(zstd);
    if (file != nullptr)
      zip_fclose(file);
  }

  // Inflates until at least one byte is out, because the caller takes 0 for the end of the entry.
  // `size` must not be 0; read() returns early for that.
  std::expected<std::size_t, ZipError> read_zstd(char* out, std::size_t size) {
    ZSTD_outBuffer ob{out, size, 0};
    while (ob.pos == 0) {
      // Refills only once the last chunk is used up, since the new one overwrites it. Both
      // positions start at 0, so the first call always reads.
      if (in_buffer.pos == in_buffer.size && !in_ended) {
        const zip_int64_t n = zip_fread(file, in.data(), in.size());
        if (n < 0)
          return std::unexpected(corrupt(zip_file_strerror(file)));
        in_ended = n == 0;
        in_buffer = {in.data(), static_cast<std::size_t>(n), 0};
      }
      const std::size_t r = ZSTD_decompressStream(zstd, &ob, &in_buffer);
      if (ZSTD_isError(r))
        return std::unexpected(corrupt(ZSTD_getErrorName(r)));
      // A call may consume input, such as a frame header, and yield nothing yet; that alone is no
      // reason to stop. A stream cut short ends here too, and finish() then compares size and CRC
      // where the header gives them.
      if (ob.pos == 0 && in_ended && in_buffer.pos == in_buffer.size)
        break; // nothing more comes out
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(ob.pos));
    return ob.pos;
  }

  // The checks that only the whole entry allows; the stored CRC of other methods is checked by
  // libzip as the last bytes are read.
  std::expected<void, ZipError> finish() {
    // Set before the checks, so read() does not touch the file again however they end.
    finished = true;
    if (zstd != nullptr) {
      if ((st.valid & ZIP_STAT_SIZE) && produced != st.size)
        return std::unexpected(corrupt("entry size does not match its header"));
      if ((st.valid & ZIP_STAT_CRC) && crc != st.crc)
        return std::unexpected(corrupt("CRC error"));
    }
    // Cleared first so the destructor does not close it a second time; zip_fclose frees the handle
    // even when it reports an error.
    zip_file_t* f = std::exchange(file, nullptr);
    if (zip_fclose(f) != 0)
      return std::unexpected(corrupt(zip_strerror(za)));
    return {};
  }
};

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::expected<std::size_t, ZipError> ZipEntryReader::read(char* out, std::size_t size) {
  Impl& s = *impl_;
  if (s.finished || size == 0)
    return 0;
  std::size_t n = 0;
  if (s.zstd != nullptr) {
    auto got = s.read_zstd(out, size);
    if (!got)
      return got;
    n = *got;
  } else {
    const zip_int64_t got = zip_fread(s.file, out, size);
    if (got < 0)
      return std::unexpected(corrupt(zip_file_strerror(s.file)));
    n = static_cast<std::size_t>(got);
  }
  // The header can lie about the size: the cap holds for what actually comes out.
  s.produced += n;
  // With a cap of 100 and 90 bytes produced, a chunk of 20 makes 110 and fails, though those bytes
  // are already in `out`. Exactly 100 passes.
  if (s.produced > s.cap)
    return std::unexpected(too_large());
  if (n == 0) {
    if (auto done = s.finish(); !done)
      return std::unexpected(done.error());
  }
  return n;
}

// Refuses what can be judged from the header before any data is read. A field counts only if its
// `valid` bit is set; an undeclared size is left to the cap in ZipEntryReader::read.
std::expected<ZipEntryReader, ZipError> ZipArchive::open_entry(std::size_t index,
                                                               std::uint64_t cap) const {
  zip_t* za = impl_->za;
  if (index >= size())
    return std::unexpected(ZipError{ZipError::Kind::NotFound, "no such entry"});
  auto impl = std::make_unique<ZipEntryReader::Impl>();
  impl->za = za;
  impl->cap = cap;
  zip_stat_init(&impl->st);
  const zip_stat_t& st = impl->st;
  if (zip_stat_index(za, index, 0, &impl->st) != 0)
    return std::unexpected(corrupt(zip_strerror(za)));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > cap)
    return std::unexpected(too_large());
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return std::unexpected(ZipError{ZipError::Kind::Unsupported, "entry is encrypted"});
  const bool zstd = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kMethodZstd;
  if (!zstd && (st.valid & ZIP_STAT_COMP_METHOD) &&
      !zip_compression_method_supported(st.comp_method, 0)) {
    return std::unexpected(
        ZipError{ZipError::Kind::Unsupported,
                 fmt::format("compression method {} is not supported", st.comp_method)});
  }
  // ZIP_FL_COMPRESSED yields the raw stored bytes, which also means libzip does not verify their
  // CRC; that is why the reader keeps its own.
  impl->file = zip_fopen_index(za, index, zstd ? ZIP_FL_COMPRESSED : 0);
  if (impl->file == nullptr)
    return std::unexpected(corrupt(zip_strerror(za)));
  if (zstd) {
    impl->zstd = ZSTD_createDStream();
    if (impl->zstd == nullptr)
      return std::unexpected(corrupt("out of memory"));
    ZSTD_initDStream(impl->zstd);
    impl->in.resize(64 * 1024);
  }
  ZipEntryReader reader;
  reader.impl_ = std::move(impl);
  return reader;
}

std::expected<std::string, ZipError> ZipArchive::read(std::size_t index, std::uint64_t cap) const {
  auto entry = open_entry(index, cap);
  if (!entry)
    return std::unexpected(entry.error());
  std::string out;
  // open_entry has already refused a declared size above the cap, so this reservation cannot
  // exceed it.
  if (const auto declared = declared_size(index))
    out.reserve(static_cast<std::size_t>(*declared));
  std::string chunk(64 * 1024, '\0');
  while (true) {
    auto n = entry->read(chunk.data(), chunk.size());
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      break;
    out.append(chunk.data(), *n);
  }
  return out;
}

std::expected<std::string, ZipError> ZipArchive::read(std::string_view name,
                                                      std::uint64_t cap) const {
  // The lookup is case-sensitive; callers that want another match use index_of and read by index.
  const auto index = index_of(name);
  if (!index) {
    return std::unexpected(ZipError{ZipError::Kind::NotFound, fmt::format("no entry {}", name)});
  }
  return read(*index, cap);
}

} // namespace vellumark::convert
