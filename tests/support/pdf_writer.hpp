#pragma once
// A small PDF writer for test fixtures: pages with raw content streams in Helvetica, optionally
// compressed, with an indirectly given filter, with broken data, or painting an image; and
// qpdf rewrites for encryption and object streams.

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <zlib.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumark::testing {

struct PdfPage {
  std::string content; // content stream operators
  double width = 612, height = 792;
  bool compress = false;        // /FlateDecode
  bool indirect_filter = false; // /Filter given as a reference to a /FlateDecode name object
  bool broken = false;          // claims /FlateDecode, holds garbage
  // When given, the page's content streams as (extra dictionary entries, stored bytes),
  // in place of `content`.
  std::vector<std::pair<std::string, std::string>> streams;
};

inline PdfPage page(std::string content) {
  PdfPage p;
  p.content = std::move(content);
  return p;
}

// "BT /F1 {size} Tf {x} {y} Td ({text}) Tj ET\n"; the text must not need escaping.
inline std::string text_at(double x, double y, const std::string& text, double size = 12) {
  return fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET\n", size, x, y, text);
}

// Paints the document's 1x1 image over a 100-unit square.
inline std::string image_paint() {
  return "q 100 0 0 100 72 600 cm /Im1 Do Q\n";
}

inline std::string deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// A font besides /F1, in every page's resources under `name`.
struct PdfFont {
  std::string name;       // "F2"
  std::string dict;       // the font dictionary's entries, without "<<" and ">>"
  std::string to_unicode; // a /ToUnicode character map, when not empty
};

// A /ToUnicode character map from one-byte codes to code points.
inline std::string to_unicode_cmap(const std::vector<std::pair<unsigned char, char32_t>>& map) {
  std::string out = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                    "/CMapName /Fixture def /CMapType 2 def\n"
                    "1 begincodespacerange <00> <FF> endcodespacerange\n";
  out += fmt::format("{} beginbfchar\n", map.size());
  for (const auto& [code, cp] : map) {
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      out +=
          fmt::format("<{:02X}> <{:04X}{:04X}>\n", code, 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      out += fmt::format("<{:02X}> <{:04X}>\n", code, static_cast<unsigned>(cp));
    }
  }
  out += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
  return out;
}

// A zlib stream that inflates to `mebibytes` MiB of `unit` over and over (its length divides
// 1 MiB), made without compressing them: the compressed form of one mebibyte, with the history
// reset after it, is the same every time, so it is written once and repeated.
inline std::string deflate_repeated(const std::string& unit, std::size_t mebibytes) {
  std::string chunk;
  while (chunk.size() < (std::size_t{1} << 20))
    chunk += unit;
  chunk.resize(std::size_t{1} << 20);
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  auto flush_chunk = [&] {
    std::string out(compressBound(static_cast<uLong>(chunk.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string first = flush_chunk(); // the zlib header, then the piece
  const std::string piece = flush_chunk();
  deflateEnd(&z);
  std::string out = first;
  for (std::size_t i = 1; i < mebibytes; ++i)
    out += piece;
  out += std::string("\x03\x00", 2); // a final, empty block with fixed codes
  const uLong one = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data()),
                            static_cast<uInt>(chunk.size()));
  uLong sum = one;
  for (std::size_t i = 1; i < mebibytes; ++i)
    sum = adler32_combine(sum, one, static_cast<z_off_t>(chunk.size()));
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((sum >> shift) & 0xFF);
  return out;
}

// A page whose content streams inflate, twice over, to `mebibytes` MiB of `unit` each; the
// stream is named `copies` times in the page's contents.
inline PdfPage decompression_bomb_page(std::size_t mebibytes, std::size_t copies = 1,
                                       const std::string& unit = " ") {
  PdfPage p;
  const std::string data = deflate(deflate_repeated(unit, mebibytes));
  for (std::size_t i = 0; i < copies; ++i)
    p.streams.emplace_back(" /Filter [/FlateDecode /FlateDecode]", data);
  return p;
}

// `padding` adds an unused stream of that many bytes, to make a file large without text.
inline std::string build_pdf(const std::vector<PdfPage>& pages, std::size_t padding = 0,
                             const std::vector<PdfFont>& fonts = {}) {
  std::vector<std::string> objects; // object i + 1
  auto add = [&](std::string body) {
    objects.push_back(std::move(body));
    return objects.size();
  };
  auto stream = [](const std::string& dict_extra, const std::string& data) {
    return fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", data.size(), dict_extra, data);
  };
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add(""); // page tree, filled in below
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  add(stream(" /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
             "/BitsPerComponent 8",
             std::string(1, '\x80')));
  const auto flate_name = add("/FlateDecode");
  if (padding > 0)
    add(stream("", std::string(padding, 'x')));
  std::string font_refs;
  for (const auto& font : fonts) {
    std::string dict = font.dict;
    if (!font.to_unicode.empty())
      dict += fmt::format(" /ToUnicode {} 0 R", add(stream("", font.to_unicode)));
    font_refs += fmt::format(" /{} {} 0 R", font.name, add("<< " + dict + " >>"));
  }

  std::string kids;
  for (const auto& page : pages) {
    std::string extra, data = page.content;
    if (page.broken) {
      extra = " /Filter /FlateDecode";
      data = std::string(64, '\x5a');
    } else if (page.indirect_filter) {
      extra = fmt::format(" /Filter {} 0 R", flate_name);
      data = deflate(data);
    } else if (page.compress) {
      extra = " /Filter /FlateDecode";
      data = deflate(data);
    }
    std::string contents;
    if (page.streams.empty()) {
      contents = fmt::format("{} 0 R", add(stream(extra, data)));
    } else {
      for (const auto& [dict, bytes] : page.streams) {
        contents += fmt::format("{} 0 R ", add(stream(dict, bytes)));
      }
      contents = "[" + contents + "]";
    }
    const auto page_obj = add(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} /Resources << "
                    "/Font << /F1 3 0 R{} >> /XObject << /Im1 4 0 R >> >> >>",
                    page.width, page.height, contents, font_refs));
    kids += fmt::format("{} 0 R ", page_obj);
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const auto off : offsets)
    out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

struct QpdfRewrite {
  std::optional<std::string> user_password; // encrypt (AES-256) with this user password
  bool object_streams = false;
};

inline std::string rewrite_with_qpdf(const std::string& pdf, const QpdfRewrite& how) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("fixture", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  if (how.object_streams)
    w.setObjectStreamMode(qpdf_o_generate);
  if (how.user_password) {
    w.setR6EncryptionParameters(how.user_password->c_str(), "owner-secret", true, true, true, true,
                                true, true, qpdf_r3p_full, true);
  }
  w.write();
  auto buffer = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

} // namespace vellumark::testing

namespace vellumark::testing {

inline std::string encrypted(const std::string& pdf, const std::string& user_password) {
  QpdfRewrite how;
  how.user_password = user_password;
  return rewrite_with_qpdf(pdf, how);
}

inline std::string with_object_streams(const std::string& pdf) {
  QpdfRewrite how;
  how.object_streams = true;
  return rewrite_with_qpdf(pdf, how);
}

} // namespace vellumark::testing
