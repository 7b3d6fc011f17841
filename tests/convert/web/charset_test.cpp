/*
 * Checks how HTML and XML bytes in legacy encodings or UTF-16 become UTF-8 text. The parameterised
 * cases write a file, convert it and compare the Markdown, while the tests of undeclared or
 * unusable encodings mostly call the decoding functions directly. Between them they fix an order
 * of evidence for HTML: a byte-order mark, then valid non-ASCII UTF-8, then a usable declaration,
 * then detection with windows-1252 as the last resort. Saved real pages and a falsely declared one
 * show the effect on a whole conversion.
 */
#include "convert/web/charset.hpp"

#include "convert/web/html.hpp"
#include "convert/web/xml.hpp"
#include "support/shared_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

using testing::shared_fixture;
using testing::TempDir;

// "Привет мир", "你好世界" and "こんにちは世界" in the legacy encodings of their scripts.
const std::string kRussian1251 = "\xCF\xF0\xE8\xE2\xE5\xF2\x20\xEC\xE8\xF0";
const std::string kRussianKoi8 = "\xF0\xD2\xC9\xD7\xC5\xD4\x20\xCD\xC9\xD2";
const std::string kChineseGb2312 = "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7";
const std::string kChineseBig5 = "\xA7\x41\xA6\x6E\xA5\x40\xAC\xC9";
const std::string kJapaneseEucJp = "\xA4\xB3\xA4\xF3\xA4\xCB\xA4\xC1\xA4\xCF\xC0\xA4\xB3\xA6";
const std::string kJapaneseShiftJis = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x90\xA2\x8A\x45";
// These are the UTF-8 readings that the byte strings above must decode to. Each legacy string
// pairs with the text of its own language, so decoding with the wrong table cannot match.
const std::string kRussian = "Привет мир";
const std::string kChinese = "你好世界";
const std::string kJapanese = "こんにちは世界";

// UTF-16 of ASCII (and Latin-1) text, little- or big-endian.
std::string utf16(std::string_view latin1, bool big_endian) {
  // Code points 0 to FF have the same value in Latin-1 and UTF-16, so adding a zero byte to each
  // input byte is enough: before it for big-endian, after it for little-endian. Text beyond U+00FF
  // cannot be built this way, and callers add the byte-order mark themselves.
  std::string out;
  for (char c : latin1) {
    if (big_endian)
      out.push_back('\0');
    out.push_back(c);
    if (!big_endian)
      out.push_back('\0');
  }
  return out;
}

// One file to convert and its expected Markdown. The name becomes part of the test's name, so it
// must be unique and made of letters, digits and underscores. The extension of file decides which
// converter runs.
struct EncodingCase {
  const char* name;
  const char* file;
  std::string bytes;
  std::string markdown; // profile llm_body
};

// GoogleTest finds this overload by argument lookup and uses it to describe the parameter.
// Otherwise it would dump the bytes of the struct, which say nothing useful on failure.
void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name;
}

// The leading colons are needed: inside this namespace, plain testing finds the project's own
// helpers, such as TempDir, instead of GoogleTest.
class FileEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(FileEncoding, DecodesAsDeclared) {
  TempDir dir;
  const auto path = dir.write(GetParam().file, GetParam().bytes);
  ConvertArgs args;
  args.profile = "llm_body";
  std::string markdown;
  // Any extension but .xml goes to the HTML converter.
  if (path.extension() == ".xml") {
    const auto r = convert_xml_file_to_result(path, args);
    ASSERT_TRUE(r) << r.error().display();
    markdown = r->markdown;
  } else {
    const auto r = convert_html_file_to_result(path, args);
    ASSERT_TRUE(r) << r.error().display();
    markdown = r->markdown;
  }
  EXPECT_EQ(markdown, GetParam().markdown);
}

