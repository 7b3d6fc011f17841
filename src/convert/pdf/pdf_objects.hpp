#pragma once
// Passes of the PDF converter that work on a document's objects and content streams directly:
// the repair of indirectly given stream filters, per-page decode signals, the search for text
// operators, and a minimal text reader used when the text extractor fails.
//
// None of them raises anything: every error of the object reader is caught here, and its text
// never leaves this module.

#include "convert/types.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPDF;

namespace vellumark::convert {

// A document loaded by the object reader from bytes in memory. An encrypted document is opened
// with the empty password, so its streams read decrypted.
struct PdfObjectDocument {
  std::shared_ptr<QPDF> qpdf;
  std::string_view bytes; // owned by the caller, alive as long as the document
  bool modified = false;  // the repair pass changed it
};

// Nothing when the bytes are not a loadable PDF or the empty password does not open them.
std::optional<PdfObjectDocument> load_pdf_object_document(std::string_view bytes);
// The document reads the bytes in place: a temporary would leave it dangling.
std::optional<PdfObjectDocument> load_pdf_object_document(std::string&&) = delete;

struct PdfRepairedStreams {
  std::uint64_t repaired_streams = 0;
  std::string bytes; // the repaired document written back, unencrypted, for the text extractor
};

// Replaces every indirect /Filter and /DecodeParms of a stream by the object it points to.
// Nothing when no stream needed it (the document is then untouched) or the repaired document
// could not be written out.
std::optional<PdfRepairedStreams> resolve_indirect_stream_filters(PdfObjectDocument& doc);

// One entry per page of the page tree, with non_whitespace_chars left at 0.
std::vector<PdfPageYield> pdf_page_decode_signals_from_doc(PdfObjectDocument& doc);

// True when no page shows text (or there is no page); an error when the document or a page's
// content cannot be read.
std::expected<bool, std::string> inspect_pdf_text_operators(std::string_view bytes);

// The strings shown by the text operators of every page, page texts joined by a blank line;
// nothing when no page gives text.
std::optional<std::string> extract_pdf_text_fallback(std::string_view bytes);

} // namespace vellumark::convert