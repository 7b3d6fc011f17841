/*
 * Sorts a selection string into a kind by its prefix, with stricter parsing for mail threads and
 * cloud files. The first test that succeeds returns.
 */
#include "utils/selected_item.hpp"

#include "utils/cloud_file_uri.hpp"

namespace vellumark::utils {

SelectedItem classify_selected_item(std::string_view text) {
  if (text.starts_with(kEmailThreadMicrosoftPrefix)) {
    if (auto split = split_account_thread(text.substr(kEmailThreadMicrosoftPrefix.size()))) {
      return {SelectedItemKind::MailThread, std::move(split), true};
    }
  }
  // Both Google prefixes share one result; if the split fails, google stays empty and the later
  // tests run.
  std::optional<AccountThread> google;
  if (text.starts_with(kGmailThreadPrefix)) {
    google = split_account_thread(text.substr(kGmailThreadPrefix.size()));
  } else if (text.starts_with(kEmailThreadGooglePrefix)) {
    google = split_account_thread(text.substr(kEmailThreadGooglePrefix.size()));
  }
  if (google) {
    return {SelectedItemKind::MailThread, std::move(google), false};
  }
  if (text.starts_with("gmail://")) {
    return {SelectedItemKind::GmailMessage, std::nullopt, false};
  }
  // The parser decides here, not a bare prefix test.
  if (parse_cloud_file_uri(text)) {
    return {SelectedItemKind::CloudFile, std::nullopt, false};
  }
  if (text.starts_with("web://")) {
    return {SelectedItemKind::WebSource, std::nullopt, false};
  }
  if (text.starts_with("calibre://")) {
    return {SelectedItemKind::CalibreBook, std::nullopt, false};
  }
  if (text.starts_with("epub://")) {
    return {SelectedItemKind::EpubBook, std::nullopt, false};
  }
  // The default member values make this a local path with no thread.
  return {};
}

} // namespace vellumark::utils
