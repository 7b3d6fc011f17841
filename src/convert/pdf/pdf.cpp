/*
 * Turns one PDF into Markdown with an outcome of success, partial or failed. The bytes are read
 * once, stream filters are repaired where possible, page signals are taken from the object
 * document, and the extractor then delivers text while each finished page is laid out. Either the
 * laid-out or the plain text is chosen, and a chain of checks follows in which the first one that
 * applies decides the result. When the extractor delivers nothing, a fallback parser tries the
 * original bytes. PdfPageAccounting carries the page counts into the result and answers
 * extraction_issue with the same missing-pages test that the converter uses.
 */
#include "convert/pdf/pdf.hpp"

#include "convert/parsing.hpp"
#include "convert/pdf/pdf_layout.hpp"
#include "convert/pdf/pdf_objects.hpp"
#include "convert/pdf/pdf_poppler.hpp"
#include "convert/pdf/pdf_text.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace vellumark::convert {

namespace {

constexpr std::uint64_t kPartialMinPages = 5;
constexpr std::uint64_t kPartialMinMissing = 3;
constexpr double kPartialMissingShare = 0.2;
constexpr std::size_t kLowSignalWords = 8;
constexpr std::uintmax_t kLargeFileBytes = 50'000;

constexpr std::string_view kImageOnlyBody =
    "This PDF appears to contain only scanned images. OCR is required.";
constexpr std::string_view kNoTextBody = "No extractable text was found in this PDF.";
constexpr std::string_view kEmptyReason = "PDF produced empty text extraction";
constexpr std::string_view kFallbackReason =
    "Primary PDF extractor failed; fallback text extraction succeeded.";
constexpr std::string_view kFallbackWarning =
    "Primary PDF extractor failed; text extracted via fallback parser. Formatting may be "
    "incomplete.";
constexpr std::string_view kFailedReason =
    "PDF extraction failed. The file may be encrypted, corrupted, or use an unsupported "
    "encoding.";

// Outcome of the missing-pages test; the flag selects the wording of the message and the issue
// code.
struct MissingPages {
  std::uint64_t missing = 0;
  bool decode_failure = false;
};

// The pages-without-text test shared by the converter and the pack build.
std::optional<MissingPages> too_many_missing_pages(const PdfPageAccounting& accounting) {
  const auto with_text =
      static_cast<std::uint64_t>(std::count_if(accounting.pages.begin(), accounting.pages.end(),
                                               [](const PdfPageYield& p) { return p.has_text(); }));
  const std::uint64_t total = accounting.total_pages;
  // The counts are unsigned: if more pages had text than total_pages states, a plain subtraction
  // would wrap to a huge number.
  const std::uint64_t missing = total > with_text ? total - with_text : 0;
  // All limits must be met together. Of 10 pages with 3 missing the share is 0.3, which is
  // reported; 3 of 15 is exactly 0.2 and is not. A document without any text page is left to the
  // converter's check for empty text, and the page minimum also rules out a division by zero.
  if (total < kPartialMinPages || missing < kPartialMinMissing || with_text < 1 ||
      static_cast<double>(missing) / static_cast<double>(total) <= kPartialMissingShare) {
    return std::nullopt;
  }
  // One affected page anywhere in the document is enough, even if that page has text.
  const bool decode_failure =
      std::any_of(accounting.pages.begin(), accounting.pages.end(),
                  [](const PdfPageYield& p) { return p.indirect_filter || p.decode_failure; });
  return MissingPages{missing, decode_failure};
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out += sep;
    out += parts[i];
  }
  return out;
}

std::uint64_t count_non_whitespace(std::string_view text) {
  std::uint64_t n = 0;
  // There is no increment in the loop header because decode_utf8_at moves i past the character it
  // reads. The count is in characters, not bytes.
  for (std::size_t i = 0; i < text.size();) {
    if (!utils::is_unicode_whitespace(utils::decode_utf8_at(text, i)))
      ++n;
  }
  return n;
}

