/*
 * Opens PDF bytes with qpdf and works on the object tree and content streams rather than on
 * laid-out text. A loaded document can be repaired in place and written back, or have its page
 * streams test-decoded to see which pages fail; both act on the same shared qpdf object, so a
 * repair made first changes what the decode test sees. The two text scans instead load their own
 * copy from bytes and parse each page's operators through callback classes. Errors thrown by qpdf
 * are caught in the public functions and become empty results, failure flags or an error string.
 */
#include "convert/pdf/pdf_objects.hpp"

#include "convert/pdf/pdf_text.hpp"
#include "utils/percent_decode.hpp"
#include "utils/text.hpp"

// qpdf 11 asks callers to declare that they use its shared pointers, not PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Count.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>
#include <tuple>

namespace vellumark::convert {

namespace {

// Stored size in bytes up to which a stream that decodes to nothing is still accepted: compressing
// empty data leaves a few bytes of header and checksum behind.
constexpr qpdf_offset_t kDecodeFailureSize = 32;

// qpdf reports through exceptions and its logger; the logger writes nowhere.
std::shared_ptr<QPDFLogger> silent_logger() {
  // A logger created for this document alone, so discarding its output leaves qpdf's shared
  // default logger as it was.
  auto logger = QPDFLogger::create();
  logger->setInfo(logger->discard());
  logger->setWarn(logger->discard());
  logger->setError(logger->discard());
  return logger;
}

// qpdf reads from the given memory without copying it, so `bytes` must outlive the returned
// object. Throws when the data cannot be loaded; callers keep the call inside a try block.
std::shared_ptr<QPDF> load_qpdf(std::string_view bytes) {
  auto q = std::make_shared<QPDF>();
  q->setLogger(silent_logger());
  q->setSuppressWarnings(true);
  q->processMemoryFile("document", bytes.data(), bytes.size(), "");
  return q;
}

std::vector<QPDFPageObjectHelper> pages_of(QPDF& q) {
  return QPDFPageDocumentHelper(q).getAllPages();
}

bool is_text_showing(std::string_view op) {
  return op == "Tj" || op == "TJ" || op == "'" || op == "\"";
}

// Ends the parse at the first text-showing operator: terminateParsing throws an exception that
// qpdf's own parser catches, so a long page is not read to its end once the answer is known.
struct TextOperatorSearch final : QPDFObjectHandle::ParserCallbacks {
  bool found = false;
  void handleObject(QPDFObjectHandle obj) override {
    if (obj.isOperator() && is_text_showing(obj.getOperatorValue())) {
      found = true;
      terminateParsing();
    }
  }
  void handleEOF() override {}
};

bool has_visible_text(std::string_view s) {
  return !utils::trim(s).empty();
}

// Operands come before their operator in a content stream, so they are collected until an operator
// arrives and dropped after it, whether or not it was a text operator. For `[(Hel) -20 (lo)] TJ`
// the strings are joined and the kerning number is skipped.
struct FallbackTextReader final : QPDFObjectHandle::ParserCallbacks {
  std::vector<QPDFObjectHandle> operands;
  std::string text;

