// A book of the EPUB library: its container, package document, title, authors, date and cover,
// read as the library listing does. Inputs are whole EPUB files or the package document and
// container of the sample (see support.hpp).
#include "sources/epub_library.hpp"
#include "support.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vellumark::fuzz::use_scratch_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vellumark::fuzz::write_container(
      "epub", {"OEBPS/content.opf", "META-INF/container.xml"}, data, size);
  (void)vellumark::sources::extract_epub_metadata_and_cover(path, "fuzz", "fuzz");
  return 0;
}