std::vector<PdfPageYield>
build_page_yields(const std::optional<std::vector<std::string>>& texts,
                  const std::optional<std::vector<PdfPageYield>>& signals) {
  // The signals decide the page count when they exist; the texts do so only without them. With 4
  // signals and 3 texts there are 4 entries, and the last gets 0 characters and so counts as a
  // page without extracted text.
  const std::size_t n = signals ? signals->size() : texts ? texts->size() : 0;
  std::vector<PdfPageYield> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& y = out[i];
    if (signals && i < signals->size()) {
      y = (*signals)[i];
    } else {
      y.page_number = static_cast<std::uint32_t>(i + 1);
    }
    y.non_whitespace_chars = texts && i < texts->size() ? count_non_whitespace((*texts)[i]) : 0;
  }
  return out;
}

// The margin lines of every page when the layout saw every page; else none.
std::optional<std::vector<std::vector<std::string>>>
margin_lines_of(const std::vector<PdfLaidOutPage>& pages, std::size_t page_count) {
  // Margin lines are matched to pages by index, so with a different page count they could be
  // applied to the wrong page.
  if (pages.size() != page_count)
    return std::nullopt;
  std::vector<std::vector<std::string>> out;
  out.reserve(pages.size());
  for (const auto& page : pages)
    out.push_back(page.margin_lines);
  return out;
}

std::vector<std::string>
dedupe_footers(const std::vector<std::string>& pages,
               const std::optional<std::vector<std::vector<std::string>>>& margins) {
  return margins ? dedupe_pdf_slide_footers(pages, *margins) : dedupe_pdf_slide_footers(pages);
}

// Plain text of the extractor, with repeated footers removed when the pages have any.
std::string plain_text_of(const PdfPlainText& extracted,
                          const std::optional<std::vector<std::vector<std::string>>>& margins) {
  auto deduped = dedupe_footers(extracted.pages, margins);
  // When no footer was removed, the extractor's whole text is used instead of the joined pages,
  // which keeps its own separation between pages.
  if (deduped == extracted.pages)
    return normalize_pdf_text(drop_pdf_embedding_controls(extracted.whole));
  return normalize_pdf_text(drop_pdf_embedding_controls(join(deduped, "\n\n")));
}

// The laid-out text, present only when at least one page was reordered into columns or had
// marks drawn apart from their right-to-left letters, which the extractor's own text leaves
// out of place.
std::optional<std::string> laid_out_text_of(const std::vector<PdfLaidOutPage>& pages) {
  bool any_reordered = false;
  std::vector<std::string> texts;
  std::vector<std::vector<std::string>> margins;
  for (const auto& page : pages) {
    // One such page is enough to return the laid-out text of the entire document, including the
    // pages that needed no change.
    any_reordered = any_reordered || page.reordered || page.placed_marks;
    // Empty pages are skipped in both lists at once: texts and margins must stay parallel, since
    // the footer search reads them together.
    if (!page.text.empty()) {
      texts.push_back(page.text);
      margins.push_back(page.margin_lines);
    }
  }
  if (!any_reordered)
    return std::nullopt;
  return normalize_pdf_text(join(dedupe_pdf_slide_footers(texts, margins), "\n\n"));
}

bool is_large_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A size that cannot be read counts as not large, so the low-signal check is then skipped.
  // Exactly 50,000 bytes is not large either.
  return !ec && size > kLargeFileBytes;
}

struct Names {
  std::string title;
  std::string file_name;
};

Names names_of(const std::filesystem::path& path) {
  return {utils::file_stem_utf8(path).value_or("document"),
          utils::file_name_utf8(path).value_or("unknown.pdf")};
}

// Builds each result that has usable Markdown but is incomplete. The Markdown is stored twice, in
// the result and in the outcome, so it is copied into the outcome and not moved.
ConvertFileResult partial_result(const std::filesystem::path& path, const ConvertArgs& args,
                                 const Names& names, std::string_view body, std::string issue,
                                 std::string reason, std::vector<std::string> warnings,
                                 std::optional<PdfPageAccounting> accounting,
                                 ConversionErrorCode code) {
  ConvertFileResult r;
  r.markdown = render_pdf_markdown(args.profile, names.title, names.file_name, path, body);
  r.sections = build_single_section(args, r.markdown);
  r.conversion_issue = std::move(issue);
  r.outcome = OutcomePartial{r.markdown, std::move(warnings), std::move(reason),
                             std::move(accounting), code};
  return r;
}

