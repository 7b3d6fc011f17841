#pragma once
// The PDF text extractor: plain page text and positioned characters of a document held in
// memory. The only place that talks to the extraction library; its diagnostics are silenced.

#include "convert/pdf/pdf_layout.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

// Sets up the extraction library once per process. Every entry point below calls it; calling
// it at start-up, before worker threads exist, avoids a first-use race on its global state.
void init_pdf_text_extractor();

struct PdfPlainText {
  std::string whole;              // the document's text, pages separated by a form feed
  std::vector<std::string> pages; // the text of each page, in page order
};

class PdfTextDocument {
public:
  // Opens the bytes (which must outlive the document), trying the empty password when the
  // document is encrypted.
  static std::expected<PdfTextDocument, std::string> open(std::string_view bytes);

  PdfTextDocument(PdfTextDocument&&) noexcept;
  PdfTextDocument& operator=(PdfTextDocument&&) noexcept;
  ~PdfTextDocument();

  int page_count() const;
  std::expected<PdfPlainText, std::string> plain_text();
  // Every shown string of every page with its position, reported to `receiver`.
  std::expected<void, std::string> positioned_characters(PdfWordPositionOutput& receiver);

  // Both of the above in one pass over the pages. `page_done` runs after each page has been
  // reported to `receiver` (it may take the finished page out). A failure inside the receiver
  // or `page_done` stops the positions only: `positions_ok` turns false and the text goes on.
  std::expected<PdfPlainText, std::string>
  plain_text_and_positions(PdfWordPositionOutput& receiver,
                           const std::function<void(PdfWordPositionOutput&)>& page_done,
                           bool& positions_ok);

private:
  struct Impl;
  explicit PdfTextDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The runs of every page; an error (and no pages) when the pass fails anywhere.
std::expected<std::vector<PdfPageSpatialWordRuns>, std::string>
extract_pdf_spatial_word_runs_from_doc(PdfTextDocument& doc);

} // namespace vellumark::convert