  void handleObject(QPDFObjectHandle obj) override {
    if (!obj.isOperator()) {
      operands.push_back(obj);
      return;
    }
    const std::string op = obj.getOperatorValue();
    if (op == "Tj") {
      if (!operands.empty() && operands.front().isString()) {
        append_if_visible(pdf_bytes_to_string(operands.front().getStringValue()), false);
      }
    } else if (op == "TJ") {
      if (!operands.empty() && operands.front().isArray()) {
        std::string joined;
        for (auto& item : operands.front().getArrayAsVector()) {
          if (item.isString())
            joined += pdf_bytes_to_string(item.getStringValue());
        }
        append_if_visible(joined, false);
      }
    } else if (op == "'" || op == "\"") {
      // The string is the last operand of both operators: `'` takes only the string, while `"`
      // takes two spacing numbers first. Both move to a new line before showing, hence the
      // newline.
      if (!operands.empty() && operands.back().isString()) {
        append_if_visible(pdf_bytes_to_string(operands.back().getStringValue()), true);
      }
    } else if (op == "Td" || op == "TD" || op == "T*") {
      // A move to another text position shows nothing itself; the space keeps strings on either
      // side of it from running together.
      text += ' ';
    }
    operands.clear();
  }
  void handleEOF() override {}

private:
  // The visibility test comes before the newline, so a blank string adds neither text nor a line
  // break.
  void append_if_visible(const std::string& piece, bool new_line) {
    if (!has_visible_text(piece))
      return;
    if (new_line)
      text += '\n';
    text += piece;
  }
};

bool is_pdf_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0';
}
bool is_pdf_delimiter(char c) {
  return is_pdf_whitespace(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' ||
         c == '(' || c == ')' || c == '{' || c == '}' || c == '%';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Skips white space and comments from `i`.
std::size_t skip_blank(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (is_pdf_whitespace(s[i])) {
      ++i;
    } else if (s[i] == '%') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r')
        ++i;
    } else {
      break;
    }
  }
  return i;
}

// "N G R" at `i`.
bool reference_at(std::string_view s, std::size_t i) {
  // Two passes, one for the object number and one for the generation. The digit loop is greedy, so
  // `120 R` fails in the second pass while `12 0 R` succeeds.
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i]))
      ++i;
    if (i == start)
      return false;
    i = skip_blank(s, i);
  }
  // R must end its token, otherwise an operator such as RG after two numbers would pass for a
  // reference.
  return i < s.size() && s[i] == 'R' && (i + 1 == s.size() || is_pdf_delimiter(s[i + 1]));
}

// Stream dictionaries are never compressed or encrypted, so a stream whose /Filter or
// /DecodeParms is a reference shows "/Filter N G R" in the file's own bytes. When no such text
// exists the repair pass has nothing to do, and the costly walk over every object is skipped.
bool may_have_indirect_filters(std::string_view s) {
  for (std::size_t i = s.find('/'); i != std::string_view::npos; i = s.find('/', i)) {
    std::size_t end = i + 1;
    while (end < s.size() && !is_pdf_delimiter(s[end]))
      ++end;
    const std::string_view raw = s.substr(i + 1, end - i - 1);
    // A name may spell its characters as `#` and two hex digits, so `/F#69lter` is the same key as
    // `/Filter` and has to be decoded before comparing.
    const std::string name = utils::percent_decode_bytes(raw, '#');
    // A chance match inside other data does no harm: it only lets the full walk over the objects
    // go ahead.
    if ((name == "Filter" || name == "DecodeParms") && reference_at(s, skip_blank(s, end))) {
      return true;
    }
    // Resumes at the delimiter that ended the name, since that may be the slash of the next one,
    // as in `/A/Filter`.
    i = end;
  }
  return false;
}

} // namespace