// Last resort, reached only from fallback_result once both extractors have given no text.
ConvertFileResult failed_result(const std::filesystem::path& path, const ConvertArgs& args) {
  ConvertFileResult r;
  r.markdown =
      failure_body(path, ConversionErrorCode::PdfExtractionFailed, kFailedReason, "unknown.pdf");
  r.sections = build_single_section(args, r.markdown);
  r.conversion_issue = "pdf_extraction_failed";
  r.outcome =
      OutcomeFailed{std::string(kFailedReason), {}, ConversionErrorCode::PdfExtractionFailed};
  return r;
}

ConvertFileResult fallback_result(const std::filesystem::path& path, const ConvertArgs& args,
                                  const Names& names, std::string_view bytes) {
  std::optional<std::string> text;
  // An exception from the fallback parser is treated like missing text, so a broken file ends in a
  // failed result and does not stop the caller.
  try {
    text = extract_pdf_text_fallback(bytes);
  } catch (...) {
    text.reset();
  }
  if (!text || utils::trim(*text).empty())
    return failed_result(path, args);
  const std::string body = normalize_pdf_text(*text);
  // Checked again because normalization may remove what the first test still counted as text.
  if (body.empty())
    return failed_result(path, args);
  // Even good fallback text is reported as partial. No page accounting is passed, since this
  // parser returns one text without pages.
  return partial_result(path, args, names, body, "pdf_fallback_extraction",
                        std::string(kFallbackReason), {std::string(kFallbackWarning)}, std::nullopt,
                        ConversionErrorCode::PdfExtractionFailed);
}

} // namespace

std::optional<std::string> PdfPageAccounting::extraction_issue() const {
  const auto missing = too_many_missing_pages(*this);
  if (!missing)
    return std::nullopt;
  // Names the kind of gap, whereas the converter stores "partial_pdf" for both kinds and tells
  // them apart only in its message.
  return missing->decode_failure ? "content_stream_decode_failure" : "pages_missing_text";
}

std::string render_pdf_markdown(std::string_view profile, std::string_view title,
                                std::string_view file_name, const std::filesystem::path& path,
                                std::string_view body) {
  if (is_body_profile(profile))
    return std::string(body);
  FrontMatter fm;
  fm.title = std::string(title);
  fm.source_file = std::string(file_name);
  fm.time = utils::now_local_string();
  fm.document_type = "pdf";
  fm.tags = infer_tags(path, "pdf", title, SlugRule::Bounded);
  fm.summary = infer_summary(title, "pdf", utils::count_words(body));
  std::string out = build_frontmatter(fm);
  // A body that opens with its own level-one heading keeps it, and the title is not added as a
  // second one.
  if (!(body.size() >= 2 && body.starts_with("# "))) {
    out += "# ";
    out += title;
    out += "\n\n";
  }
  out += body;
  return out;
}

