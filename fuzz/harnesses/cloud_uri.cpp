// Cloud file item strings ("cloud://", "gdrive://").
#include "utils/cloud_file_uri.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::utils::parse_cloud_file_uri(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
