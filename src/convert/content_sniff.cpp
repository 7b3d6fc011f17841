#include "convert/content_sniff.hpp"

#include "utils/fs.hpp"

#include <fmt/format.h>

#include <array>

namespace vellumark::convert {

namespace {

// Enough for the magic numbers and a fair sample of the text.
constexpr std::size_t kSniffBytes = 8192;

struct Magic {
  std::string_view bytes;
  std::string_view what;
};

constexpr std::array<Magic, 12> kBinaryMagic = {{
    {"\x89PNG\r\n\x1a\n", "a PNG image"},
    {"\xff\xd8\xff", "a JPEG image"},
    {"GIF87a", "a GIF image"},
    {"GIF89a", "a GIF image"},
    {"PK\x03\x04", "a ZIP archive"},
    {"\x1f\x8b", "a gzip archive"},
    {"7z\xbc\xaf\x27\x1c", "a 7-Zip archive"},
    {"Rar!\x1a\x07", "a RAR archive"},
    {"\x7f"
     "ELF",
     "a program"},
    {"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", "an Office 97 document"},
    {"ID3", "an MP3 recording"},
    {"OggS", "an Ogg recording"},
}};

// Bytes no text holds: controls other than tab, line feed, form feed, carriage return, escape and
// backspace.
bool control_byte(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1b && c != '\b') ||
         c == 0x7f;
}

// Length of the valid UTF-8 sequence at `at`, or 0. A sequence cut by the end of the sample
// counts as valid.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  if (c < 0x80)
    return 1;
  if (c >= 0xc2 && c <= 0xdf)
    n = 2;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4;
  else
    return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (at + k >= s.size())
      return s.size() - at;
    if ((static_cast<unsigned char>(s[at + k]) & 0xc0) != 0x80)
      return 0;
  }
  return n;
}

std::string not_text(std::string_view what) {
  return fmt::format("The file's content is not text ({}): it was not converted", what);
}

} // namespace

SniffedContent sniff_content(std::string_view bytes) {
  bytes = bytes.substr(0, kSniffBytes);
  SniffedContent out;
  if (bytes.starts_with("%PDF-")) {
    out.route = LocalRoute::Pdf;
    return out;
  }
  for (const auto& m : kBinaryMagic) {
    if (bytes.starts_with(m.bytes)) {
      out.not_text = not_text(m.what);
      return out;
    }
  }
  // Text in UTF-16 or UTF-32 has NUL bytes and a byte order mark: the HTML and XML readers
  // decode it, and a text file so written is still words.
  if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff"))
    return out;
  std::size_t odd = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Printable ASCII and line feeds, most of any text, need no further look.
    if ((c >= 0x20 && c < 0x7f) || c == '\n') {
      ++i;
      continue;
    }
    if (c == 0) {
      out.not_text = not_text("binary data");
      return out;
    }
    if (control_byte(c)) {
      ++odd;
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(bytes, i);
    if (n == 0) {
      ++odd;
      ++i;
    } else {
      i += n;
    }
  }
  // Text in a single-byte charset has a few bytes that are not UTF-8 (accented letters); binary
  // data has them everywhere.
  if (!bytes.empty() && odd * 10 > bytes.size() * 3)
    out.not_text = not_text("binary data");
  return out;
}

SniffedContent sniff_file_content(const std::filesystem::path& path) {
  auto start = utils::read_file(path, kSniffBytes);
  if (!start)
    return {};
  return sniff_content(*start);
}

} // namespace vellumark::convert