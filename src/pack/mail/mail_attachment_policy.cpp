/*
 * Puts mail attachment entries from Gmail and Graph into one candidate record and judges them from
 * that metadata alone. The caller carries the results between steps: the extension derived from
 * the name or MIME type goes into the filter together with the caller's own answer on whether that
 * type is supported, and also into the temporary file's path. The functions keep no state between
 * calls. The temporary name's prefix ties the path builder to the sweep, which finds leftovers by
 * it.
 */
#include "pack/mail/mail_attachment_policy.hpp"

#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include <unistd.h>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

// Used for both naming and sweeping; after a change, files left under the earlier prefix would no
// longer be found.
constexpr std::string_view kTempPrefix = "email_att_";

// Plain ranges do not depend on the locale, and the bytes of a multi-byte UTF-8 character fall
// outside all three.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first `limit` ASCII letters and digits of `text`.
std::string alnum_prefix(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    // The limit counts characters kept, not read: "a-b-c" with limit 2 gives "ab".
    if (out.size() == limit)
      break;
    if (is_ascii_alnum(c))
      out.push_back(c);
  }
  return out;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string_view extension_after_last_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".pdf" gives nothing, while "a.tar.gz"
  // gives "gz". The result is a view into the argument.
  if (dot == std::string_view::npos || dot == 0)
    return {};
  return name.substr(dot + 1);
}

} // namespace

std::optional<EmailAttachmentCandidate>
EmailAttachmentCandidate::from_gmail(std::string_view message_id,
                                     const convert::MailAttachment& attachment) {
  if (!attachment.id)
    return std::nullopt;
  // Kind and inline flag keep their defaults here, so the filter's first three rules do not fire
  // for these candidates.
  EmailAttachmentCandidate c;
  c.size = attachment.size;
  c.message_id = std::string(message_id);
  c.attachment_id = *attachment.id;
  c.filename = attachment.filename;
  c.mime_type = attachment.mime_type;
  return c;
}

std::vector<EmailAttachmentCandidate>
candidates_from_graph(std::string_view message_id,
                      const std::vector<microsoft::GraphAttachmentItem>& items) {
  std::vector<EmailAttachmentCandidate> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    EmailAttachmentCandidate c;
    c.size = item.size ? std::optional<std::int64_t>(*item.size) : std::nullopt;
    c.message_id = std::string(message_id);
    c.attachment_id = item.id;
    c.filename = item.name.value_or("attachment");
    c.mime_type = item.content_type.value_or("application/octet-stream");
    c.reference_url = item.source_url;
    c.is_inline = item.is_inline.value_or(false);
    const std::string_view tag = item.odata_type;
    // The type tag carries a namespace before the name, hence the substring search. An
    // unrecognised tag leaves the kind as File.
    if (tag.find("fileAttachment") != std::string_view::npos)
      c.kind = EmailAttachmentKind::File;
    else if (tag.find("itemAttachment") != std::string_view::npos)
      c.kind = EmailAttachmentKind::Item;
    else if (tag.find("referenceAttachment") != std::string_view::npos)
      c.kind = EmailAttachmentKind::Reference;
    out.push_back(std::move(c));
  }
  return out;
}

std::string attachment_size_limit_reason() {
  return fmt::format("exceeds {} MB size limit", kMaxAttachmentMegabytes);
}

AttachmentFilterDecision evaluate_attachment_filter(const EmailAttachmentCandidate& c,
                                                    std::string_view extension, bool supported) {
  using Action = AttachmentFilterDecision::Action;
  // Kind is tested before the inline flag, so an inline embedded item is still listed as metadata
  // instead of being skipped.
  if (c.kind == EmailAttachmentKind::Item)
    return {Action::MetadataOnly, "embedded item (not a file)"};
  if (c.kind == EmailAttachmentKind::Reference)
    return {Action::MetadataOnly, "cloud reference (no downloadable bytes)"};
  if (c.is_inline)
    return {Action::Skip, "inline attachment"};
  // An undeclared size passes both size rules, and so does exactly 26214400 bytes.
  if (c.size && *c.size > kMaxAttachmentBytes)
    return {Action::Skip, attachment_size_limit_reason()};
  if (c.size && *c.size < kSmallImageBytes && utils::ascii_lower(c.mime_type).starts_with("image/"))
    return {Action::Skip, "small image (likely signature or tracking pixel)"};
  if (!extension.empty()) {
    if (supported)
      return {Action::Convert, {}};
    return {Action::Skip, fmt::format("unsupported type (.{})", extension)};
  }
  return {Action::Skip, "unknown file type"};
}

