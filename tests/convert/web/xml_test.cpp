/*
 * Pins down how XML text becomes a Markdown outline with one heading per element, its attributes
 * as a list and its text below. Most tests write a document into a temporary directory, run
 * convert_xml_file_to_result on it and compare the Markdown and the outcome. Well-formed input
 * must end as Success, ill-formed input with a readable element as Partial, and input without one
 * as Failed. The last two tests skip the file step and call the tree parser, the renderer and the
 * small text helpers directly.
 */
#include "convert/web/xml.hpp"

#include "support/convert_args.hpp"
#include "support/shared_fixtures.hpp"
#include "support/small_stack.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellumark::convert {
namespace {

using testing::full;
using testing::run_on_small_stack;
using testing::shared_fixture;
using testing::TempDir;

// The name becomes the suffix of the generated test name, so it must be unique and use only
// letters, digits and underscores.
struct OutlineCase {
  const char* name;
  std::string xml;
  std::string markdown; // full profile
};
// GoogleTest finds this overload by argument-dependent lookup, which is why it stands in the same
// namespace as OutlineCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const OutlineCase& c, std::ostream* os) {
  *os << c.name;
}

class XmlOutline : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(XmlOutline, Renders) {
  TempDir dir;
  const auto p = dir.write("doc.xml", GetParam().xml);
  const auto r = convert_xml_file_to_result(p, full());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->markdown, GetParam().markdown);
  EXPECT_EQ(status_of(*r), ConversionStatus::Success);
  EXPECT_FALSE(r->conversion_issue);
}

// Attributes are sorted by name, and equal names keep their source order. An element's own text is
// gathered ahead of its children, with runs of whitespace collapsed: "Hello  <i>big</i>   world"
// gives "Hello world", then the heading for i. References resolve all or nothing per value: one
// unknown entity leaves the whole text as written, even its valid &#72;, and leaves an attribute
// empty. A root urlset takes the sitemap form, which numbers only its direct url children, matched
// without prefix; the match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlOutline,
    ::testing::Values(
        OutlineCase{"rss", "<rss version='2.0'><channel><title>News</title></channel></rss>",
                    "# rss\n- version: 2.0\n\n## channel\n\n### title\nNews\n"},
        OutlineCase{"namespaces_and_sorted_attributes",
                    "<a:root xmlns:a='urn:x' b='2' a='1'>Hello  <i>big</i>   world</a:root>",
                    "# root\n- a: 1\n- b: 2\n- xmlns:a: urn:x\nHello world\n\n## i\nbig\n"},
        OutlineCase{"equal_attribute_names_keep_order", "<a z='1' y=\"2\" z='3' bad novalue=x/>",
                    "# a\n- y: 2\n- z: 1\n- z: 3\n"},
        OutlineCase{"levels_cap_at_six", "<a><b><c><d><e><f><g>x</g></f></e></d></c></b></a>",
                    "# a\n\n## b\n\n### c\n\n#### d\n\n##### e\n\n###### f\n\n###### g\nx\n"},
        OutlineCase{"atom_with_prolog",
                    "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- feed -->\n<feed "
                    "xmlns='http://www.w3.org/2005/Atom'><entry><title "
                    "type='text'>A &amp; B</title><?pi x?></entry></feed>\ntrailing",
                    "# feed\n- xmlns: http://www.w3.org/2005/Atom\n\n## entry\n\n### title\n- "
                    "type: text\nA & B\n"},
        OutlineCase{"sitemap",
                    "<urlset><url><loc> page-a </loc><lastmod>2024-01-01</lastmod><image:image>"
                    "<image:loc>x</image:loc></image:image></url><other><loc>no</loc></other>"
                    "<s:url><s:loc>b</s:loc></s:url></urlset>",
                    "# Sitemap\n\n## URL 1\n- loc: page-a\n- lastmod: 2024-01-01\n\n## URL 2\n- "
                    "loc: b\n"},
        OutlineCase{"empty_sitemap", "<urlset/>", "# Sitemap\n"},
        OutlineCase{"upper_case_urlset_is_a_tree", "<URLSET><url/></URLSET>",
                    "# URLSET\n\n## url\n"},
        OutlineCase{"unknown_entity", "<a k='&nbsp;' j='&amp;&#x41;'>x &nbsp; y &#72;&#x49;</a>",
                    "# a\n- j: &A\n- k: \nx &nbsp; y &#72;&#x49;\n"},
        OutlineCase{"references", "<a>&#72;&#x49; &lt;&gt;&quot;&apos;</a>", "# a\nHI <>\"'\n"},
        OutlineCase{"cdata", "<a><![CDATA[ <b>  raw ]]>tail</a>", "# a\n<b> raw tail\n"},
        OutlineCase{"declared_entities_never_expand",
                    "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\"> <!ENTITY f \"]>\">]>"
                    "<a>&e;&f;</a>",
                    "# a\n&e;&f;\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ConvertArgs keeps its default profile here, and the result ends in "x" where the full profile
// would add a line feed. The section end must be measured after that cut: both it and the Markdown
// size are 16.
TEST(XmlConverter, BodyProfileDropsFinalLineFeed) {
  TempDir dir;
  const auto p = dir.write("feed.rss", "<rss><item>x</item></rss>");
  ConvertArgs args;
  args.file_id = "f";
  args.author_id = "a";
  const auto r = convert_xml_file_to_result(p, args);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->markdown, "# rss\n\n## item\nx");
  EXPECT_EQ(std::get<OutcomeSuccess>(r->outcome).markdown, r->markdown);
  ASSERT_EQ(r->sections.size(), 1u);
  EXPECT_EQ(r->sections[0].char_end, r->markdown.size());
}

// A document with no element to read fails whole.
TEST(XmlConverter, DocumentsWithNothingToReadFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no XML root element found"},
      {"  <!-- only -->  ", "no XML root element found"},
      {"</a>", "unexpected closing tag without open element"},
  };
  TempDir dir;
  for (const auto& [xml, reason] : cases) {
    const auto p = dir.write("bad.xml", xml);
    // Both profiles must give the same failure text. Its final line feed stays even under
    // llm_body, unlike that of a converted document.
    for (const char* profile : {"llm_body", "llm_full"}) {
      ConvertArgs args;
      args.profile = profile;
      const auto r = convert_xml_file_to_result(p, args);
      // Bad content is still a value: the failure is carried in the outcome, not in the error side
      // of the result.
      ASSERT_TRUE(r);
      const auto& failed = std::get<OutcomeFailed>(r->outcome);
      EXPECT_EQ(failed.reason, reason) << xml;
      EXPECT_EQ(failed.code, ConversionErrorCode::CorruptDocument);
      EXPECT_EQ(r->conversion_issue, "xml_parse_error");
      EXPECT_EQ(r->markdown, "# Conversion Failed\n\n- Original filename: bad.xml\n- Status: "
                             "failed\n- Error code: CorruptDocument\n- Reason: " +
                                 failed.reason + "\n");
    }
  }
}

