#pragma once
// What one string of a project's selection names. Prefixes are tested exactly, in the order of
// the enumeration below; a string that carries a known prefix but fails that form's rules falls
// through to the later tests and ends up a local path.

#include "utils/email_thread_uri.hpp"

#include <optional>
#include <string_view>

namespace vellumark::utils {

enum class SelectedItemKind {
  MailThread,   // "email-thread://microsoft/", "email-thread://google/", "gmail-thread://"
  GmailMessage, // "gmail://", older selections only
  CloudFile,    // "cloud://", "gdrive://"
  WebSource,    // "web://{source id}"
  CalibreBook,  // "calibre://{library fingerprint}/{book id}"
  EpubBook,     // "epub://{library fingerprint}/{epub id}"
  LocalPath,    // anything else, "file://" forms included
};

struct SelectedItem {
  SelectedItemKind kind = SelectedItemKind::LocalPath;
  // Account and thread of a mail thread.
  std::optional<AccountThread> thread;
  // True for an Outlook conversation.
  bool microsoft = false;
};

SelectedItem classify_selected_item(std::string_view text);

} // namespace vellumark::utils
