/*
 * Runs poppler over a PDF held in memory to get its plain text, the positions of its shown
 * characters, or both from a single interpretation of each page. Opening a document sets up
 * poppler's global state, refuses files naming implausibly large object numbers, and only then
 * lets poppler parse. Poppler calls back into an output device for each page, string and glyph;
 * PositionFeed turns those calls into default user space coordinates and passes them to the
 * receiver. Plain text arrives through a callback that appends to one string, which the page loop
 * empties before every page. Exceptions end as error strings, or as a cleared flag when only the
 * positions failed.
 */
#include "convert/pdf/pdf_poppler.hpp"

#include "utils/text.hpp"

#include <poppler/Error.h>
#include <poppler/GfxFont.h>
#include <poppler/GfxState.h>
#include <poppler/GlobalParams.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace vellumark::convert {

namespace {

// At 72 dots per inch one device unit is one PDF point, so pages are rendered without scaling.
constexpr double kDpi = 72.0;

// Installed as poppler's error callback so that messages about damaged files are dropped instead
// of printed.
void ignore_library_message(ErrorCategory, Goffset, const char*) {}

// Output callback for TextOutputDev: `stream` is the std::string given to the device's
// constructor. The text comes in pieces with an explicit length, hence the append.
void append_text(void* stream, const char* text, int len) {
  if (len > 0)
    static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(len));
}

PdfTransform from_array(const double* m) {
  return {m[0], m[1], m[2], m[3], m[4], m[5]};
}

// Applies `first`, then `then`.
PdfTransform compose(const PdfTransform& first, const PdfTransform& then) {
  // Points are row vectors, so the order of the arguments matters. Scaling by 2 and then shifting
  // by 10 in x gives a = 2 and e = 10, which takes x = 1 to 12; the other order would give 22.
  return {
      first.a * then.a + first.b * then.c,          first.a * then.b + first.b * then.d,
      first.c * then.a + first.d * then.c,          first.c * then.b + first.d * then.d,
      first.e * then.a + first.f * then.c + then.e, first.e * then.b + first.f * then.d + then.f};
}

// A matrix that cannot be inverted yields the identity, so later coordinates stay in device space
// instead of becoming infinite or NaN. Example: the flip (1, 0, 0, -1, 0, 800) has determinant -1
// and is its own inverse, with f = (0 - 800) / -1 = 800.
PdfTransform invert(const PdfTransform& m) {
  const double det = m.a * m.d - m.b * m.c;
  if (det == 0 || !std::isfinite(det))
    return {};
  return {m.d / det,
          -m.b / det,
          -m.c / det,
          m.a / det,
          (m.c * m.f - m.d * m.e) / det,
          (m.b * m.e - m.a * m.f) / det};
}

// Width of one glyph in text space (font units / 1000).
double glyph_width(const GfxState& state, CharCode code, int n_bytes) {
  const auto& font = state.getFont();
  if (!font)
    return 0;
  if (font->isCIDFont()) {
    // Composite fonts look widths up by the bytes of the character code, so the code is turned
    // back into them, high byte first: 0x0141 with two bytes becomes 01 41. The clamp keeps the
    // length between one byte and the size of the array.
    std::array<char, sizeof(CharCode)> bytes{};
    const int len = std::clamp(n_bytes, 1, static_cast<int>(bytes.size()));
    for (int i = 0; i < len; ++i) {
      bytes[static_cast<std::size_t>(i)] = static_cast<char>((code >> (8 * (len - 1 - i))) & 0xFF);
    }
    return static_cast<const GfxCIDFont&>(*font).getWidth(bytes.data(), len);
  }
  // Simple fonts have one-byte codes, which index the width table directly.
  return static_cast<const Gfx8BitFont&>(*font).getWidth(static_cast<unsigned char>(code & 0xFF));
}

// Reports the shown strings of every page, in default user space, to a PdfWordPositionOutput.
class PositionFeed {
public:
  // Keeps references to both arguments, so the document and the receiver must outlive the feed.
  PositionFeed(PDFDoc& doc, PdfWordPositionOutput& out) : doc_(doc), out_(out) {}

