// The item strings of a selection: their kind, mail threads and mail attachments.
#include "utils/selected_item.hpp"
#include "utils/email_attachment_uri.hpp"
#include "utils/email_thread_uri.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vellumark::utils::classify_selected_item(text);
  (void)vellumark::utils::is_email_thread_uri(text);
  (void)vellumark::utils::split_account_thread(text);
  (void)vellumark::utils::parse_email_attachment_uri(text);
  return 0;
}
