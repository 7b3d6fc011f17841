// The strict JSON reader (duplicate keys, trailing text and depth refused with line and column).
#include "utils/json.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::utils::json::parse_strict(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
