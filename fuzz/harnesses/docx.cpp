// A DOCX file, whole or as its document, styles and comments parts.
#include "convert/office/docx.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vellumark::fuzz::write_container(
      "docx", {"word/document.xml", "word/styles.xml", "word/comments.xml"}, data, size);
  (void)vellumark::convert::convert_docx_file_to_result(path, {});
  return 0;
}