// A file that cannot be read becomes an empty buffer and takes the same path as a damaged one. If
// the object document does not load, repair and page signals are skipped, but text extraction is
// still tried.
ConvertFileResult convert_pdf_file_to_result(const std::filesystem::path& path,
                                             const ConvertArgs& args) {
  const Names names = names_of(path);
  // The file is read once; every pass below works on these bytes or on a document made from
  // them.
  const std::string bytes = utils::read_file(path).value_or(std::string());

  // Repair pass. The object document it loads also serves the page signals when nothing was
  // repaired, since it is then exactly what a fresh load would give.
  auto objects = load_pdf_object_document(bytes);
  std::optional<PdfRepairedStreams> repair;
  if (objects) {
    repair = resolve_indirect_stream_filters(*objects);
    // The repair attempt can change the document without producing repaired bytes. The page
    // signals must not describe that half-changed state, so the document is loaded afresh.
    if (!repair && objects->modified)
      objects = load_pdf_object_document(bytes);
  }
  // This is a view, not a copy: bytes and repair must stay alive and unchanged while the extractor
  // works on it.
  const std::string_view extractor_bytes = repair ? std::string_view(repair->bytes) : bytes;

  // Page signals come from the decrypted (and, when repaired, the repaired) document. They are
  // taken before the text pass so that the object document is released before it starts.
  std::optional<std::vector<PdfPageYield>> signals;
  if (objects)
    signals = pdf_page_decode_signals_from_doc(*objects);
  objects.reset();

  // Whole-document text, page texts and positioned characters come from one pass of the
  // extractor over each page. Each page is laid out as soon as it ends, so that only its text
  // is kept.
  auto doc = PdfTextDocument::open(extractor_bytes);
  std::optional<PdfPlainText> extracted;
  std::vector<PdfLaidOutPage> laid_out_pages;
  // Tells whether the positions can be used. If it stays false, the laid-out pages are ignored
  // further down, while the plain text of the same pass still counts.
  bool positions_ok = false;
  if (doc) {
    PdfWordPositionOutput receiver;
    auto text = doc->plain_text_and_positions(
        receiver,
        [&](PdfWordPositionOutput& out) {
          // The page that has just ended is the last in the receiver. Appending the layouts in
          // this order keeps their index equal to the page order, on which the margin lines rely.
          laid_out_pages.push_back(lay_out_pdf_page(out.pages.back()));
          out.pages.pop_back();
        },
        positions_ok);
    if (text)
      extracted = std::move(*text);
  }
  // The fallback receives the original bytes, not the repaired ones, and layouts collected so far
  // are dropped.
  if (!extracted)
    return fallback_result(path, args, names, bytes);

  PdfPageAccounting accounting;
  accounting.pages = build_page_yields(extracted->pages, signals);
  // The total comes from the merged list, so pages known only from the signals are included and
  // can count as missing.
  accounting.total_pages = accounting.pages.size();
  accounting.repaired_streams = repair ? repair->repaired_streams : 0;

  const std::string plain = plain_text_of(
      *extracted,
      positions_ok ? margin_lines_of(laid_out_pages, extracted->pages.size()) : std::nullopt);
  std::optional<std::string> laid_out;
  if (positions_ok)
    laid_out = laid_out_text_of(laid_out_pages);

  const std::size_t plain_words = utils::count_words(plain);
  // Guards against a layout that lost text: it must keep at least half of the plain words. With
  // 101 plain words 50 are too few and 51 are enough. If the plain text has no words, any laid-out
  // text is taken.
  const bool use_laid_out =
      laid_out && (plain_words == 0 || static_cast<double>(utils::count_words(*laid_out)) >=
                                           static_cast<double>(plain_words) / 2.0);
  const std::string& chosen = use_laid_out ? *laid_out : plain;
  const std::size_t words = utils::count_words(chosen);

  if (plain.empty()) {
    const auto inspection = inspect_pdf_text_operators(bytes);
    // An inspection that gives no answer is treated as not image-only, so the more general message
    // is used.
    const bool image_only = inspection && *inspection;
    return partial_result(path, args, names, image_only ? kImageOnlyBody : kNoTextBody,
                          image_only ? "image_only_pdf" : "no_extractable_pdf_text",
                          std::string(kEmptyReason), {}, std::move(accounting),
                          ConversionErrorCode::EmptyTextLayer);
  }

  if (const auto missing = too_many_missing_pages(accounting)) {
    // With 4 of 12 pages missing, this names both numbers. It is built before accounting is moved
    // away, and it serves as reason and as warning; the text that was found is kept.
    const std::string message = fmt::format(
        "{} of {} pages produced no extractable text ({}); extracted content is incomplete",
        missing->missing, accounting.total_pages,
        missing->decode_failure ? "content-stream decode failure"
                                : "no extractable text layer on those pages");
    return partial_result(path, args, names, chosen, "partial_pdf", message, {message},
                          std::move(accounting), ConversionErrorCode::EmptyTextLayer);
  }

  // Characters that the fonts map to nothing readable are no text either.
  if (auto reason = non_text_reason(chosen)) {
    return partial_result(path, args, names, chosen, "partial_pdf", std::move(*reason), {},
                          std::move(accounting), ConversionErrorCode::EmptyTextLayer);
  }

  // Few words alone prove nothing, since a small file may just be short. Seven words in 60,000
  // bytes give a partial result; eight words, or seven in a file of 50,000 bytes or less, pass.
  if (words < kLowSignalWords && is_large_file(path)) {
    return partial_result(path, args, names, chosen, "partial_pdf",
                          fmt::format("PDF extraction is low-signal ({} words)", words), {},
                          std::move(accounting), ConversionErrorCode::EmptyTextLayer);
  }

  std::string markdown =
      render_pdf_markdown(args.profile, names.title, names.file_name, path, chosen);
  // Success also carries the accounting, so a few missing pages below the limits and the number of
  // repaired streams remain visible to the caller.
  return success_result(std::move(markdown), args, std::nullopt, {}, std::move(accounting));
}

} // namespace vellumark::convert