// An ill-formed document keeps what a recovering parse reads of it, as a partial result that
// says why. Bare ampersands and entity references read as written.
TEST(XmlConverter, IllFormedDocumentsKeepWhatCanBeRead) {
  // Each row breaks in a different place, and what was read before the break is kept. With several
  // roots only the first is rendered. The last row shows text pieces split by a comment and a
  // CDATA section joined with single spaces, and the prefix dropped from the element p:x but kept
  // on its attribute p:a.
  const struct {
    std::string xml, markdown, reason;
  } cases[] = {
      {"<a></a><b></b>", "# a", "multiple root elements detected"},
      {"<a/><b/>", "# a", "multiple root elements detected"},
      {"<a><b>text", "# a\n\n## b\ntext", "unexpected EOF while parsing XML"},
      {"<a><b></a>", "# a\n\n## b", "XML parse error: closing tag </a> does not match <b>"},
      {"<a>x<!-- never closed</a>", "# a\nx", "XML parse error: unterminated comment"},
      {"<rss><channel><title>Fish & chips</title><link>http://x/?a=1&b=2</link>"
       "<item k=\"a&b\" n=\"&#x41;&lt;\">one &amp; two</item></channel></rss",
       "# rss\n\n## channel\n\n### title\nFish & chips\n\n### link\nhttp://x/?a=1&b=2\n\n"
       "### item\n- k: a&b\n- n: A<\none & two",
       "XML parse error: malformed closing tag"},
      {"<r xmlns:p=\"urn:p\"><p:x p:a=\"1\">one<!-- c -->two<![CDATA[a&b]]></p:x></q>",
       "# r\n- xmlns:p: urn:p\n\n## x\n- p:a: 1\none two a&b",
       "XML parse error: closing tag </q> does not match <r>"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto r = convert_xml_file_to_result(dir.write("feed.xml", c.xml), ConvertArgs{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->markdown, c.markdown) << c.xml;
    // This has to be an ASSERT, because std::get below throws if the outcome holds another
    // alternative.
    ASSERT_EQ(status_of(*r), ConversionStatus::Partial) << c.xml;
    const auto& partial = std::get<OutcomePartial>(r->outcome);
    // Only the start is compared, since the reason goes on after the parser's message; the next
    // check looks for "not well-formed" in it.
    EXPECT_TRUE(partial.reason.starts_with(c.reason)) << c.xml << " -> " << partial.reason;
    EXPECT_NE(partial.reason.find("not well-formed"), std::string::npos);
    EXPECT_EQ(partial.code, ConversionErrorCode::CorruptDocument);
    EXPECT_EQ(r->conversion_issue, "xml_parse_error");
    EXPECT_EQ(partial.markdown, r->markdown);
  }
}

// A deep document that is cut short is recovered within a small stack, to the parser's depth.
TEST(XmlConverter, DeepIllFormedDocumentIsRecovered) {
  TempDir dir;
  std::string xml;
  for (int i = 0; i < 100000; ++i)
    xml += "<n>";
  const auto path = dir.write("deep.xml", xml + "x");
  // The input is built and written beforehand, so only the conversion runs on the small stack.
  run_on_small_stack([&] {
    const auto r = convert_xml_file_to_result(path, ConvertArgs{});
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), ConversionStatus::Partial);
    // Just the first levels are compared, because the recovering parser's depth limit decides how
    // many follow.
    EXPECT_TRUE(r->markdown.starts_with("# n\n\n## n\n\n### n"));
  });
}