  void start_page(int page_num, const GfxState& state) {
    double llx = 0, lly = 0, urx = 0, ury = 0;
    // If poppler has no such page the box stays all zeros, but begin_page is still called so that
    // it pairs with end_page.
    if (Page* page = doc_.getPage(page_num)) {
      const PDFRectangle* box = page->getMediaBox();
      llx = box->x1;
      lly = box->y1;
      urx = box->x2;
      ury = box->y2;
    }
    // The state starts with the page-to-device transform; undoing it gives default user space.
    device_to_default_ = invert(from_array(state.getCTM()));
    out_.begin_page(static_cast<std::uint32_t>(std::max(page_num, 0)), llx, lly, urx, ury);
  }
  void end_page() { out_.end_page(); }
  void begin_string() { out_.begin_word(); }
  void end_string() { out_.end_word(); }

  void draw_char(const GfxState& state, double x, double y, CharCode code, int n_bytes,
                 const Unicode* u, int u_len) {
    // Worked out for every glyph because the content stream can change the current matrix within a
    // page, while device_to_default_ is fixed when the page starts. The text matrix supplies only
    // size and direction: its translation does not follow the glyphs along a string, so it is
    // replaced by the glyph's own origin.
    const PdfTransform user_to_default = compose(from_array(state.getCTM()), device_to_default_);
    PdfTransform m = compose(from_array(state.getTextMat()), user_to_default);
    // Unflipped position: the receiver applies the page flip itself.
    m.e = x * user_to_default.a + y * user_to_default.c + user_to_default.e;
    m.f = x * user_to_default.b + y * user_to_default.d + user_to_default.f;
    text_.clear();
    // One glyph may stand for several code points, as a ligature does, or for none. It is reported
    // even with empty text, so the receiver still learns its position and width.
    for (int i = 0; i < u_len; ++i) {
      const Unicode cp = u[i];
      // Surrogates and values above 0x10FFFF have no UTF-8 form, so each becomes U+FFFD and the
      // text stays valid.
      const bool valid = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
      utils::append_utf8(text_, valid ? static_cast<char32_t>(cp) : U'\uFFFD');
    }
    out_.output_character(m, glyph_width(state, code, n_bytes), state.getCharSpace(),
                          state.getFontSize(), text_);
  }

private:
  PDFDoc& doc_;
  PdfWordPositionOutput& out_;
  PdfTransform device_to_default_;
  std::string text_;
};

// Device for positions alone, with no text layout of its own. Its receiver calls are not guarded,
// so an exception from the receiver ends the whole run.
class WordPositionDevice final : public OutputDev {
public:
  WordPositionDevice(PDFDoc& doc, PdfWordPositionOutput& out) : feed_(doc, out) {}

  bool upsideDown() override { return false; }
  // Makes poppler report glyph by glyph through drawChar instead of handing over whole strings.
  bool useDrawChar() override { return true; }
  // Type 3 glyphs are small drawing programs; with this off they arrive as ordinary characters
  // rather than being executed.
  bool interpretType3Chars() override { return false; }
  // Lets poppler skip work on images and other content that is not text.
  bool needNonText() override { return false; }

  void startPage(int page_num, GfxState* state, XRef*) override {
    feed_.start_page(page_num, *state);
  }
  void endPage() override { feed_.end_page(); }
  void beginString(GfxState*, const GooString*) override { feed_.begin_string(); }
  void endString(GfxState*) override { feed_.end_string(); }
  void drawChar(GfxState* state, double x, double y, double, double, double, double, CharCode code,
                int n_bytes, const Unicode* u, int u_len) override {
    feed_.draw_char(*state, x, y, code, n_bytes, u, u_len);
  }

private:
  PositionFeed feed_;
};

// The plain-text device with the position feed riding along, so that a page is interpreted
// once for both.
class TextAndPositionDevice final : public TextOutputDev {
public:
  // The base class gets the same layout options as the device in plain_text, so both routes give
  // the same text. page_done and ok are kept by reference and must outlive the device.
  TextAndPositionDevice(std::string& text, PDFDoc& doc, PdfWordPositionOutput& out,
                        const std::function<void(PdfWordPositionOutput&)>& page_done, bool& ok)
      : TextOutputDev(&append_text, &text, false, 0, false, false), feed_(doc, out), out_(out),
        page_done_(page_done), ok_(ok) {}

