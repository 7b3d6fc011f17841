// One message body, HTML or plain text, as it comes from a mail service.
#include "convert/mail/email.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumark::convert::email_body_to_markdown(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