// The recovering parse declares no entity and loads nothing: a reference stays as written.
TEST(XmlConverter, RecoveryNeverExpandsEntities) {
  TempDir dir;
  // The target really exists, so an expansion of &x; would put SECRET into the output. Expanding
  // &b; would give sixteen letters A, four times "AAAA".
  const auto secret = dir.write("secret.txt", "SECRET");
  // The closing tag lacks its ">", which makes the document ill-formed and sends it through the
  // recovering parse.
  const std::string xml = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() +
                          "\"><!ENTITY a \"AAAA\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&x; &b;</r";
  const auto r = convert_xml_file_to_result(dir.write("feed.xml", xml), ConvertArgs{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->markdown, "# r\n&x; &b;");
  EXPECT_EQ(status_of(*r), ConversionStatus::Partial);
}

// Feeds of another project's test suite that are not well-formed.
TEST(XmlConverter, IllFormedFeedsAreRead) {
  const struct {
    const char* file;
    std::string markdown;
  } cases[] = {
      {"xml/ill_rss_item_link_corrupted_ampersands.xml",
       "# rss\n- version: 2.0\n\n## channel\n\n### item\n\n#### link\nhttp://link/get?a=1&b=2"},
      {"xml/enc_bozo_invalid-bytes-with-bom.xml",
       "# rss\n- version: 2.0\n\n## channel\n\n### title\nValid UTF8: \u0468Invalid UTF8: "
       "Espa\uFFFDa\n\n### description\n\n#### pre\n- class: screen"},
  };
  for (const auto& c : cases) {
    const auto r = convert_xml_file_to_result(shared_fixture(c.file), ConvertArgs{});
    ASSERT_TRUE(r) << c.file;
    EXPECT_EQ(r->markdown, c.markdown) << c.file;
    EXPECT_EQ(status_of(*r), ConversionStatus::Partial) << c.file;
  }
}

// A file that cannot be read has no outcome at all: the call itself returns an error, unlike the
// bad documents above.
TEST(XmlConverter, UnreadableFileIsAnError) {
  TempDir dir;
  const auto r = convert_xml_file_to_result(dir / "gone.xml", full());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().display().starts_with("failed to read \"" + (dir / "gone.xml").string() + "\": "));
}

TEST(XmlTree, DeepNestingWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string xml;
  for (int i = 0; i < kDepth; ++i)
    xml += "<n>";
  xml += "x";
  for (int i = 0; i < kDepth; ++i)
    xml += "</n>";
  // The results live outside the lambda so that they can be checked after the small stack is gone.
  // The tree is local to the lambda, so its destruction has to manage on the small stack too, as
  // parsing and rendering do.
  bool ok = false;
  std::string markdown;
  auto work = [&] {
    auto tree = parse_xml_tree(xml);
    ok = tree.has_value();
    if (ok)
      markdown = render_xml_markdown(*tree);
  };
  run_on_small_stack(work);
  ASSERT_TRUE(ok);
  // A heading per node, a blank line before every child, and the text.
  EXPECT_EQ(std::count(markdown.begin(), markdown.end(), '\n') + 1, 2 * kDepth);
  // At depth 100000 the heading still has six marks. The renderer adds no final line feed, so the
  // count above is 100000 headings, 99999 blank lines and one text line, 200000 in all.
  EXPECT_TRUE(markdown.ends_with("\n###### n\nx"));
}

TEST(XmlReader, AttributesAndUnescaping) {
  // Spaces around "=" are accepted. The bare c, the unquoted d=e and the unterminated f are
  // dropped without an error, which leaves two attributes.
  const auto attrs = xml_attributes(" a='1' b = \"two words\" c d=e f='unterminated");
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].name, "a");
  EXPECT_EQ(attrs[1].value, "two words");
  EXPECT_EQ(xml_unescape("&#x1F600;&amp;"), "\xF0\x9F\x98\x80&");
  // One bad reference makes the whole call return nothing. The numeric ones are NUL, a surrogate,
  // a value one past the last code point U+10FFFF, and a decimal reference with a letter in it.
  for (const char* bad : {"&", "&nbsp;", "&#0;", "&#xD800;", "&#x110000;", "&#12a;"}) {
    EXPECT_FALSE(xml_unescape(bad)) << bad;
  }
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_FALSE(xml_decode_value("\xFF"));
}

} // namespace
} // namespace vellumark::convert