// Without a heading of its own an HTML page is headed by its file name, hence "# page" even where
// a title is present; in XML the element name becomes the heading and attributes become list
// items. The GB2312 page has a Big5 declaration inside a comment, which must be ignored. The
// little-endian page declares KOI8-R, yet its mark wins. Literals are split before an e because a
// hex escape takes in every hex digit that follows, so DF and e would merge.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileEncoding,
    ::testing::Values(
        // HTML: a meta declaration, in either of its two forms, anywhere in the first 1024 bytes.
        EncodingCase{"html_meta_windows_1251", "page.html",
                     "<html><head><meta charset=\"windows-1251\"></head><body><p>" + kRussian1251 +
                         "</p></body></html>",
                     "# page\n\n" + kRussian},
        EncodingCase{"html_pragma_koi8_r", "page.html",
                     "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=KOI8-R'><p>" +
                         kRussianKoi8 + "</p>",
                     "# page\n\n" + kRussian},
        EncodingCase{"html_meta_gb2312_after_comment", "page.html",
                     "<!DOCTYPE html><!-- <meta charset=big5> --><meta charset=gb2312><h1>" +
                         kChineseGb2312 + "</h1>",
                     "# " + kChinese},
        EncodingCase{"html_pragma_euc_jp", "page.html",
                     "<meta http-equiv=content-type content=\"text/html;charset=EUC-JP\"><p>" +
                         kJapaneseEucJp + "</p>",
                     "# page\n\n" + kJapanese},
        EncodingCase{"html_meta_shift_jis", "page.html",
                     "<meta charset='Shift_JIS'><p>" + kJapaneseShiftJis + "</p>",
                     "# page\n\n" + kJapanese},
        EncodingCase{"html_meta_big5", "page.html",
                     "<head><title>t</title><meta name=x charset=big5></head><p>" + kChineseBig5 +
                         "</p>",
                     "# page\n\n" + kChinese},
        // A byte-order mark wins over any declaration.
        EncodingCase{"html_utf16le_bom", "page.html",
                     "\xFF\xFE" + utf16("<meta charset=koi8-r><p>Gr\xFC\xDF"
                                        "e</p>",
                                        false),
                     "# page\n\nGrüße"},
        EncodingCase{"html_utf16be_bom", "page.html",
                     "\xFE\xFF" + utf16("<p>Gr\xFC\xDF"
                                        "e</p>",
                                        true),
                     "# page\n\nGrüße"},
        EncodingCase{"html_utf8_bom", "page.html",
                     "\xEF\xBB\xBF<meta charset=windows-1251><p>Grüße</p>", "# page\n\nGrüße"},
        // XML: the encoding declaration, or the byte-order mark.
        EncodingCase{"xml_windows_1251", "feed.xml",
                     "<?xml version=\"1.0\" encoding=\"windows-1251\"?><title>" + kRussian1251 +
                         "</title>",
                     "# title\n" + kRussian},
        EncodingCase{"xml_koi8_r", "feed.xml",
                     "<?xml version='1.0' encoding='KOI8-R'?>\n<title>" + kRussianKoi8 + "</title>",
                     "# title\n" + kRussian},
        EncodingCase{"xml_gb2312", "feed.xml",
                     "<?xml version=\"1.0\" encoding=\"GB2312\"?><title lang=\"" + kChineseGb2312 +
                         "\">" + kChineseGb2312 + "</title>",
                     "# title\n- lang: " + kChinese + "\n" + kChinese},
        EncodingCase{"xml_euc_jp", "feed.xml",
                     "<?xml version=\"1.0\" encoding=\"EUC-JP\" standalone=\"yes\"?><title>" +
                         kJapaneseEucJp + "</title>",
                     "# title\n" + kJapanese},
        EncodingCase{"xml_shift_jis", "feed.xml",
                     "<?xml version = '1.0' encoding = 'Shift_JIS' ?><title><![CDATA[" +
                         kJapaneseShiftJis + "]]></title>",
                     "# title\n" + kJapanese},
        EncodingCase{"xml_big5", "feed.xml",
                     "<?xml version=\"1.0\" encoding=\"Big5\"?><title>" + kChineseBig5 + "</title>",
                     "# title\n" + kChinese},
        EncodingCase{"xml_utf16le_bom", "feed.xml",
                     "\xFF\xFE" + utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><title>Gr\xFC"
                                        "\xDF"
                                        "e</title>",
                                        false),
                     "# title\nGrüße"},
        EncodingCase{"xml_utf16be_without_bom", "feed.xml",
                     utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><title>Gr\xFC\xDF"
                           "e</title>",
                           true),
                     "# title\nGrüße"}),
    [](const auto& info) { return std::string(info.param.name); });

// Declarations that name nothing usable leave the text to UTF-8.
TEST(FileEncoding, UnusableDeclarationsMeanUtf8) {
  const std::string text = "<p>Grüße";
  // The four heads are an unknown label, UTF-16 in a declaration that is itself readable as single
  // bytes, a content attribute without its http-equiv, and an element that is not meta. In each
  // case the bytes must come back unchanged, with the declaration still in place.
  for (const std::string head :
       {"<meta charset=no-such-thing>", "<meta charset=utf-16>",
        "<meta content='text/html; charset=koi8-r'>", "<x-meta charset=koi8-r>"})
    EXPECT_EQ(decode_html_bytes(head + text), head + text) << head;
  // The 1100 letters push the declaration past the first 1024 bytes, the part of a page that is
  // searched for one.
  const std::string late = "<p>" + std::string(1100, 'x') + "<meta charset=koi8-r>";
  EXPECT_EQ(decode_html_bytes(late + "Grüße"), late + "Grüße");

  // An empty optional means that no conversion was made. That holds for the stray FF too:
  // repairing invalid bytes is not part of this function. In the last document the encoding
  // attribute sits on an ordinary element, so it declares nothing.
  for (const std::string xml : {"<?xml version='1.0' encoding='no-such-thing'?><a/>",
                                "<?xml version='1.0' encoding='UTF-16'?><a/>",
                                "<?xml version='1.0'?><a>\xFF</a>", "<a encoding='koi8-r'/>"})
    EXPECT_EQ(decode_xml_bytes(xml), std::nullopt) << xml;
}

