// An HTML file, charset detection included.
#include "convert/web/html.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vellumark::fuzz::write_scratch(".html", data, size);
  (void)vellumark::convert::convert_html_file_to_result(path, {});
  return 0;
}