  void startPage(int page_num, GfxState* state, XRef* xref) override {
    TextOutputDev::startPage(page_num, state, xref);
    guarded([&] { feed_.start_page(page_num, *state); });
  }
  // The base class goes first and writes out the page's text, so a failure in the position part
  // cannot cost it. page_done runs after the receiver's end_page, once the page is complete.
  void endPage() override {
    TextOutputDev::endPage();
    guarded([&] {
      feed_.end_page();
      if (page_done_)
        page_done_(out_);
    });
  }
  void beginString(GfxState* state, const GooString* s) override {
    TextOutputDev::beginString(state, s);
    guarded([&] { feed_.begin_string(); });
  }
  void endString(GfxState* state) override {
    TextOutputDev::endString(state);
    guarded([&] { feed_.end_string(); });
  }
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x,
                double origin_y, CharCode code, int n_bytes, const Unicode* u, int u_len) override {
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, n_bytes, u, u_len);
    guarded([&] { feed_.draw_char(*state, x, y, code, n_bytes, u, u_len); });
  }

private:
  // The first exception from the feed or from page_done switches positions off for the rest of the
  // document, while the plain text carries on. It also keeps exceptions from unwinding through
  // poppler in the middle of a page. The receiver may then hold an unfinished page, so callers
  // have to look at the flag.
  template <typename F> void guarded(F&& f) {
    if (!ok_)
      return;
    try {
      f();
    } catch (...) {
      ok_ = false;
    }
  }

  PositionFeed feed_;
  PdfWordPositionOutput& out_;
  const std::function<void(PdfWordPositionOutput&)>& page_done_;
  bool& ok_;
};

} // namespace

// Poppler's settings are global to the process, so they are made once even when several threads
// open documents together. An existing globalParams is kept and only silenced.
void init_pdf_text_extractor() {
  static std::once_flag once;
  std::call_once(once, [] {
    setErrorCallback(&ignore_library_message);
    if (!globalParams)
      globalParams = std::make_unique<GlobalParams>();
    globalParams->setErrQuiet(true);
  });
}

namespace {

// The extractor sizes its table of objects by the largest object number it meets, and when the
// cross-reference table is damaged it finds those numbers by scanning the file for "N G obj". A
// file can name any number there: a few hundred bytes naming object 9,000,025 made it allocate
// hundreds of megabytes and spend seconds filling them. A real document cannot hold more objects
// than it has bytes, so numbers far beyond that are refused before the extractor meets them.
constexpr std::uint64_t kObjectNumberAllowance = 65536;

bool is_pdf_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the run of bytes that `belongs` ending just before `end` starts (`end` when there is none).
template <typename Belongs>
std::size_t run_before(std::string_view bytes, std::size_t end, Belongs belongs) {
  while (end > 0 && belongs(bytes[end - 1]))
    --end;
  return end;
}

// Finds each `obj` and reads backward from it. In `12 0 obj` the match is at 5, the generation
// spans 3 to 4 and the number 0 to 2. The limit grows with the file: 500 bytes allow numbers up to
// 66036.
bool names_objects_beyond_its_size(std::string_view bytes) {
  const std::uint64_t limit = kObjectNumberAllowance + bytes.size();
  for (std::size_t at = bytes.find("obj"); at != std::string_view::npos;
       at = bytes.find("obj", at + 3)) {
    // "N G obj": the generation, then the object number, each after white space.
    const std::size_t gen_end = run_before(bytes, at, is_pdf_space);
    // Also skips `endobj`, where no white space stands before the match.
    if (gen_end == at)
      continue;
    const std::size_t gen_start = run_before(bytes, gen_end, is_digit);
    if (gen_start == gen_end)
      continue;
    const std::size_t num_end = run_before(bytes, gen_start, is_pdf_space);
    if (num_end == gen_start)
      continue;
    const std::size_t num_start = run_before(bytes, num_end, is_digit);
    if (num_start == num_end)
      continue;
    std::uint64_t number = 0;
    // Stops as soon as the limit is passed, so a long run of digits cannot overflow: with a limit
    // of 66036, 9000025 is given up at 90000.
    for (std::size_t i = num_start; i < num_end && number <= limit; ++i)
      number = number * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
    if (number > limit)
      return true;
  }
  return false;
}

} // namespace

struct PdfTextDocument::Impl {
  std::unique_ptr<PDFDoc> doc;
};

PdfTextDocument::PdfTextDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because deleting an Impl needs its full
// definition. A moved-from document has no Impl left and can only be assigned to or destroyed.
PdfTextDocument::PdfTextDocument(PdfTextDocument&&) noexcept = default;
PdfTextDocument& PdfTextDocument::operator=(PdfTextDocument&&) noexcept = default;
PdfTextDocument::~PdfTextDocument() = default;

