#pragma once
// The message count of a selected mail thread, asked of the mail services: what the inputs
// snapshot records, what the export gate recounts, what the export baseline and the summary scan
// compare.

#include "handler/app_handle.hpp"
#include "pack/staging/inputs_snapshot.hpp"

namespace vellumark::pack {

// Gmail threads count the messages of the whole thread; Outlook conversations count every page of
// the conversation's listing, so a conversation of more than one page that grows is noticed.
MailThreadMessageCounter mail_thread_message_counter(handler::AppHandle& app);

} // namespace vellumark::pack