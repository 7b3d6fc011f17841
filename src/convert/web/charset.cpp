/*
 * Turns the raw bytes of HTML and XML documents into UTF-8 text. For HTML the evidence is tried
 * from strongest to weakest: byte-order mark, pattern of zero bytes, declaration, UTF-8 validity,
 * ICU's detector and finally windows-1252, so some string is always returned. For XML the result
 * is nullopt when the bytes are to be read as UTF-8 or could not be decoded. Both routes pass
 * declared labels through resolve_label to get a name ICU can open, and decode_icu does the
 * conversion with a converter opened for that one call.
 */
#include "convert/web/charset.hpp"

#include "utils/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

namespace vellumark::convert {

namespace {

// The white space of HTML, which leaves out the vertical tab. It does not depend on the locale.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Changes ASCII letters only, so bytes of multi-byte characters pass through unaltered.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower_trimmed(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back()))
    s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    c = lower(c);
  return out;
}
// `word` has to be in lower case already, since only the text is folded. A position past the end
// counts as no text left and gives false.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - std::min(at, s.size()) < word.size())
    return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(s[at + k]) != word[k])
      return false;
  }
  return true;
}

constexpr std::string_view kUtf8 = "UTF-8";

// Labels whose encoding, as documents use them, is a superset of what the name says, or that
// ICU does not know under that name (the WHATWG Encoding Standard's table). Every other label
// goes to ICU as it is.
struct LabelGroup {
  std::string_view encoding;
  // Has to be in lower case, because the lookup key is lower-cased before it is compared.
  std::initializer_list<std::string_view> labels;
};
const std::array<LabelGroup, 11>& label_groups() {
  // An initializer_list only points at its array. These arrays live as long as the static table
  // because the groups are initialised in place; groups copied into a container from a temporary
  // would be left dangling.
  static const std::array<LabelGroup, 11> groups{{
      {kUtf8,
       {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii", "windows-1252", "x-cp1252", "x-user-defined"}},
      {"windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-874",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"gb18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
        "iso-ir-58", "x-gbk", "gb18030"}},
      {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"windows-31j",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
        "x-sjis"}},
      {"windows-949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"UTF-16LE",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
  }};
  return groups;
}

// The ICU name of the encoding a label names, or nullopt.
std::optional<std::string> resolve_label(std::string_view label) {
  // " Latin1 " becomes "latin1" and so resolves to windows-1252.
  const std::string key = ascii_lower_trimmed(label);
  if (key.empty())
    return std::nullopt;
  for (const auto& group : label_groups()) {
    if (std::find(group.labels.begin(), group.labels.end(), key) != group.labels.end())
      return std::string(group.encoding);
  }
  UErrorCode status = U_ZERO_ERROR;
  // Alias 0 is ICU's main name for the converter. An unknown label gives a null name, which is
  // reported as nullopt.
  const char* name = ucnv_getAlias(key.c_str(), 0, &status);
  if (U_SUCCESS(status) && name != nullptr)
    return std::string(name);
  return std::nullopt;
}

bool is_utf16_or_32(std::string_view icu_name) {
  // The name may come from the table or from ICU, in either case and with or without the hyphen,
  // so it is folded before the comparison.
  const std::string n = ascii_lower_trimmed(icu_name);
  return n.starts_with("utf-16") || n.starts_with("utf-32") || n.starts_with("utf16") ||
         n.starts_with("utf32") || n == "ucs-2" || n == "ucs-4";
}

// Every unmappable or malformed sequence becomes U+FFFD (ICU's own substitute is U+001A for
// some single-byte encodings).
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*,
                                      int32_t, UConverterCallbackReason reason, UErrorCode* err) {
  // The reasons above UCNV_IRREGULAR are reset, close and clone notices, not bad input; writing a
  // character for them would add text that is not in the document.
  if (reason > UCNV_IRREGULAR)
    return;
  *err = U_ZERO_ERROR;
  // With the error cleared, ICU carries on after the bad sequence instead of stopping the
  // conversion there.
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::string> decode_icu(std::string_view bytes, const char* icu_name) {
  // ICU takes lengths as int32_t. Larger input is given up here, and the HTML route then goes on
  // to its next choice.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2))
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Owned from here on, so each early return below closes the converter.
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(icu_name, &status));
  if (U_FAILURE(status) || cnv == nullptr)
    return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), substitute_replacement_character, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status))
    return std::nullopt;
  const auto length = static_cast<int32_t>(bytes.size());
  // A first guess of two UTF-16 units per byte plus a margin: 10 bytes get 36 units.
  std::vector<UChar> units(static_cast<std::size_t>(length) * 2 + 16);
  int32_t produced = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()),
                                   bytes.data(), length, &status);
  // On overflow `produced` holds the full length needed, so a second pass from the start of the
  // input is enough. The status has to be cleared first, as ICU functions do nothing when they are
  // handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    ucnv_reset(cnv.get());
    units.resize(static_cast<std::size_t>(produced) + 1);
    produced = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()),
                             bytes.data(), length, &status);
  }
  if (U_FAILURE(status))
    return std::nullopt;
  std::string out;
  int32_t needed = 0;
  status = U_ZERO_ERROR;
  // With no buffer this call only measures, so an overflow error is the expected answer. Lone
  // surrogates are counted, and later written, as U+FFFD.
  u_strToUTF8WithSub(nullptr, 0, &needed, units.data(), produced, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return std::nullopt;
  out.resize(static_cast<std::size_t>(needed));
  status = U_ZERO_ERROR;
  // The buffer is exactly `needed` bytes, with no room for a terminator, so the "not terminated"
  // warning is normal here.
  u_strToUTF8WithSub(out.data(), needed, &needed, units.data(), produced, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
    return std::nullopt;
  return out;
}

// The encoding named by a byte-order mark and the mark's length.
std::optional<std::pair<std::string_view, std::size_t>> byte_order_mark(std::string_view b,
                                                                        bool utf32) {
  if (b.starts_with("\xEF\xBB\xBF"))
    return std::pair{kUtf8, std::size_t{3}};
  // The UTF-32LE mark begins with the UTF-16LE mark FF FE, so it has to be tested first. The
  // explicit length 4 keeps the zero bytes, at which a plain literal would end.
  if (utf32 && b.starts_with(std::string_view("\xFF\xFE\0\0", 4)))
    return std::pair{std::string_view("UTF-32LE"), std::size_t{4}};
  if (utf32 && b.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
    return std::pair{std::string_view("UTF-32BE"), std::size_t{4}};
  if (b.starts_with("\xFF\xFE"))
    return std::pair{std::string_view("UTF-16LE"), std::size_t{2}};
  if (b.starts_with("\xFE\xFF"))
    return std::pair{std::string_view("UTF-16BE"), std::size_t{2}};
  return std::nullopt;
}

// The HTML prescan's "get an attribute": lower-cased name and value, or nullopt at '>' or at
// the end of the input.
std::optional<std::pair<std::string, std::string>> next_attribute(std::string_view s,
                                                                  std::size_t& i) {
  const std::size_t n = s.size();
  // The cursor is shared with the caller and moves on with each attribute. At the end of a tag it
  // is left on the '>', not past it.
  while (i < n && (is_ascii_space(s[i]) || s[i] == '/'))
    ++i;
  if (i >= n || s[i] == '>')
    return std::nullopt;
  std::string name, value;
  for (;; ++i) {
    if (i >= n)
      return std::nullopt;
    const char c = s[i];
    // An '=' in first place belongs to the name: "=a=b" gives the name "=a" and the value "b".
    if (c == '=' && !name.empty())
      break;
    // White space may stand before the '=', so `charset = x` is one attribute. If something else
    // follows, as in `async src=x`, the first name is returned with an empty value and the cursor
    // stands on the next.
    if (is_ascii_space(c)) {
      while (i < n && is_ascii_space(s[i]))
        ++i;
      if (i >= n)
        return std::nullopt;
      if (s[i] != '=')
        return std::pair{std::move(name), std::move(value)};
      break;
    }
    if (c == '/' || c == '>')
      return std::pair{std::move(name), std::move(value)};
    name.push_back(lower(c));
  }
  ++i; // past '='
  while (i < n && is_ascii_space(s[i]))
    ++i;
  if (i >= n)
    return std::nullopt;
  // Inside quotes '>' and white space are part of the value. Values are lower-cased too, so
  // `CHARSET="GBK"` gives "charset" and "gbk".
  if (s[i] == '"' || s[i] == '\'') {
    const char quote = s[i++];
    for (; i < n && s[i] != quote; ++i)
      value.push_back(lower(s[i]));
    if (i >= n)
      return std::nullopt;
    ++i;
    return std::pair{std::move(name), std::move(value)};
  }
  if (s[i] == '>')
    return std::pair{std::move(name), std::move(value)};
  // An unquoted value keeps its slashes, as `text/html` needs; only white space or '>' ends it.
  for (; i < n && !is_ascii_space(s[i]) && s[i] != '>'; ++i)
    value.push_back(lower(s[i]));
  // A value that runs to the end of the input is dropped, as the tag is cut off and the value may
  // be too.
  if (i >= n)
    return std::nullopt;
  return std::pair{std::move(name), std::move(value)};
}

// "charset=..." inside the content attribute of a Content-Type pragma.
std::optional<std::string> charset_from_content(std::string_view content) {
  std::size_t i = 0;
  while (true) {
    const std::size_t at = content.find("charset", i);
    if (at == std::string_view::npos)
      return std::nullopt;
    i = at + 7;
    while (i < content.size() && is_ascii_space(content[i]))
      ++i;
    // A "charset" without '=' after it is passed over, and the search resumes behind it.
    if (i >= content.size() || content[i] != '=')
      continue;
    ++i;
    while (i < content.size() && is_ascii_space(content[i]))
      ++i;
    if (i >= content.size())
      return std::nullopt;
    if (content[i] == '"' || content[i] == '\'') {
      // The closing quote has to be of the same kind as the opening one; without it there is no
      // charset.
      const std::size_t close = content.find(content[i], i + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      return std::string(content.substr(i + 1, close - i - 1));
    }
    std::size_t end = i;
    while (end < content.size() && !is_ascii_space(content[end]) && content[end] != ';')
      ++end;
    return std::string(content.substr(i, end - i));
  }
}

// The encoding a meta element declares, following the HTML prescan rules.
std::optional<std::string> meta_declaration(std::string_view s, std::size_t& i) {
  std::vector<std::string> seen;
  bool got_pragma = false;
  // Empty until a charset turns up, then true if it came from `content`, which counts only beside
  // http-equiv="content-type", or false if it came from `charset`, which stands alone.
  std::optional<bool> need_pragma;
  std::optional<std::string> charset;
  while (auto attr = next_attribute(s, i)) {
    auto& [name, value] = *attr;
    // The first of several attributes with the same name wins.
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      continue;
    seen.push_back(name);
    if (name == "http-equiv") {
      got_pragma = got_pragma || value == "content-type";
    } else if (name == "content") {
      // A charset found earlier is kept, whereas a `charset` attribute replaces one taken from
      // `content`. So `charset` wins in either order.
      if (!charset) {
        if (auto c = charset_from_content(value)) {
          charset = std::move(c);
          need_pragma = true;
        }
      }
    } else if (name == "charset") {
      charset = value;
      need_pragma = false;
    }
  }
  // Judged after all attributes are read, so http-equiv may follow `content`. A lone `<meta
  // content="text/html; charset=gbk">` declares nothing.
  if (!need_pragma || !charset || (*need_pragma && !got_pragma))
    return std::nullopt;
  auto encoding = resolve_label(*charset);
  if (!encoding)
    return std::nullopt;
  // A page that reached this point is not UTF-16, whatever it claims.
  if (is_utf16_or_32(*encoding))
    return std::string(kUtf8);
  return encoding;
}

// The encoding named by the XML declaration at the very start of the bytes, resolved.
std::optional<std::string> xml_declared_encoding(std::string_view bytes) {
  // The white space after the name keeps "<?xml-stylesheet" from being taken for the declaration.
  if (!bytes.starts_with("<?xml") || bytes.size() < 6 || !is_ascii_space(bytes[5]))
    return std::nullopt;
  const std::size_t decl_end = bytes.find("?>");
  // Without a closing "?>" the length is npos and the whole input is searched.
  const std::string_view decl = bytes.substr(0, decl_end);
  // The declaration starts with "<?xml" and a space, so a match is at 6 or later and the look at
  // `decl[i - 1]` stays inside the text.
  std::size_t i = decl.find("encoding");
  // "encoding" must stand as a pseudo-attribute name, after white space.
  while (i != std::string_view::npos && !is_ascii_space(decl[i - 1]))
    i = decl.find("encoding", i + 1);
  if (i == std::string_view::npos)
    return std::nullopt;
  i += 8;
  while (i < decl.size() && is_ascii_space(decl[i]))
    ++i;
  if (i >= decl.size() || decl[i] != '=')
    return std::nullopt;
  ++i;
  while (i < decl.size() && is_ascii_space(decl[i]))
    ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\''))
    return std::nullopt;
  // The value has to close with the quote that opened it, inside the declaration.
  const std::size_t close = decl.find(decl[i], i + 1);
  if (close == std::string_view::npos)
    return std::nullopt;
  return resolve_label(decl.substr(i + 1, close - i - 1));
}

bool has_non_ascii(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// UTF-16 without a byte-order mark: markup and Latin text put a zero in every other byte, the
// high byte of each unit. Other text has no zero bytes at all.
std::optional<std::string_view> utf16_by_zero_bytes(std::string_view bytes) {
  constexpr std::size_t kSample = 4096;
  // Counted in pairs of bytes, at most 2048 of them. Fewer than 4 pairs are too little to judge
  // by.
  const std::size_t units = std::min(bytes.size(), kSample) / 2;
  if (units < 4)
    return std::nullopt;
  std::size_t even = 0, odd = 0;
  for (std::size_t u = 0; u < units; ++u) {
    even += bytes[2 * u] == '\0' ? 1 : 0;
    odd += bytes[2 * u + 1] == '\0' ? 1 : 0;
  }
  // One side has to be zero in more than half of the pairs and the other in fewer than an eighth.
  // With 100 pairs that means at least 51 against at most 12, so binary data full of zeros matches
  // neither order.
  if (odd * 2 > units && even * 8 < units)
    return "UTF-16LE";
  if (even * 2 > units && odd * 8 < units)
    return "UTF-16BE";
  return std::nullopt;
}

struct DetectorCloser {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// The encoding ICU's detector finds in the text of a page (its markup filtered out), among
// the ones a page can be read in without a mark; nullopt when it is unsure.
std::optional<std::string> detect_page_encoding(std::string_view bytes) {
  // The start of a page tells its encoding as well as the whole does.
  constexpr std::size_t kSample = 64 * 1024;
  // ICU rates its matches from 0 to 100.
  constexpr int32_t kMinConfidence = 50;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
  if (U_FAILURE(status) || detector == nullptr)
    return std::nullopt;
  const std::string_view sample = bytes.substr(0, kSample);
  // The detector keeps a pointer to the sample and does not copy it, so the bytes have to stay
  // alive until detection is done.
  ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
  ucsdet_enableInputFilter(detector.get(), 1);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || match == nullptr)
    return std::nullopt;
  const char* name = ucsdet_getName(match, &status);
  const int32_t confidence = ucsdet_getConfidence(match, &status);
  if (U_FAILURE(status) || name == nullptr || confidence < kMinConfidence)
    return std::nullopt;
  auto encoding = resolve_label(name);
  // The caller asks only after the bytes failed UTF-8 validation and showed no UTF-16 pattern, so
  // those answers contradict what is already known.
  if (!encoding || *encoding == kUtf8 || is_utf16_or_32(*encoding))
    return std::nullopt;
  return encoding;
}
} // namespace

// Walks the tags in the manner of the HTML prescan and returns the first meta declaration that
// resolves to an encoding. A meta element without a usable one does not end the search.
std::optional<std::string> html_meta_charset(std::string_view s) {
  constexpr std::size_t kPrescanBytes = 1024;
  // Limits where a tag may start, not where it ends: a meta element that begins at byte 1000 is
  // read to its end.
  const std::size_t limit = std::min(s.size(), kPrescanBytes);
  std::size_t i = 0;
  while (i < limit) {
    if (s[i] != '<') {
      const std::size_t next = s.find('<', i);
      i = next == std::string_view::npos ? limit : next;
      continue;
    }
    if (s.substr(i).starts_with("<!--")) {
      // Starting at the two dashes of the opening lets "<!-->" count as a complete comment. A
      // comment that is never closed hides the rest, so the scan ends.
      const std::size_t end = s.find("-->", i + 2);
      if (end == std::string_view::npos)
        return std::nullopt;
      i = end + 3;
    } else if (starts_with_ci(s, i, "<meta") && i + 5 < s.size() &&
               (is_ascii_space(s[i + 5]) || s[i + 5] == '/')) {
      // Skips "<meta" and the one character after it; next_attribute takes over from there and
      // leaves `i` where its attributes end.
      i += 6;
      if (auto encoding = meta_declaration(s, i))
        return encoding;
    } else if (i + 1 < s.size() && (std::isalpha(static_cast<unsigned char>(s[i + 1])) != 0 ||
                                    (s[i + 1] == '/' && i + 2 < s.size() &&
                                     std::isalpha(static_cast<unsigned char>(s[i + 2])) != 0))) {
      while (i < s.size() && !is_ascii_space(s[i]) && s[i] != '>')
        ++i;
      // The attributes of other tags are read only to be skipped, so that a '>' or a "<meta"
      // inside a quoted value is not mistaken for markup.
      while (next_attribute(s, i)) {
      }
      ++i;
    } else if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '/' || s[i + 1] == '?')) {
      // Doctypes, processing instructions and odd closing tags such as "</3>" are skipped up to
      // the next '>', without regard to quotes.
      const std::size_t end = s.find('>', i + 2);
      if (end == std::string_view::npos)
        return std::nullopt;
      i = end + 1;
    } else {
      // A '<' followed by anything else, as in "a < b", is plain text.
      ++i;
    }
  }
  return std::nullopt;
}