// The stream reads `bytes` in place, so the caller must keep them alive as long as the returned
// document. The object number check has to precede the PDFDoc constructor, which already parses
// the cross-reference table.
std::expected<PdfTextDocument, std::string> PdfTextDocument::open(std::string_view bytes) {
  init_pdf_text_extractor();
  if (names_objects_beyond_its_size(bytes))
    return std::unexpected(std::string("unreadable"));
  try {
    // A raw new because PDFDoc takes ownership of the stream and deletes it.
    auto* stream =
        new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
    // The empty password is tried as the owner password too: some writers (AES-256 ones among
    // them) set an owner password of "" and a user password that is not.
    auto doc = std::make_unique<PDFDoc>(stream, std::optional<GooString>(GooString("")),
                                        std::optional<GooString>(GooString("")));
    // PDFDoc reports a failed load through its state, not by throwing. A password problem gets its
    // own string so that callers can tell it from damage.
    if (!doc->isOk()) {
      return std::unexpected(doc->getErrorCode() == errEncrypted ? std::string("encrypted")
                                                                 : std::string("unreadable"));
    }
    auto impl = std::make_unique<Impl>();
    impl->doc = std::move(doc);
    return PdfTextDocument(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("text extractor failed"));
  }
}

int PdfTextDocument::page_count() const {
  return impl_->doc->getNumPages();
}

namespace {

// `page_text` must be the very string the device appends to: displayPage fills it before
// returning, and clearing it keeps earlier pages out of the next. Pages `A\f` and `B\f` give a
// whole of `A\fB\f` and the separate texts `A` and `B`.
template <typename Device>
PdfPlainText collect_pages(PDFDoc& doc, Device& device, std::string& page_text) {
  PdfPlainText out;
  const int pages = doc.getNumPages();
  out.pages.reserve(static_cast<std::size_t>(std::max(pages, 0)));
  for (int n = 1; n <= pages; ++n) {
    page_text.clear();
    // Laid out against the media box without cropping, the same box start_page passes to the
    // receiver.
    doc.displayPage(&device, n, kDpi, kDpi, 0, true, false, false);
    out.whole += page_text;
    // Each page ends with a form feed; the page text goes without it.
    if (page_text.ends_with('\f'))
      page_text.pop_back();
    out.pages.push_back(page_text);
  }
  return out;
}

} // namespace

std::expected<PdfPlainText, std::string> PdfTextDocument::plain_text() {
  try {
    // Declared before the device, which holds a pointer to it, so that it is destroyed after the
    // device.
    std::string page_text;
    TextOutputDev device(&append_text, &page_text, false, 0, false, false);
    if (!device.isOk())
      return std::unexpected(std::string("text extractor failed"));
    return collect_pages(*impl_->doc, device, page_text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("text extractor failed"));
  }
}

// Success of the text and of the positions are separate: text can be returned while positions_ok
// is false, and the receiver's contents are then incomplete.
std::expected<PdfPlainText, std::string> PdfTextDocument::plain_text_and_positions(
    PdfWordPositionOutput& receiver, const std::function<void(PdfWordPositionOutput&)>& page_done,
    bool& positions_ok) {
  positions_ok = true;
  try {
    std::string page_text;
    TextAndPositionDevice device(page_text, *impl_->doc, receiver, page_done, positions_ok);
    if (!device.isOk())
      return std::unexpected(std::string("text extractor failed"));
    return collect_pages(*impl_->doc, device, page_text);
  } catch (const std::exception& e) {
    positions_ok = false;
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    positions_ok = false;
    return std::unexpected(std::string("text extractor failed"));
  }
}

// Interprets the pages without building plain text. On an error the receiver keeps whatever it was
// given before the failure.
std::expected<void, std::string>
PdfTextDocument::positioned_characters(PdfWordPositionOutput& receiver) {
  try {
    WordPositionDevice device(*impl_->doc, receiver);
    const int pages = impl_->doc->getNumPages();
    if (pages > 0)
      impl_->doc->displayPages(&device, 1, pages, kDpi, kDpi, 0, true, false, false);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("text extractor failed"));
  }
}

std::expected<std::vector<PdfPageSpatialWordRuns>, std::string>
extract_pdf_spatial_word_runs_from_doc(PdfTextDocument& doc) {
  PdfWordPositionOutput receiver;
  auto done = doc.positioned_characters(receiver);
  if (!done)
    return std::unexpected(done.error());
  // The explicit move is needed because a member of a local object would otherwise be copied. On
  // the error path above, pages gathered so far are dropped with the receiver.
  return std::move(receiver.pages);
}

} // namespace vellumark::convert
