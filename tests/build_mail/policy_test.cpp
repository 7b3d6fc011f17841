// The pure parts of the mail stage: the attachment filter and names, the rows on a message, the
// navigation metadata, the progress percent and the thread record the converter reads.

#include "pack/mail/mail_attachment_policy.hpp"
#include "pack/mail/mail_attachments.hpp"
#include "pack/mail/mail_labels.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using Action = AttachmentFilterDecision::Action;

// Builds a candidate with fixed message and attachment ids. `kind` stays at its default, so a test
// that needs an item or a cloud reference sets it afterwards. An empty `size` means that the size
// is unknown, which the filter treats differently from zero or a small number.
EmailAttachmentCandidate file(std::string name, std::string mime, std::optional<std::int64_t> size,
                              bool is_inline = false) {
  EmailAttachmentCandidate c;
  c.message_id = "m";
  c.attachment_id = "a";
  c.filename = std::move(name);
  c.mime_type = std::move(mime);
  c.size = size;
  c.is_inline = is_inline;
  return c;
}

// The table pins the order of the filter's rules: kind, inline flag, upper size limit, small
// image, and last whether the type is supported. Several rows meet two rules at once, so swapping
// the rules changes the reason. The inline PDF of 40,000,000 bytes, for example, is also over the
// size limit.
TEST(AttachmentFilter, FirstRuleThatAppliesDecides) {
  auto item = file("meeting", "application/octet-stream", 10, true);
  item.kind = EmailAttachmentKind::Item;
  auto reference = file("deck.pptx", "application/octet-stream", std::nullopt);
  reference.kind = EmailAttachmentKind::Reference;
  struct Case {
    EmailAttachmentCandidate candidate;
    std::string extension;
    bool supported;
    Action action;
    std::string reason;
  };
  // The upper limit is 25 * 1024 * 1024 = 26,214,400 bytes and is inclusive: that size converts,
  // 30,000,000 does not. The small-image rule ignores the case of the MIME type and catches 10,000
  // bytes, but 16,384 bytes fall through to the type rule. An unknown size passes both size tests.
  // Without an extension to name, the last reason becomes "unknown file type".
  const std::vector<Case> cases = {
      // An item attachment is described even when it is marked inline.
      {item, "", false, Action::MetadataOnly, "embedded item (not a file)"},
      {reference, "pptx", false, Action::MetadataOnly, "cloud reference (no downloadable bytes)"},
      // Inline comes before any size test.
      {file("a.pdf", "application/pdf", 40'000'000, true), "pdf", true, Action::Skip,
       "inline attachment"},
      {file("a.pdf", "application/pdf", 30'000'000), "pdf", true, Action::Skip,
       "exceeds 25 MB size limit"},
      {file("a.pdf", "application/pdf", 26214400), "pdf", true, Action::Convert, ""},
      {file("a.pdf", "application/pdf", std::nullopt), "pdf", true, Action::Convert, ""},
      {file("logo.png", "IMAGE/PNG", 10'000), "png", false, Action::Skip,
       "small image (likely signature or tracking pixel)"},
      {file("logo.png", "image/png", 16384), "png", false, Action::Skip, "unsupported type (.png)"},
      {file("logo.png", "image/png", std::nullopt), "png", false, Action::Skip,
       "unsupported type (.png)"},
      {file("blob", "application/x-thing", 100), "", false, Action::Skip, "unknown file type"},
  };
  for (const auto& c : cases) {
    // Extension and support flag come from the row and not from the file name, so these cases do
    // not depend on how names are parsed or which converters exist.
    const auto d = evaluate_attachment_filter(c.candidate, c.extension, c.supported);
    // Several rows share a file name; the expected reason in the failure message tells them apart.
    EXPECT_EQ(d.action, c.action) << c.candidate.filename << " " << c.reason;
    EXPECT_EQ(d.reason, c.reason) << c.candidate.filename;
  }
}

TEST(AttachmentNames, ExtensionAndShownName) {
  // The name is tried first: the part after its last dot, lower-cased, stripped of characters
  // other than letters and digits, and cut to 16 characters. A leading dot alone does not start an
  // extension. If the name yields nothing, as with "dots...", the MIME type is looked up without
  // regard to case. A type with no mapping, here image/png, gives an empty string.
  const std::vector<std::tuple<std::string, std::string, std::string>> extensions = {
      {"notes", "text/plain", "txt"},
      {"report.PDF", "application/octet-stream", "pdf"},
      {"a.tar.gz", "", "gz"},
      {".bashrc", "", ""},
      {"odd.p-d_f", "", "pdf"},
      {"x.abcdefghijklmnopqrstuvwxyz", "", "abcdefghijklmnop"},
      {"", "APPLICATION/PDF", "pdf"},
      {"sheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"dots...", "text/csv", "csv"},
      {"image", "image/png", ""},
  };
  for (const auto& [name, mime, ext] : extensions)
    EXPECT_EQ(safe_attachment_extension(name, mime), ext) << name;

  // Both slash and backslash separate folders, and the part after the last one is kept; a blank
  // result becomes "attachment". Each control character turns into one underscore, including
  // U+0085, which is two bytes in UTF-8. Outer spaces go, while quotes and accented letters stay.
  // The literal with \x7f is split in two because the following "c" would otherwise be read as
  // another hex digit.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"..\\docs\\Q1 report.docx", "Q1 report.docx"},
      {"..\\evil\\report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"   ", "attachment"},
      {"", "attachment"},
      {"dir/", "attachment"},
      {"a\nb\x7f"
       "c\xC2\x85.txt",
       "a_b_c_.txt"},
      {"  caf\xC3\xA9 \"quoted\".pdf ", "caf\xC3\xA9 \"quoted\".pdf"},
  };
  for (const auto& [raw, shown] : names)
    EXPECT_EQ(sanitize_attachment_basename(raw), shown) << raw;
}

// Provider, message id, attachment id and extension are each reduced to plain characters before
// they are joined, so no separator or ".." can reach the path. In the third row provider and
// message id shrink to nothing, which leaves three underscores in a row before "etcpasswd".
TEST(AttachmentNames, TemporaryFileNeverLeavesItsFolder) {
  const fs::path folder = "/pack/tmp";
  const std::vector<std::array<std::string, 4>> cases = {
      // provider, message, attachment, extension
      {"google", "../../x", "..", ".."},
      {"microsoft", "a\nb\"c'", "AAMk+/=Zx", "PDF"},
      {"../..", "...", "/etc/passwd", "../sh"},
      {"google", std::string(40, 'm'), std::string(40, 'a'), ""},
  };
  // Matched to `cases` by index, so a new row needs an entry at the same position here. Ids are
  // cut to 32 characters, extensions are lower-cased, and an extension that ends up empty becomes
  // "bin".
  const std::vector<std::string> expected = {
      "email_att_google_x_.bin",
      "email_att_microsoft_abc_AAMkZx.pdf",
      "email_att___etcpasswd.sh",
      "email_att_google_" + std::string(32, 'm') + "_" + std::string(32, 'a') + ".bin",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [provider, message, attachment, ext] = cases[i];
    const fs::path p = email_attachment_temp_path(folder, provider, message, attachment, ext);
    // A separator surviving in any part would move the file into another folder and change the
    // parent path, even if the last component still looked right.
    EXPECT_EQ(p.parent_path(), folder) << i;
    EXPECT_EQ(p.filename().string(), expected[i]) << i;
  }
}

TEST(AttachmentNames, DisplayNumbersFollowDatesAndKeepThreadOrderOnTies) {
  // Numbers start at 1 and follow the timestamps, not the input order. Equal timestamps need a
  // stable order: "b" and "e" share 0 and get 1 and 2, "c" and "d" share 100 and get 3 and 4, and
  // "a" at 300 comes last although it was given first.
  const auto numbers =
      email_message_display_numbers({{300, "a"}, {0, "b"}, {100, "c"}, {100, "d"}, {0, "e"}});
  EXPECT_EQ(numbers, (std::map<std::string, std::uint32_t>{
                         {"b", 1}, {"e", 2}, {"c", 3}, {"d", 4}, {"a", 5}}));
}

TEST(AttachmentNames, SweepRemovesOnlyTheStepsTemporaryFiles) {
  testing::TempDir dir;
  // The sweep goes by the prefix "email_att_" that email_attachment_temp_path writes.
  // "email-att.pdf" differs from it by a hyphen and has to survive, so a change of prefix must be
  // made in both functions.
  for (const char* name : {"email_att_x.pdf", "email_att_google_m_a.bin", "email-att.pdf", "keep"})
    std::ofstream(dir.path() / name) << "x";
  sweep_stale_email_attachment_temps(dir.path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, hence the unordered match.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("email-att.pdf", "keep"));
  sweep_stale_email_attachment_temps(dir.path() / "missing"); // passes in silence
}

// Graph entries are mapped one to one and in order. The type string selects the kind, and an
// unrecognised one is treated as a file. Every candidate is given the message id passed in, as the
// entries do not carry it.
TEST(AttachmentCandidates, GraphEntriesGetKindsAndDefaults) {
  std::vector<microsoft::GraphAttachmentItem> items(4);
  // Name, MIME type and inline flag are absent here, so this entry exercises the fallbacks
  // "attachment" and "application/octet-stream".
  items[0] = {"#microsoft.graph.fileAttachment",
              "f",
              std::nullopt,
              std::nullopt,
              12,
              std::nullopt,
              std::nullopt};
  items[1] = {
      "#microsoft.graph.itemAttachment", "i", "Invite", "message/rfc822", 5, true, std::nullopt};
  items[2] = {"#microsoft.graph.referenceAttachment",
              "r",
              "deck.pptx",
              "",
              std::nullopt,
              false,
              "https://files.example/deck"};
  items[3] = {"#something.else", "o",          "x.txt",     "text/plain",
              std::nullopt,      std::nullopt, std::nullopt};
  const auto c = candidates_from_graph("msg", items);
  // Stops the test on a wrong count, because the checks below index the vector directly.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].kind, EmailAttachmentKind::File);
  EXPECT_EQ(c[0].filename, "attachment");
  EXPECT_EQ(c[0].mime_type, "application/octet-stream");
  EXPECT_EQ(c[0].size, 12);
  EXPECT_EQ(c[1].kind, EmailAttachmentKind::Item);
  EXPECT_TRUE(c[1].is_inline);
  EXPECT_EQ(c[2].kind, EmailAttachmentKind::Reference);
  EXPECT_EQ(c[2].reference_url, "https://files.example/deck");
  EXPECT_EQ(c[3].kind, EmailAttachmentKind::File);
  EXPECT_EQ(c[3].message_id, "msg");

  // Without an attachment id there is nothing to fetch by, so no candidate is made. With one, the
  // Gmail part becomes a candidate that is not inline.
  EXPECT_FALSE(EmailAttachmentCandidate::from_gmail("m", {std::nullopt, "a.pdf", "x", 3}));
  const auto g = EmailAttachmentCandidate::from_gmail("m", {"att", "a.pdf", "application/pdf", 3});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->attachment_id, "att");
  EXPECT_FALSE(g->is_inline);
}

TEST(AttachmentRows, SanitisedNamesAndOnlyTheFieldsThatApply) {
  auto reference = file("..\\deck.pptx", "application/vnd.ms-powerpoint", std::nullopt);
  reference.kind = EmailAttachmentKind::Reference;
  reference.reference_url = "https://files.example/deck";
  // Without a URI there is no placeholder, so a cloud reference is described by its reason and its
  // link. The folder part of the name is dropped, as in sanitize_attachment_basename.
  const auto cloud = attachment_row(reference, "metadata_only", std::nullopt,
                                    "cloud reference (no downloadable bytes)", false);
  EXPECT_EQ(cloud.filename, "deck.pptx");
  EXPECT_EQ(cloud.mime_type, "application/vnd.ms-powerpoint");
  EXPECT_EQ(cloud.size, std::nullopt);
  EXPECT_EQ(cloud.status, "metadata_only");
  EXPECT_EQ(cloud.skip_reason, "cloud reference (no downloadable bytes)");
  EXPECT_EQ(cloud.reference_url, "https://files.example/deck");
  EXPECT_EQ(cloud.ctx_placeholder, std::nullopt);
  EXPECT_FALSE(cloud.failed);

  const std::string uri = "email-attachment://google/acc/m/a";
  // A failed attachment keeps its placeholder, which is the URI wrapped as "{{ctx:...}}". The
  // `failed` flag is passed separately from the status text, so callers must set both to agree.
  const auto failed =
      attachment_row(file("a.pdf", "application/pdf", 9), "failed", uri, std::nullopt, true);
  EXPECT_EQ(failed.ctx_placeholder, "{{ctx:email-attachment://google/acc/m/a}}");
  EXPECT_EQ(failed.size, 9);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.skip_reason, std::nullopt);
  EXPECT_EQ(failed.reference_url, std::nullopt);
  EXPECT_EQ(failed.duplicate_of_message, std::nullopt);
  // A duplicate shares the placeholder of the content already converted, and the row names the
  // message, here number 2, that it repeats. It counts as converted although nothing was converted
  // for it again.
  const auto dup = attachment_dedup_row(file("b.pdf", "application/pdf", 9), uri, 2);
  EXPECT_EQ(dup.status, "converted");
  EXPECT_EQ(dup.ctx_placeholder, failed.ctx_placeholder);
  EXPECT_EQ(dup.duplicate_of_message, 2u);
  EXPECT_FALSE(dup.failed);
}