std::string safe_attachment_extension(std::string_view filename, std::string_view mime_type) {
  // Cleaning first confines the dot search to the last path part: "a.b/readme" has no extension,
  // where the raw text would give "breadme".
  const std::string name = sanitize_attachment_basename(filename);
  std::string ext = utils::ascii_lower(alnum_prefix(extension_after_last_dot(name), 16));
  if (!ext.empty())
    return ext;
  static const std::pair<std::string_view, std::string_view> kByType[] = {
      {"text/csv", "csv"},
      {"text/html", "html"},
      {"text/plain", "txt"},
      {"application/pdf", "pdf"},
      {"application/json", "json"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
  };
  const std::string type = utils::ascii_lower(mime_type);
  for (const auto& [known, extension] : kByType) {
    if (type == known)
      return std::string(extension);
  }
  return {};
}

std::string sanitize_attachment_basename(std::string_view filename) {
  std::string slashed(filename);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Without a slash, rfind returns npos and adding 1 wraps to 0, which keeps the whole name. A
  // trailing slash leaves nothing, and the fallback name applies.
  const std::string_view last = std::string_view(slashed).substr(slashed.rfind('/') + 1);
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    // Decoding advances the index, so the loop header has no increment. Testing raw bytes instead
    // would damage letters such as "À", whose second byte is 0x80.
    const char32_t cp = utils::decode_utf8_at(last, i);
    if (is_control(cp))
      out.push_back('_');
    else
      utils::append_utf8(out, cp);
  }
  // Trimming follows the replacement, so a leading tab survives as "_".
  std::string trimmed(utils::trim(out));
  return trimmed.empty() ? std::string("attachment") : trimmed;
}

fs::path email_attachment_temp_path(const fs::path& folder, std::string_view provider,
                                    std::string_view message_id, std::string_view attachment_id,
                                    std::string_view extension) {
  std::string ext = utils::ascii_lower(alnum_prefix(extension, 16));
  if (ext.empty())
    ext = "bin";
  // Provider "gmail", message "18c-f2", attachment "A_1" and extension "PDF" give
  // "email_att_gmail_18cf2_A1.pdf".
  return folder / fmt::format("{}{}_{}_{}.{}", kTempPrefix, alnum_prefix(provider, 12),
                              alnum_prefix(message_id, 32), alnum_prefix(attachment_id, 32), ext);
}

std::map<std::string, std::uint32_t>
email_message_display_numbers(const std::vector<std::pair<std::int64_t, std::string>>& messages) {
  std::vector<std::pair<std::int64_t, std::string>> sorted = messages;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::uint32_t> numbers;
  std::uint32_t n = 0;
  // Dates 200, 0, 200 for a, b, c give b=1, a=2, c=3: unknown dates come first. An id listed twice
  // keeps its later number.
  for (const auto& [date, id] : sorted)
    numbers[id] = ++n;
  return numbers;
}

void sweep_stale_email_attachment_temps(const fs::path& folder) {
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing; a failed step ends the sweep
  // early.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // The converted name serves the prefix test alone; deletion uses the original path. Matching
    // ignores age, so no file with this prefix may still be needed when the sweep runs.
    const std::string name = utils::lossy_utf8(it->path().filename().native());
    if (name.starts_with(kTempPrefix))
      (void)::unlink(it->path().c_str());
  }
}

} // namespace vellumark::pack
