// An XML file: plain XML, RSS, Atom and sitemaps all arrive here.
#include "convert/web/xml.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vellumark::fuzz::write_scratch(size % 2 ? ".rss" : ".xml", data, size);
  (void)vellumark::convert::convert_xml_file_to_result(path, {});
  return 0;
}