TEST(AttachmentRows, NavigationTypesProgressAndLabels) {
  // The lookup is case-sensitive and expects the lower-case form that safe_attachment_extension
  // returns: "PDF" falls to the default "document", as does an empty extension.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"pdf", "pdf"},       {"tsv", "spreadsheet"}, {"xlsx", "spreadsheet"},  {"htm", "text"},
      {"txt", "text"},      {"md", "markdown"},     {"markdown", "markdown"}, {"doc", "document"},
      {"docx", "document"}, {"PDF", "document"},    {"", "document"}};
  for (const auto& [ext, type] : types)
    EXPECT_EQ(make_attachment_nav_meta(ext, "n", std::nullopt).doc_type, type) << ext;
  const auto meta = make_attachment_nav_meta("pdf", "report.pdf", "attachment_timeout");
  EXPECT_EQ(meta.label, "report.pdf");
  EXPECT_EQ(meta.conversion_issue, "attachment_timeout");

  // Thread 3 of 4, first of 3 attachments: 10 + int((0.25 + 2) / 4 * 70).
  EXPECT_EQ(email_attachment_progress_percent(2, 4, 0, 3, 10, 70), 49u);
  // The last attachment of the last thread gives 10 + int((0.75 + 3) / 4 * 70) = 10 + 65. It stays
  // below the full 80, since an attachment's share is its position over the count plus one.
  EXPECT_EQ(email_attachment_progress_percent(3, 4, 2, 3, 10, 70), 75u);
  // Zero threads must yield the starting percent and not divide by zero.
  EXPECT_EQ(email_attachment_progress_percent(0, 0, 0, 0, 10, 70), 10u);

  // The id is cut to 12 characters and followed by an ellipsis, written as its three UTF-8 bytes.
  // The ellipsis is added to a short id too, as the next case shows.
  EXPECT_EQ(email_attachment_display_label("email-attachment://microsoft/a/m/" +
                                           std::string("0123456789abcdefghijklmnopqrstuvwxyzABCD")),
            "Outlook Attachment: 0123456789ab\xE2\x80\xA6");
  EXPECT_EQ(email_attachment_display_label("email-attachment://google/a/m/abcde"),
            "Gmail Attachment: abcde\xE2\x80\xA6");
  // A URI that cannot be split falls back to a general label. The two functions differ in the
  // capital of "Attachment", so their texts are not interchangeable.
  EXPECT_EQ(email_attachment_display_label("email-attachment://nope"), "Email Attachment");
  EXPECT_EQ(email_attachment_source_label("email-attachment://nope"), "Email attachment");
  EXPECT_EQ(email_attachment_source_label("email-attachment://microsoft/a/m/x"),
            "Outlook attachment");
  EXPECT_TRUE(is_email_pack_uri("email-attachment://google/a/m/x"));
  EXPECT_FALSE(is_email_thread_pack_uri("email-attachment://google/a/m/x"));
}

