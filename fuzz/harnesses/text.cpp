// Plain text, CSV, TSV, Markdown and code files: the first byte picks the extension, the rest is
// the file.
#include "convert/text/local.hpp"
#include "support.hpp"

#include <array>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 8> kExtensions = {
      ".txt", ".csv", ".tsv", ".md", ".json", ".log", ".liquid", ".ts"};
  if (size == 0)
    return 0;
  const auto extension = kExtensions[data[0] % kExtensions.size()];
  const auto path = vellumark::fuzz::write_scratch(extension, data + 1, size - 1);
  (void)vellumark::convert::convert_local_file_to_result(path, {});
  return 0;
}
