// A mail thread record as the pack build assembles it (any JSON the fuzzer makes).
#include "convert/mail/email.hpp"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto thread = nlohmann::json::parse(data, data + size, nullptr, false);
  if (thread.is_discarded())
    return 0;
  (void)vellumark::convert::convert_email_thread_to_markdown(thread);
  return 0;
}
