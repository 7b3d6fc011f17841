// An EPUB file, whole or as its first chapter, package document and container parts.
#include "convert/web/epub.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vellumark::fuzz::write_container(
      "epub", {"OEBPS/ch1.xhtml", "OEBPS/content.opf", "META-INF/container.xml", "OEBPS/nav.xhtml"},
      data, size);
  (void)vellumark::convert::convert_epub_file_to_result(path, {});
  return 0;
}
