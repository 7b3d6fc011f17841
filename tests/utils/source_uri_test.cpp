/*
 * Feeds tables of strings to the parsers for cloud files, mail threads and attachments, to the
 * percent decoder and to the classifier that sorts a selected item into one kind. The parsers
 * answer a malformed address with an empty optional, and the classifier turns such a text into a
 * local path instead of failing. Identifiers come back as written, without decoding. The failing
 * text is printed with each check, since a table row has no name of its own.
 */
#include "utils/cloud_file_uri.hpp"
#include "utils/email_attachment_uri.hpp"
#include "utils/email_thread_uri.hpp"
#include "utils/percent_decode.hpp"
#include "utils/selected_item.hpp"

#include <gtest/gtest.h>

namespace vellumark::utils {
namespace {

TEST(CloudFileUri, ParsesTheFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<CloudFileUriParts> want;
  };
  const std::vector<Case> cases = {
      {"cloud://google/acc1/folder/file", CloudFileUriParts{"google", "acc1", "folder/file"}},
      {"cloud://microsoft/acc1/item", CloudFileUriParts{"microsoft", "acc1", "item"}},
      {"cloud://google/acc1/root", std::nullopt},
      {"cloud://google//x", std::nullopt},
      {"cloud://google/acc1/", std::nullopt},
      {"cloud://google/acc1", std::nullopt},
      {"cloud://Google/acc1/x", std::nullopt},
      {"cloud://dropbox/a/b", std::nullopt},
      {"cloud:///a/b", std::nullopt},
      // OneNote pages keep the identifier as written; an empty page is no page.
      {"cloud://microsoft/acc1/onenote/", std::nullopt},
      {"cloud://microsoft/acc1/onenote", CloudFileUriParts{"microsoft", "acc1", "onenote"}},
      {"cloud://microsoft/acc1/onenote/0-abc%21",
       CloudFileUriParts{"microsoft", "acc1", "onenote/0-abc%21"}},
      // Bytes that do not decode to UTF-8 count as written, so the page is not empty.
      {"cloud://microsoft/acc1/onenote/%FF", CloudFileUriParts{"microsoft", "acc1", "onenote/%FF"}},
      // Only Microsoft has OneNote pages: for Google it is an ordinary item path.
      {"cloud://google/acc1/onenote/", CloudFileUriParts{"google", "acc1", "onenote/"}},
      {"gdrive://acc1/root", std::nullopt},
      {"gdrive://acc1/a/b", CloudFileUriParts{"google", "acc1", "a/b"}},
      {"gdrive:///x", std::nullopt},
      {"gdrive://acc1", std::nullopt},
      {"/Users/ann/cloud://x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cloud_file_uri(c.text), c.want) << c.text;
  }
}

TEST(PercentDecode, DecodesWholeEscapesAndCopiesTheRest) {
  struct Case {
    std::string text;
    char introducer;
    std::string want;
  };
  // An escape is the introducer and two hex digits in either case; anything else is copied. In
  // "%%41" the first "%" is followed by "%4", which is not hex, so it stays and "%41" then becomes
  // "A". A plus sign is not turned into a space, and the output may be bytes that are not UTF-8.
  const std::vector<Case> cases = {
      {"a%2Fb%zz%4", '%', "a/b%zz%4"},
      {"%2f%2F%", '%', "//%"},
      {"a+b%2B", '%', "a+b+"},
      {"%FF%C3%A9", '%', "\xFF\xC3\xA9"},
      {"%%41", '%', "%A"},
      // PDF names escape with "#"; "%" is then an ordinary byte.
      {"F#69lter%41", '#', "Filter%41"},
      {"Decode#5", '#', "Decode#5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_bytes(c.text, c.introducer), c.want) << c.text;
  }
}

TEST(EmailThreadUri, SplitsAndRecognisesThreads) {
  // The split is at the first slash, so "acc1/t1/x" gives "acc1" and "t1/x". Both sides must be
  // non-empty.
  EXPECT_EQ(split_account_thread("acc1/t1/x"), (AccountThread{"acc1", "t1/x"}));
  EXPECT_EQ(split_account_thread("acc1"), std::nullopt);
  EXPECT_EQ(split_account_thread("acc1/"), std::nullopt);
  EXPECT_EQ(split_account_thread("/t"), std::nullopt);

  struct Case {
    std::string text;
    bool thread;
  };
  const std::vector<Case> cases = {
      {"gmail-thread://acc1/t1", true},
      {"gmail-thread://acc1", false},
      {"gmail-thread://acc1/", false},
      {"email-thread://google/acc1/t1", true},
      {"email-thread://google/abc", false},
      {"email-thread://google/", false},
      // The Outlook prefix alone qualifies here; the scan is stricter.
      {"email-thread://microsoft/", true},
      {"email-thread://microsoft/a/c", true},
      {"email-thread://yahoo/a/c", false},
      {"gmail://acc1/m1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_email_thread_uri(c.text), c.thread) << c.text;
  }
}

TEST(EmailAttachmentUri, ParsesFourPartsKeepingSlashesInTheLast) {
  // Only the first three slashes after the scheme divide the text, so an attachment id may contain
  // more of them.
  EXPECT_EQ(parse_email_attachment_uri("email-attachment://google/acc1/m1/a/b"),
            (EmailAttachmentUriParts{"google", "acc1", "m1", "a/b"}));
  // The provider is not checked against a list here, unlike in cloud addresses: "x" is accepted.
  EXPECT_EQ(parse_email_attachment_uri("email-attachment://x/acc1/m1/a1"),
            (EmailAttachmentUriParts{"x", "acc1", "m1", "a1"}));
  // In turn: attachment id missing, attachment id empty, provider empty, account empty, nothing
  // after the scheme, and another scheme.
  for (const char* bad : {"email-attachment://google/acc1/m1", "email-attachment://google/acc1/m1/",
                          "email-attachment:///acc1/m1/a1", "email-attachment://google//m1/a1",
                          "email-attachment://", "gmail://google/acc1/m1/a1"}) {
    EXPECT_EQ(parse_email_attachment_uri(bad), std::nullopt) << bad;
  }
}

TEST(EmailAttachmentUri, ReplacesEveryPlaceholderThatHasAnIdentifier) {
  const std::string a = "email-attachment://google/acc/m1/a1";
  const std::string b = "email-attachment://google/acc/m1/a2";
  const std::string text = "see {{ctx:" + a + "}} and {{ctx:" + b + "}}, again {{ctx:" + a + "}}";
  // Only a has an identifier. Both places where it occurs are replaced, while the placeholder of b
  // stays in the text character for character.
  const std::map<std::string, std::string> ids = {{a, "ctx_004"}};
  EXPECT_EQ(substitute_attachment_ctx_placeholders(text, ids),
            "see [ref: ctx_004] and {{ctx:" + b + "}}, again [ref: ctx_004]");
  EXPECT_EQ(substitute_attachment_ctx_placeholders(text, std::map<std::string, std::string>{}),
            text);
}

TEST(SelectedItem, ClassifiesInOrderAndFallsThroughToLocalPaths) {
  using K = SelectedItemKind;
  struct Case {
    std::string text;
    K kind;
  };
  const std::vector<Case> cases = {
      {"email-thread://microsoft/acc/conv", K::MailThread},
      {"email-thread://google/acc/t", K::MailThread},
      {"gmail-thread://acc/t", K::MailThread},
      {"gmail://acc/m", K::GmailMessage},
      {"cloud://google/acc/f", K::CloudFile},
      {"gdrive://acc/f", K::CloudFile},
      {"cloud://microsoft/acc/onenote/p%21", K::CloudFile},
      {"web://src-1", K::WebSource},
      {"calibre://fp/12", K::CalibreBook},
      {"epub://fp/ab", K::EpubBook},
      {"/Users/ann/notes.txt", K::LocalPath},
      {"file:///Users/ann", K::LocalPath},
      // Malformed forms are local paths (and normally missing ones).
      {"email-thread://microsoft/", K::LocalPath},
      {"email-thread://google/abc", K::LocalPath},
      {"cloud://dropbox/a/b", K::LocalPath},
      {"cloud://google/a/root", K::LocalPath},
      {"Web://x", K::LocalPath},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_selected_item(c.text).kind, c.kind) << c.text;
  }
  // For a mail thread the result also carries the split address. The provider goes into the
  // microsoft flag and is left out of the pair, and the thread id keeps its slash.
  const auto outlook = classify_selected_item("email-thread://microsoft/acc/c/1");
  EXPECT_TRUE(outlook.microsoft);
  EXPECT_EQ(outlook.thread, (AccountThread{"acc", "c/1"}));
  EXPECT_FALSE(classify_selected_item("gmail-thread://acc/t").microsoft);
}

} // namespace
} // namespace vellumark::utils
