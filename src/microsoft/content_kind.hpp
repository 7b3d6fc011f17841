#pragma once
// How the pack build fetches a selected OneDrive file, decided from its name and MIME type alone:
// the file itself, a PDF rendition, or not at all; and the extension for a fetched file whose
// name carries none.

#include "accounts/cloud_file_records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::microsoft {

enum class MicrosoftContentKind {
  WordDocument,   // fetched unchanged
  Spreadsheet,    // fetched unchanged
  Presentation,   // fetched as a PDF rendition
  OneNotePackage, // not a file: its pages come from the OneNote list
  OtherFile,      // fetched unchanged, converted by its extension
  Unsupported,    // no extension and a MIME type that tells nothing usable
};

MicrosoftContentKind classify_from_drive_file(const accounts::DriveFile& file,
                                              bool is_onenote_package);

// Lower case, without the dot; nothing when the kind has no extension to offer.
std::optional<std::string> preferred_extension_for_kind(MicrosoftContentKind kind,
                                                        std::string_view mime_type);

} // namespace vellumark::microsoft
