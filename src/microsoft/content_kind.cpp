/*
 * Sorts a drive file into a content kind by an ordered chain of tests on its lower-cased name and
 * MIME type, and offers an extension for a kind already chosen. The first matching test wins, so
 * reordering the tests changes results. No state is kept between calls.
 */
#include "microsoft/content_kind.hpp"

#include "utils/text.hpp"

namespace vellumark::microsoft {

namespace {

// The text after the last "." of the last path component; a leading dot alone is no extension.
std::string lower_extension(std::string_view name) {
  // "docs/Report.DOCX" gives "docx"; ".env" and "Report." both give an empty string.
  const auto slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0)
    return {};
  return utils::ascii_lower(last.substr(dot + 1));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

} // namespace

MicrosoftContentKind classify_from_drive_file(const accounts::DriveFile& file,
                                              bool is_onenote_package) {
  using K = MicrosoftContentKind;
  const std::string ext = lower_extension(file.name);
  const std::string mime = utils::ascii_lower(file.mime_type);
  // Tests the whole name rather than `ext`, because a file called just ".one" has an empty
  // extension here.
  if (is_onenote_package || utils::ascii_lower(file.name).ends_with(".one"))
    return K::OneNotePackage;
  if (ext == "ppt" || ext == "pptx" || contains(mime, "presentationml") ||
      contains(mime, "powerpoint"))
    return K::Presentation;
  if (ext == "doc" || ext == "docx" || contains(mime, "wordprocessingml") ||
      mime == "application/msword")
    return K::WordDocument;
  if (ext == "xls" || ext == "xlsx" || contains(mime, "spreadsheetml") ||
      mime == "application/vnd.ms-excel")
    return K::Spreadsheet;
  // An extension not claimed above settles the kind whatever the MIME type: "book.xlsm" is
  // OtherFile. The looser MIME tests below therefore see only names without an extension.
  if (!ext.empty() || mime == "application/pdf")
    return K::OtherFile;
  if (contains(mime, "msword"))
    return K::WordDocument;
  if (contains(mime, "ms-excel"))
    return K::Spreadsheet;
  return K::Unsupported;
}

std::optional<std::string> preferred_extension_for_kind(MicrosoftContentKind kind,
                                                        std::string_view mime_type) {
  const std::string mime = utils::ascii_lower(mime_type);
  switch (kind) {
  case MicrosoftContentKind::WordDocument:
    // A MIME type that matches neither test, even an empty one, falls back to the newer format,
    // "docx".
    if (contains(mime, "wordprocessingml"))
      return "docx";
    return contains(mime, "msword") ? "doc" : "docx";
  case MicrosoftContentKind::Spreadsheet:
    if (contains(mime, "spreadsheetml"))
      return "xlsx";
    return contains(mime, "ms-excel") ? "xls" : "xlsx";
  case MicrosoftContentKind::Presentation:
    return "pdf";
  case MicrosoftContentKind::OtherFile:
    if (mime == "application/pdf")
      return "pdf";
    return std::nullopt;
  case MicrosoftContentKind::OneNotePackage:
  case MicrosoftContentKind::Unsupported:
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace vellumark::microsoft
