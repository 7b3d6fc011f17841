#pragma once
// A small ZIP writer for test fixtures: entries stored, deflated, bzip2- or zstd-compressed, with
// the option to lie about sizes or damage the data, which no ordinary archiver would do.

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

// Raw deflate, as a ZIP entry holds it, of what is fed piece by piece, with the CRC and the size
// of all that was fed: for inputs too large to hold whole.
class DeflateStream {
public:
  explicit DeflateStream(int level) {
    deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  }
  ~DeflateStream() { deflateEnd(&zs_); }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  void feed(std::string_view data, int flush = Z_NO_FLUSH) {
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    size += data.size();
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
      zs_.avail_out = static_cast<uInt>(chunk_.size());
      deflate(&zs_, flush);
      out.append(chunk_.data(), chunk_.size() - zs_.avail_out);
    } while (zs_.avail_out == 0);
  }

  std::string out;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;

private:
  z_stream zs_{};
  std::string chunk_ = std::string(std::size_t{1} << 16, '\0');
};

class ZipWriter {
public:
  enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

  struct Options {
    Method method = Method::Deflate;
    // When set, written as the declared inflated size instead of the real one.
    std::optional<std::uint32_t> declared_size;
    bool corrupt_crc = false;
  };

  void add(std::string name, std::string_view data, Options options) {
    Entry e;
    e.name = std::move(name);
    e.method = options.method;
    e.crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    if (options.corrupt_crc)
      e.crc ^= 0xFFFFFFFFu;
    e.size = options.declared_size.value_or(static_cast<std::uint32_t>(data.size()));
    e.compressed = compress(data, options.method);
    append(std::move(e));
  }
  void add(std::string name, std::string_view data, Method method = Method::Deflate) {
    add(std::move(name), data, Options{method, std::nullopt, false});
  }

  // An entry whose data is already compressed, for inputs too large to hold in memory.
  void add_compressed(std::string name, Method method, std::string compressed, std::uint32_t crc,
                      std::uint32_t size) {
    Entry e;
    e.name = std::move(name);
    e.method = method;
    e.crc = crc;
    e.size = size;
    e.compressed = std::move(compressed);
    append(std::move(e));
  }

  // A deflated entry of `head`, then `mebibytes` MiB of `unit` over and over (its length divides
  // 1 MiB), then `tail`, made without holding or compressing the whole: after a full flush the
  // compressed form of one mebibyte is the same every time, so it is written once and repeated.
  void add_repeated(std::string name, std::string_view head, std::string_view unit,
                    std::size_t mebibytes, std::string_view tail) {
    std::string chunk;
    while (chunk.size() < (std::size_t{1} << 20))
      chunk += unit;
    chunk.resize(std::size_t{1} << 20);
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    auto piece = [&](std::string_view data, int flush) {
      std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      out.resize(out.size() - z.avail_out);
      return out;
    };
    std::string compressed = piece(head, Z_FULL_FLUSH);
    const std::string repeated = piece(chunk, Z_FULL_FLUSH);
    for (std::size_t i = 0; i < mebibytes; ++i)
      compressed += repeated;
    compressed += piece(tail, Z_FINISH);
    deflateEnd(&z);
    auto crc_of = [](std::string_view data) {
      return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    };
    uLong crc = crc_of(head);
    const uLong one = crc_of(chunk);
    for (std::size_t i = 0; i < mebibytes; ++i)
      crc = crc32_combine(crc, one, static_cast<z_off_t>(chunk.size()));
    crc = crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
    add_compressed(std::move(name), Method::Deflate, std::move(compressed),
                   static_cast<std::uint32_t>(crc),
                   static_cast<std::uint32_t>(head.size() + (mebibytes << 20) + tail.size()));
  }

  std::string finish() {
    const auto cd_start = static_cast<std::uint32_t>(out_.size());
    for (const auto& e : entries_) {
      put32(0x02014b50);
      put16(63); // made by
      put_header_common(e);
      put16(0); // comment length
      put16(0); // disk
      put16(0); // internal attributes
      put32(0); // external attributes
      put32(e.offset);
      out_ += e.name;
    }
    const auto cd_size = static_cast<std::uint32_t>(out_.size()) - cd_start;
    put32(0x06054b50);
    put16(0);
    put16(0);
    put16(static_cast<std::uint16_t>(entries_.size()));
    put16(static_cast<std::uint16_t>(entries_.size()));
    put32(cd_size);
    put32(cd_start);
    put16(0);
    return out_;
  }

private:
  struct Entry {
    std::string name;
    Method method;
    std::uint32_t crc = 0, size = 0, offset = 0;
    std::string compressed;
  };

  void append(Entry e) {
    e.offset = static_cast<std::uint32_t>(out_.size());
    put32(0x04034b50);
    put_header_common(e);
    out_ += e.name;
    out_ += e.compressed;
    entries_.push_back(std::move(e));
  }

  static std::string compress(std::string_view data, Method method) {
    switch (method) {
    case Method::Stored:
      return std::string(data);
    case Method::Deflate: {
      z_stream zs{};
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return out;
    }
    case Method::Bzip2: {
      unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
      std::string out(len, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 failed");
      }
      out.resize(len);
      return out;
    }
    case Method::Zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n))
        throw std::runtime_error("zstd failed");
      out.resize(n);
      return out;
    }
    }
    return {};
  }

  void put_header_common(const Entry& e) {
    put16(e.method == Method::Zstd ? 63 : 20); // version needed
    put16(0x0800);                             // UTF-8 names
    put16(static_cast<std::uint16_t>(e.method));
    put16(0);    // time
    put16(0x21); // date
    put32(e.crc);
    put32(static_cast<std::uint32_t>(e.compressed.size()));
    put32(e.size);
    put16(static_cast<std::uint16_t>(e.name.size()));
    put16(0); // extra length
  }
  void put16(std::uint16_t v) {
    out_.push_back(static_cast<char>(v & 0xFF));
    out_.push_back(static_cast<char>(v >> 8));
  }
  void put32(std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v & 0xFFFF));
    put16(static_cast<std::uint16_t>(v >> 16));
  }

  std::string out_;
  std::vector<Entry> entries_;
};

} // namespace vellumark::testing
