/*
 * Opens ZIP archives from disk or memory through libzip and hands out entry names, declared sizes
 * and inflated contents, with failures returned as values. Both open functions end in an Impl that
 * owns the libzip handle, and every query goes through that handle. Reading by name resolves to an
 * index first; reading by index screens the entry's metadata, then inflates it in chunks under the
 * caller's byte cap. Zstandard entries take a separate path that decodes the raw bytes with
 * libzstd and does its own size and CRC checks.
 */
#include "convert/zip.hpp"

#include "utils/text.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

namespace vellumark::core {

namespace {

// Entries with this method skip libzip's decoder and go to read_zstd.
constexpr std::uint16_t kMethodZstd = 93;

// The message belongs to the zip_error_t, so it is copied into a string before zip_error_fini
// releases it.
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

} // namespace

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  // The string sits on the heap because libzip keeps a pointer into it: moving the archive must
  // not move the characters, as it could with a short string held by value.
  std::shared_ptr<std::string> bytes; // keeps an in-memory archive alive
  // The destructor body runs before the members are destroyed, so libzip lets go of the buffer
  // while bytes still exists. Discarding also suits an archive that is only read, as nothing is
  // written back.
  ~Impl() {
    if (za != nullptr)
      zip_discard(za);
  }
};

// Defaulted below Impl's definition, because destroying the Impl needs the complete type.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open_file(const std::filesystem::path& path) {
  // libzip takes an empty file for an empty archive; no ZIP writer produces one.
  std::error_code ec;
  // A missing or unreadable path does not match here, since file_size reports failure as a huge
  // value rather than 0. It falls through to zip_open, which supplies the error text.
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0) {
    return std::unexpected(zip_error_text(ZIP_ER_NOZIP));
  }
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    // Some writers leave small inconsistencies that readers accept; retry without the check.
    za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  }
  // The second attempt overwrote err, so the message describes the lenient open, not the failed
  // consistency check.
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
  auto bytes = std::make_shared<std::string>(std::move(data));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; ownership stays with the shared string.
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
    // zip_open_from_source takes over the source only when it succeeds, so on failure it must be
    // freed here, and on success it must not be.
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
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// The name is copied out because libzip owns the returned pointer. The flag lets libzip guess the
// stored encoding and convert the name to UTF-8.
std::optional<std::string> ZipArchive::name_at(std::size_t index) const {
  if (index >= size())
    return std::nullopt;
  const char* name = zip_get_name(impl_->za, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr)
    return std::nullopt;
  return std::string(name);
}

// Entries without a readable name are left out, so a position in this list is not necessarily an
// entry index. Use index_of to get an index for read.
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

// A linear scan in archive order: with duplicate names, or names that differ only in case when
// ignore_case is set, the first entry wins.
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

// This is the size the archive claims, not a measured one; read enforces its cap on the actual
// output as well.
std::optional<std::uint64_t> ZipArchive::declared_size(std::size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return std::nullopt;
  }
  return st.size;
}

namespace {

std::expected<std::string, ZipError> read_zstd(zip_t* za, std::size_t index, const zip_stat_t& st,
                                               std::uint64_t cap) {
  // ZIP_FL_COMPRESSED yields the stored bytes undecoded, which is why the size and CRC must be
  // compared by hand below.
  zip_file_t* f = zip_fopen_index(za, index, ZIP_FL_COMPRESSED);
  if (f == nullptr)
    return std::unexpected(corrupt(zip_strerror(za)));
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  std::string out;
  std::string in(64 * 1024, '\0');
  std::string chunk(128 * 1024, '\0');
  // Starts out as a success and is only ever assigned an error; the decoded data is returned from
  // out.
  std::expected<std::string, ZipError> result;
  bool done = false;
  while (!done) {
    const zip_int64_t n = zip_fread(f, in.data(), in.size());
    if (n < 0) {
      result = std::unexpected(corrupt(zip_file_strerror(f)));
      break;
    }
    if (n == 0)
      break;
    ZSTD_inBuffer ib{in.data(), static_cast<std::size_t>(n), 0};
    // One input block can expand to many output chunks, so the decoder is called until it has
    // consumed the whole block.
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
      const std::size_t r = ZSTD_decompressStream(ds, &ob, &ib);
      if (ZSTD_isError(r)) {
        result = std::unexpected(corrupt(ZSTD_getErrorName(r)));
        // The break leaves only the inner loop; done is what stops the outer one, so that both
        // handles are still released below.
        done = true;
        break;
      }
      out.append(chunk.data(), ob.pos);
      // Checked after each chunk, so out exceeds the cap by at most one 128 KiB chunk. With a cap
      // of 100000, a first full chunk of 131072 bytes is rejected at once.
      if (out.size() > cap) {
        result =
            std::unexpected(ZipError{ZipError::Kind::TooLarge, "entry inflates past the limit"});
        done = true;
        break;
      }
    }
  }
  ZSTD_freeDStream(ds);
  zip_fclose(f);
  if (!result)
    return result;
  if ((st.valid & ZIP_STAT_SIZE) && out.size() != st.size) {
    return std::unexpected(corrupt("entry size does not match its header"));
  }
  // ZIP stores the CRC-32 of the uncompressed data, so it is computed over out.
  if (st.valid & ZIP_STAT_CRC) {
    const auto crc =
        crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    if (crc != st.crc)
      return std::unexpected(corrupt("CRC error"));
  }
  return out;
}

} // namespace

std::expected<std::string, ZipError> ZipArchive::read(std::size_t index, std::uint64_t cap) const {
  zip_t* za = impl_->za;
  if (index >= size())
    return std::unexpected(ZipError{ZipError::Kind::NotFound, "no such entry"});
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0)
    return std::unexpected(corrupt(zip_strerror(za)));
  // Turns down an entry that admits to being too large before anything is inflated. The cap is
  // inclusive: an entry of exactly cap bytes passes.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) {
    return std::unexpected(ZipError{ZipError::Kind::TooLarge, "entry inflates past the limit"});
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(ZipError{ZipError::Kind::Unsupported, "entry is encrypted"});
  }
  // Must come before the support check below, so that Zstandard entries work even where libzip was
  // built without that method.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kMethodZstd) {
    return read_zstd(za, index, st, cap);
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
    return std::unexpected(
        ZipError{ZipError::Kind::Unsupported,
                 fmt::format("compression method {} is not supported", st.comp_method)});
  }
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr)
    return std::unexpected(corrupt(zip_strerror(za)));
  std::string out;
  if (st.valid & ZIP_STAT_SIZE)
    out.reserve(static_cast<std::size_t>(st.size));
  std::string chunk(64 * 1024, '\0');
  while (true) {
    const zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
    if (n < 0) {
      // The error text belongs to the open file, so it is copied before the file is closed.
      std::string text = zip_file_strerror(f);
      zip_fclose(f);
      return std::unexpected(corrupt(std::move(text)));
    }
    if (n == 0)
      break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    // The header can lie about the size: enforce the cap on what actually comes out.
    if (out.size() > cap) {
      zip_fclose(f);
      return std::unexpected(ZipError{ZipError::Kind::TooLarge, "entry inflates past the limit"});
    }
  }
  if (zip_fclose(f) != 0)
    return std::unexpected(corrupt(zip_strerror(za)));
  return out;
}

std::expected<std::string, ZipError> ZipArchive::read(std::string_view name,
                                                      std::uint64_t cap) const {
  const auto index = index_of(name);
  if (!index) {
    return std::unexpected(ZipError{ZipError::Kind::NotFound, fmt::format("no entry {}", name)});
  }
  return read(*index, cap);
}

} // namespace vellumark::core