// Pages as they are found: no declaration, a declaration the bytes contradict, UTF-16 without a
// mark. The page is read in the encoding its bytes are in.
TEST(HtmlEncoding, UndeclaredAndMisdeclaredPages) {
  // Decoding changes the encoding and nothing else, so the old declaration stays in the expected
  // text. In the windows-1252 case the bytes 93, 94 and 80 matter: they are curly quotes and the
  // euro sign there, but control characters in ISO-8859-1. The undeclared KOI8-R phrase is
  // repeated three times, which gives the detector more bytes to judge by.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      // Valid UTF-8 with non-ASCII text wins over a legacy declaration...
      {"utf8_under_gb2312_declaration", "<meta charset=gb2312><p>" + kChinese + "</p>",
       "<meta charset=gb2312><p>" + kChinese + "</p>"},
      // ...but ASCII text is no evidence against it, and bytes that are not UTF-8 follow it.
      {"declared_koi8_r", "<meta charset=koi8-r><p>" + kRussianKoi8,
       "<meta charset=koi8-r><p>" + kRussian},
      {"xml_declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p>caf\xE9</p>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p>café</p>"},
      {"utf16le_without_mark",
       utf16("<p>Gr\xFC\xDF"
             "e</p>",
             false),
       "<p>Grüße</p>"},
      {"utf16be_without_mark",
       utf16("<p>Gr\xFC\xDF"
             "e</p>",
             true),
       "<p>Grüße</p>"},
      // Undeclared legacy text: detected when the detector is sure, else windows-1252.
      {"undeclared_windows_1252",
       "<p>caf\xE9 cr\xE8me \x93quoted\x94 \x80"
       "5</p>",
       "<p>café crème “quoted” €5</p>"},
      {"undeclared_koi8_r",
       "<p>" + kRussianKoi8 + ", " + kRussianKoi8 + ", " + kRussianKoi8 + "</p>",
       "<p>" + kRussian + ", " + kRussian + ", " + kRussian + "</p>"},
      {"undeclared_ascii", "<p>plain</p>", "<p>plain</p>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_html_bytes(c.bytes), c.text) << c.name;
}

// Real pages of other projects, none of them declaring what their bytes are in.
TEST(HtmlEncoding, RealPagesReadAsTheirPeersReadThem) {
  // The present text shows that the page was read correctly, and the absent one is a sign of a
  // wrong reading: a replacement character or, for the UTF-16 page, a tag left standing in the
  // text. The Deseret letters in that page lie outside the basic plane, so they also test
  // surrogate pairs.
  const struct {
    const char* file;
    std::string present; // in the body
    std::string absent;
  } cases[] = {
      {"html/cd_KOI8-R.html", "МОСКВА, 9 янв - РИА Новости.", "\uFFFD"},
      {"html/cd_windows-1252.html", "i stand to lift £825. not bad for a £2 bet.", "\uFFFD"},
      {"html/cd_GB2312.html", "[搜狐在线](http://www.sol.sohu.com)", "\uFFFD"},
      {"html/cd_UTF-16LE.html", "| Deseret | Utah | Brigham Young | 𐐏𐐭𐐻𐐫 | 𐐒𐑉𐐮𐑀𐐲𐑋 𐐏𐐲𐑍 |", "<META"},
      {"html/qq.html", "[无障碍说明](http://www.qq.com/demo/accessibility.htm)", "\uFFFD"},
  };
  for (const auto& c : cases) {
    const auto r = convert_html_file_to_result(shared_fixture(c.file), ConvertArgs{});
    ASSERT_TRUE(r) << c.file;
    // The whole Markdown is printed on failure, since a missing phrase alone would not show how
    // the page was misread.
    EXPECT_NE(r->markdown.find(c.present), std::string::npos) << c.file << "\n" << r->markdown;
    EXPECT_EQ(r->markdown.find(c.absent), std::string::npos) << c.file;
    EXPECT_EQ(status_of(*r), ConversionStatus::Success) << c.file;
  }
}

// A page that claims UTF-8 over bytes in another encoding reads as replacement characters: that
// is never a successful conversion.
TEST(HtmlEncoding, TextOfReplacementCharactersIsNotASuccess) {
  TempDir dir;
  // All nine letters of the KOI8-R phrase are bytes of C0 or above with no continuation byte after
  // them, so none forms a UTF-8 character. Written twice, the phrase gives 18 replacement
  // characters, far more than the readable letters of the heading.
  const auto r = convert_html_file_to_result(
      dir.write("page.html", "<meta charset=utf-8><p>" + kRussianKoi8 + kRussianKoi8 + "</p>"),
      ConvertArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(status_of(*r), ConversionStatus::Partial);
  EXPECT_EQ(r->conversion_issue, "low_signal_text");
}

} // namespace
} // namespace vellumark::convert
