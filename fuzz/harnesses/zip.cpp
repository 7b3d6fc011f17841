// The ZIP reader: every entry of an archive in memory, by index and by name, under a small cap.
#include "convert/archive/zip.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = vellumark::convert::ZipArchive::open_memory(
      std::string(reinterpret_cast<const char*>(data), size));
  if (!archive)
    return 0;
  constexpr std::uint64_t kCap = 1 << 20;
  for (std::size_t i = 0; i < archive->size() && i < 64; ++i) {
    (void)archive->declared_size(i);
    (void)archive->read(i, kCap);
    if (const auto name = archive->name_at(i)) {
      (void)archive->index_of(*name, true);
      (void)archive->read(*name, kCap);
    }
  }
  return 0;
}
