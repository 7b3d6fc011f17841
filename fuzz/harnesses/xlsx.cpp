// An XLSX file, whole or as its sheet, shared strings and workbook parts.
#include "convert/office/xlsx.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vellumark::fuzz::write_container(
      "xlsx", {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/workbook.xml"}, data, size);
  (void)vellumark::convert::convert_xlsx_file_to_result(path, {});
  return 0;
}
