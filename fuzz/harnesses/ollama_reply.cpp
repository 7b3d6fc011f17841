// The local model server's answer to a summary request.
#include "convert/summary/local_ai.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::convert::summary_from_answer(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