std::optional<PdfObjectDocument> load_pdf_object_document(std::string_view bytes) {
  try {
    return PdfObjectDocument{load_qpdf(bytes), bytes, false};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PdfRepairedStreams> resolve_indirect_stream_filters(PdfObjectDocument& doc) {
  if (!may_have_indirect_filters(doc.bytes))
    return std::nullopt;
  try {
    struct Fix {
      QPDFObjGen stream;
      std::string key;
      QPDFObjectHandle value;
    };
    // Replacements are gathered first and applied after the walk, so no dictionary changes while
    // the objects are still being examined.
    std::vector<Fix> fixes;
    // getAllObjects lists the object table in identifier order.
    for (auto& obj : doc.qpdf->getAllObjects()) {
      if (!obj.isStream())
        continue;
      auto dict = obj.getDict();
      for (const char* key : {"/Filter", "/DecodeParms"}) {
        if (!dict.hasKey(key))
          continue;
        auto value = dict.getKey(key);
        if (!value.isIndirect())
          continue;
        auto target = doc.qpdf->getObject(value.getObjGen());
        // A reference to a missing object resolves to null; it stays as it is, because a null
        // filter would say nothing about how the data is encoded.
        if (target.isNull())
          continue;
        // A direct copy of the referenced object; references inside it stay as they are.
        fixes.push_back({obj.getObjGen(), key, target.isStream() ? target : target.shallowCopy()});
      }
    }
    // A set, because a stream with both keys given indirectly yields two fixes but counts as one
    // repaired stream.
    std::set<QPDFObjGen> repaired;
    for (auto& fix : fixes) {
      auto stream = doc.qpdf->getObject(fix.stream);
      if (!stream.isStream())
        continue;
      stream.getDict().replaceKey(fix.key, fix.value);
      repaired.insert(fix.stream);
      // Set before writing, so it stays true when the writer fails below and nothing is returned:
      // the document in memory has changed by then.
      doc.modified = true;
    }
    if (repaired.empty())
      return std::nullopt;

    QPDFWriter writer(*doc.qpdf);
    writer.setOutputMemory();
    writer.setPreserveEncryption(false);
    // With no decoding and no compression, stream data is written with the encoding it already
    // has; only dictionaries change, and the encryption is dropped.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
    const auto buffer = writer.getBufferSharedPointer();
    PdfRepairedStreams out;
    out.repaired_streams = repaired.size();
    out.bytes.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Each content stream is piped up to twice, once raw to count stored bytes and once fully decoded
// into a discarding sink. An unreadable page tree gives an empty list, while a page whose contents
// cannot be listed still gets an entry, keeping numbers in step with pages.
std::vector<PdfPageYield> pdf_page_decode_signals_from_doc(PdfObjectDocument& doc) {
  std::vector<PdfPageYield> out;
  std::vector<QPDFPageObjectHelper> pages;
  try {
    pages = pages_of(*doc.qpdf);
  } catch (...) {
    return out;
  }
  std::uint32_t number = 0;
  for (auto& page : pages) {
    PdfPageYield y;
    y.page_number = ++number;
    std::vector<QPDFObjectHandle> contents;
    try {
      contents = page.getPageContents();
    } catch (...) {
    }
    for (auto& stream : contents) {
      try {
        if (!stream.isStream())
          continue;
        Pl_Discard raw_sink;
        Pl_Count raw("raw", &raw_sink);
        stream.pipeStreamData(&raw, nullptr, 0, qpdf_dl_none, true);
        const qpdf_offset_t stored = raw.getCount();
        y.content_bytes += static_cast<std::uint64_t>(stored);
        auto dict = stream.getDict();
        if (!dict.hasKey("/Filter"))
          continue;
        // Counted as a failure without trying to decode. After resolve_indirect_stream_filters has
        // run on the same document, the replaced keys are direct and no longer end up here.
        if (dict.getKey("/Filter").isIndirect()) {
          y.indirect_filter = true;
          y.decode_failure = true;
          continue;
        }
        Pl_Discard sink;
        Pl_Count decoded("decoded", &sink);
        bool attempted = false;
        const bool ok = stream.pipeStreamData(&decoded, &attempted, 0, qpdf_dl_all, true);
        // Fails on a pipeline error, on a filter qpdf cannot apply, or on empty output from more
        // than 32 stored bytes: 40 bytes decoding to 0 is a failure, 8 bytes decoding to 0 is not.
        if (!ok || !attempted || (decoded.getCount() == 0 && stored > kDecodeFailureSize)) {
          y.decode_failure = true;
        }
      } catch (...) {
        y.decode_failure = true;
      }
    }
    out.push_back(y);
  }
  return out;
}

// Returns at the first page that shows text, so an unreadable page after it goes unnoticed,
// whereas one before it turns the whole result into an error.
std::expected<bool, std::string> inspect_pdf_text_operators(std::string_view bytes) {
  try {
    auto q = load_qpdf(bytes);
    for (auto& page : pages_of(*q)) {
      TextOperatorSearch search;
      page.parseContents(&search);
      if (search.found)
        return false;
    }
    return true;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unreadable document"));
  }
}

std::optional<std::string> extract_pdf_text_fallback(std::string_view bytes) {
  std::vector<std::string> texts;
  try {
    auto q = load_qpdf(bytes);
    for (auto& page : pages_of(*q)) {
      FallbackTextReader reader;
      try {
        page.parseContents(&reader);
      } catch (...) {
        // A page that fails to parse is left out entirely, including strings read before the
        // error, and the remaining pages are still tried.
        continue;
      }
      const auto trimmed = utils::trim(reader.text);
      if (!trimmed.empty())
        texts.emplace_back(trimmed);
    }
  } catch (...) {
    return std::nullopt;
  }
  if (texts.empty())
    return std::nullopt;
  std::string out;
  // Runs once all pages are collected, since it takes the page texts together.
  const auto deduped = dedupe_pdf_slide_footers(texts);
  for (std::size_t i = 0; i < deduped.size(); ++i) {
    if (i > 0)
      out += "\n\n";
    out += deduped[i];
  }
  return out;
}

} // namespace vellumark::convert