std::string decode_html_bytes(std::string_view bytes) {
  // UTF-32 marks are not looked for in HTML, so FF FE 00 00 is read as UTF-16LE.
  if (const auto bom = byte_order_mark(bytes, false)) {
    const std::string_view rest = bytes.substr(bom->second);
    if (bom->first != kUtf8) {
      if (auto text = decode_icu(rest, std::string(bom->first).c_str()))
        return std::move(*text);
    }
    // Reached for a UTF-8 mark and also when ICU could not decode the UTF-16 text. The mark itself
    // is left out of the result.
    return utils::lossy_utf8(rest);
  }
  // Comes before the UTF-8 check, since ASCII text stored as UTF-16 is also valid UTF-8, with zero
  // bytes in it.
  if (const auto utf16 = utf16_by_zero_bytes(bytes)) {
    if (auto text = decode_icu(bytes, std::string(*utf16).c_str()))
      return std::move(*text);
  }
  const bool valid_utf8 = utils::is_valid_utf8(bytes);
  // A meta element has precedence over an XML declaration, which is read only when the prescan
  // finds nothing.
  auto declared = html_meta_charset(bytes);
  if (!declared)
    declared = xml_declared_encoding(bytes);
  if (declared && is_utf16_or_32(*declared))
    declared = std::string(kUtf8); // the bytes are not UTF-16, whatever the page claims
  if (declared) {
    // Non-ASCII bytes that are valid UTF-8 throughout are UTF-8, whatever the page claims: no
    // legacy text makes that pattern by chance, and an editor that saved the page as UTF-8 left
    // its old declaration standing.
    if (*declared == kUtf8 || (valid_utf8 && has_non_ascii(bytes)))
      return valid_utf8 ? std::string(bytes) : utils::lossy_utf8(bytes);
    // If ICU cannot decode with the declared encoding, the page is treated from here on as if it
    // had declared none.
    if (auto text = decode_icu(bytes, declared->c_str()))
      return std::move(*text);
  }
  if (valid_utf8)
    return std::string(bytes);
  // From here on the bytes are known not to be valid UTF-8, and no usable declaration was found.
  if (const auto detected = detect_page_encoding(bytes)) {
    if (auto text = decode_icu(bytes, detected->c_str()))
      return std::move(*text);
  }
  // The last guess for a page that names no encoding. Bytes without a mapping turn into U+FFFD
  // rather than making it fail.
  if (auto text = decode_icu(bytes, "windows-1252"))
    return std::move(*text);
  return utils::lossy_utf8(bytes);
}