// Downloaded bytes: 25 MiB an attachment, 100 MiB a thread; a size exactly at a limit fits.
TEST(AttachmentLimits, DownloadedBytesWithinTheAttachmentAndThreadTotals) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t size, taken;
    std::optional<std::string> reason;
  };
  // The attachment's own limit is tested before the thread total, so 25 MiB + 1 reports the first
  // reason even when the thread is full. 25 + 75 MiB lands exactly on 100 and passes; 20 + 80 MiB
  // + 1 byte does not. An empty download adds nothing and passes a full thread.
  const std::vector<Case> cases = {
      {25 * MiB, 0, std::nullopt},
      {25 * MiB + 1, 0, "exceeds 25 MB size limit"},
      {25 * MiB, 75 * MiB, std::nullopt},
      {1, 100 * MiB, "thread total attachment size limit reached"},
      {20 * MiB, 80 * MiB + 1, "thread total attachment size limit reached"},
      {25 * MiB + 1, 100 * MiB, "exceeds 25 MB size limit"},
      {0, 100 * MiB, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(downloaded_bytes_skip_reason(c.size, c.taken), c.reason) << c.size << "+" << c.taken;
}

// A thread label needs both an account and a thread after a prefix written exactly so; the thread
// is everything after the first slash.
TEST(MailLabels, ThreadLabelsNeedAccountAndThread) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gmail-thread://acc/thr", "Email Thread: thr"},
      {"email-thread://google/acc/thr", "Email Thread: thr"},
      {"email-thread://microsoft/acc/thr", "Email Thread: thr"},
      {"email-thread://google/acc/a/b", "Email Thread: a/b"},
      {"email-thread://microsoft/", "Email Message"},
      {"email-thread://microsoft/acc", "Email Message"},
      {"email-thread://microsoft/acc/", "Email Message"},
      {"gmail-thread:///thr", "Email Message"},
      {"email-thread://google/", "Email Message"},
      {"Gmail-Thread://acc/thr", "Email Message"},
      {"email-thread://outlook/acc/thr", "Email Message"},
      {"gmail://acc/msg", "Email Message"},
      {"", "Email Message"},
  };
  for (const auto& [item, label] : cases)
    EXPECT_EQ(email_thread_display_label(item), label) << item;
}

} // namespace
} // namespace vellumark::pack
