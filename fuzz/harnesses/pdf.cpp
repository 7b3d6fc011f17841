// A PDF file, through the object reader and the text library.
#include "convert/pdf/pdf.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vellumark::fuzz::write_scratch(".pdf", data, size);
  (void)vellumark::convert::convert_pdf_file_to_result(path, {});
  return 0;
}