// nullopt tells the caller to read the bytes as UTF-8. It also comes back when ICU fails, so it
// does not prove that they are UTF-8.
std::optional<std::string> decode_xml_bytes(std::string_view bytes) {
  if (const auto bom = byte_order_mark(bytes, true)) {
    // The three bytes of a UTF-8 mark are still at the start of the caller's input.
    if (bom->first == kUtf8)
      return std::nullopt;
    return decode_icu(bytes.substr(bom->second), std::string(bom->first).c_str());
  }
  // Without a mark, the first characters "<?" tell UTF-16 and UTF-32 apart from the rest.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> patterns{{
      {std::string_view("<\0\0\0?\0\0\0", 8), "UTF-32LE"},
      {std::string_view("\0\0\0<\0\0\0?", 8), "UTF-32BE"},
      {std::string_view("<\0?\0", 4), "UTF-16LE"},
      {std::string_view("\0<\0?", 4), "UTF-16BE"},
  }};
  // The patterns already differ within their first four bytes, so their order does not matter.
  // Nothing is removed before decoding, since "<?" is part of the document.
  for (const auto& [pattern, encoding] : patterns) {
    if (bytes.starts_with(pattern))
      return decode_icu(bytes, std::string(encoding).c_str());
  }
  // Works for encodings that keep ASCII as single bytes, since the declaration is searched for as
  // plain ASCII.
  const auto encoding = xml_declared_encoding(bytes);
  // UTF-8, an unknown name, or UTF-16 claimed by bytes that are not: read as UTF-8.
  if (!encoding || *encoding == kUtf8 || is_utf16_or_32(*encoding))
    return std::nullopt;
  return decode_icu(bytes, encoding->c_str());
}

} // namespace vellumark::convert
