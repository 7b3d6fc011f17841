/*
 * Tests the way from WordprocessingML to Markdown at several depths. The block tests send XML
 * strings through render into parse_document_blocks_tree and compare the joined blocks, the
 * tracked flag and the deletion footnotes. Smaller tests call parse_comments and
 * compact_list_blocks directly. The DocxConvert tests pack parts into a ZIP file inside a TempDir
 * and run convert_docx_file_to_result, which adds part lookup, the title line, list compaction,
 * note definitions, front matter and failure results. The test that compares a complete front
 * matter block fixes the clock first, because that block holds timestamps.
 */
#include "convert/office/docx.hpp"

#include "convert/parsing.hpp"

#include "support/convert_args.hpp"
#include "support/docx_fixture.hpp"
#include "support/shared_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::convert {
namespace {

using testing::docx_comments_xml;
using testing::docx_document_xml;
using testing::docx_notes_xml;
using testing::docx_package;
using testing::DocxParts;
using testing::full;
using testing::TempDir;
using testing::w_para;
using testing::w_run;
using testing::ZipWriter;

// Flat copy of what the block tests compare. The footnotes are pairs of label and text in the
// parser's order, so comparing the vector also checks the order in which labels were handed out.
struct Rendered {
  std::string text;
  bool tracked = false;
  std::vector<std::pair<std::string, std::string>> footnotes;
};

// The body's blocks joined by blank lines, as they leave the block walk.
Rendered render(const std::string& body, const CommentMap& comments = {}) {
  auto r = parse_document_blocks_tree(docx_document_xml(body), comments);
  // A failed parse becomes text that no expected string equals, so a table-driven test reports the
  // parser's error beside the case name and goes on with the next case.
  if (!r)
    return {"<failed: " + r.error() + ">", false, {}};
  Rendered out;
  for (std::size_t i = 0; i < r->blocks.size(); ++i) {
    // Blocks are joined without compact_list_blocks, so two list items would stand a blank line
    // apart here. An empty block between two others would show up as four line feeds in a row.
    if (i > 0)
      out.text += "\n\n";
    out.text += r->blocks[i];
  }
  out.tracked = r->state.has_tracked_changes;
  out.footnotes = r->state.footnotes;
  return out;
}

// One body fragment and what the walk must give for it. The name is printed when a comparison
// fails; tracked has no default because a wrong revision flag is as much a failure as wrong text.
struct WalkCase {
  std::string name;
  std::string body;
  std::string expected;
  bool tracked;
};

// Covers what happens inside a paragraph: white space, strike and underline switches, insertions,
// deletions, moves and wrapped content. The flag in each case separates formatting from revisions,
// since a struck run and a deletion both give tildes but only the deletion sets it.
TEST(DocxBlocks, RunsFormattingAndRevisions) {
  const std::string strike = "<w:strike/>";
  // White space at the edge of marked text moves outside the markers: the inserted " 2*3 " after
  // "Total" gives "Total **2\*3**", with the leading space before the stars, the trailing one
  // trimmed at the end of the paragraph and the inner star escaped. An insertion or underline is
  // written with stars and a strike or deletion with tildes, which is why the struck "a~b" needs
  // its tilde escaped.
  const std::vector<WalkCase> cases = {
      {"runs keep their spaces", w_para(w_run("Hello ") + w_run("world")), "Hello world", false},
      {"one run keeps its spaces", w_para(w_run("Hello   world")), "Hello world", false},
      {"tab inside a run separates", w_para("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>"), "a b",
       false},
      {"line break inside a run separates",
       w_para("<w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:t>c</w:t></w:r>"), "a b c", false},
      // Strike-through and underline are formatting, not revisions.
      {"struck run then plain run", w_para(w_run("old ", strike) + w_run("new")), "~~old~~ new",
       false},
      {"double strike", w_para(w_run("x", "<w:dstrike/>")), "~~x~~", false},
      {"strike on", w_para(w_run("x", "<w:strike w:val=\"true\"/>")), "~~x~~", false},
      {"strike 1", w_para(w_run("x", "<w:strike w:val=\"1\"/>")), "~~x~~", false},
      {"strike false", w_para(w_run("x", "<w:strike w:val=\"false\"/>")), "x", false},
      {"strike 0", w_para(w_run("x", "<w:strike w:val=\"0\"/>")), "x", false},
      {"dstrike off", w_para(w_run("x", "<w:dstrike w:val=\"off\"/>")), "x", false},
      {"strike off then underline decides",
       w_para(w_run("x", "<w:strike w:val=\"off\"/><w:u w:val=\"single\"/>")), "**x**", false},
      {"tilde escaped in strike", w_para(w_run("a~b", strike)), "~~a\\~b~~", false},
      {"underline without value", w_para(w_run("text", "<w:u/>")), "**text**", false},
      {"underline double", w_para(w_run("text", "<w:u w:val=\"double\"/>")), "**text**", false},
      {"underline none", w_para(w_run("text", "<w:u w:val=\"none\"/>")), "text", false},
      {"underline 0", w_para(w_run("text", "<w:u w:val=\"0\"/>")), "text", false},
      {"underline false", w_para(w_run("text", "<w:u w:val=\"false\"/>")), "text", false},
      {"bold and italic are not rendered", w_para(w_run("plain", "<w:b/><w:i/>")), "plain", false},
      {"insertion keeps inner spaces, escapes stars",
       w_para(w_run("Total") + "<w:ins w:author=\"A\">" + w_run(" 2*3 ") + "</w:ins>"),
       "Total **2\\*3**", true},
      {"empty deletion still counts",
       w_para(w_run("kept") + "<w:del w:author=\"A\"><w:r><w:delText> </w:delText></w:r></w:del>"),
       "kept", true},
      {"deletion without author has no footnote",
       w_para("<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"), "~~gone~~", true},
      {"deletion with empty author has no footnote",
       w_para("<w:del w:author=\"\"><w:r><w:delText>gone</w:delText></w:r></w:del>"), "~~gone~~",
       true},
      {"revision mark in paragraph properties",
       w_para("<w:pPr><w:rPr><w:ins w:author=\"A\"/></w:rPr></w:pPr>" + w_run("para")), "para",
       true},
      {"hyperlink text without target",
       w_para("<w:hyperlink r:id=\"rId9\">" + w_run("site") + "</w:hyperlink>"), "site", false},
      {"inline content control",
       w_para("<w:sdt><w:sdtPr><w:alias w:val=\"x\"/></w:sdtPr><w:sdtContent>" + w_run("field") +
              "</w:sdtContent></w:sdt>"),
       "field", false},
      {"moved text reads as ordinary text and counts as a revision",
       w_para("<w:moveFrom w:id=\"1\" w:author=\"A\">" + w_run("moved") + "</w:moveFrom>") +
           w_para("<w:moveTo w:id=\"2\" w:author=\"A\">" + w_run("here") + "</w:moveTo>"),
       "moved\n\nhere", true},
      {"block content controls are read like the body, nested ones too",
       "<w:sdt><w:sdtPr><w:docPartObj/></w:sdtPr><w:sdtContent>" + w_para(w_run("Contents")) +
           "<w:sdt><w:sdtContent>" + w_para(w_run("Inner"), "Heading1") +
           "</w:sdtContent></w:sdt></w:sdtContent></w:sdt>" + w_para(w_run("Body")),
       "Contents\n\n# Inner\n\nBody", false},
      {"a block content control without content gives nothing",
       "<w:sdt><w:sdtPr/></w:sdt>" + w_para(w_run("Body")), "Body", false},
      {"foreign markup in a paragraph vanishes",
       w_para(w_run("E=") + "<m:oMath><m:r><w:t>mc2</w:t></m:r></m:oMath>"), "E=", false},
      {"text box inside a run counts once per copy",
       w_para("<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx>"
              "<w:txbxContent>" +
              w_para(w_run("box")) +
              "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict>"
              "<w:txbxContent>" +
              w_para(w_run("box")) +
              "</w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r>"),
       "boxbox", false},
      {"empty and image-only paragraphs give no block",
       w_para("") + w_para("<w:r><w:drawing/></w:r>") + w_para(w_run("text")), "text", false},
      {"entities and character references decoded", w_para(w_run("a &amp; b &#x2014; c")),
       "a & b \u2014 c", false},
  };
  for (const auto& c : cases) {
    const auto r = render(c.body);
    EXPECT_EQ(r.text, c.expected) << c.name;
    // The flag is checked apart from the text because the two can disagree: a deletion that holds
    // one space leaves just "kept" in the text, yet the document still counts as tracked.
    EXPECT_EQ(r.tracked, c.tracked) << c.name;
  }
}

TEST(DocxBlocks, HeadingsAndListsFromStyles) {
  // A numbering reference of the kind Word puts on list paragraphs. The first case combines it
  // with a heading style to show that the heading wins: the result is "# Intro", not "- Intro".
  const std::string num = "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"3\"/></w:numPr>";
  // These documents come without a styles part, so the style value in the paragraph is all there
  // is to go by. It matches as an id or as a name and in either letter case: "Heading2", "heading
  // 1" and "heading3" all work. Levels stop at three, so "Heading4" gives plain text. Numbered and
  // bulleted items both become "- ".
  const std::vector<WalkCase> cases = {
      {"heading 1 with numbering",
       "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/>" + num + "</w:pPr>" + w_run("Intro") + "</w:p>",
       "# Intro", false},
      {"heading by name", w_para(w_run("A"), "heading 1"), "# A", false},
      {"heading 2", w_para(w_run("B"), "Heading2"), "## B", false},
      {"heading 3", w_para(w_run("C"), "heading3"), "### C", false},
      {"heading 4 is plain", w_para(w_run("D"), "Heading4"), "D", false},
      {"title style is plain", w_para(w_run("T"), "Title"), "T", false},
      {"bullet style", w_para(w_run("x"), "ListBullet"), "- x", false},
      {"number style", w_para(w_run("y"), "Numbered"), "- y", false},
      {"numbering reference 0 still a list item",
       "<w:p><w:pPr><w:numPr><w:numId w:val=\"0\"/></w:numPr></w:pPr>" + w_run("z") + "</w:p>",
       "- z", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(c.body).text, c.expected) << c.name;
}

// Tables become pipe tables whose first row is the header, followed by the rule line. The number
// of columns is that of the widest row, and shorter rows are filled with empty cells: a second row
// holding only "1" under "A" and "B" gives "| 1 |  |".
TEST(DocxBlocks, Tables) {
  auto cell = [](const std::string& content) { return "<w:tc>" + content + "</w:tc>"; };
  auto row = [](const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; };
  auto tbl = [](const std::string& rows) {
    // The grid element stays empty, so in these cases the column count can come only from the rows
    // and their cells, not from declared grid columns.
    return "<w:tbl><w:tblPr/><w:tblGrid/>" + rows + "</w:tbl>";
  };
  auto pc = [&](const std::string& text) { return cell(w_para(w_run(text))); };
  // Builds a cell that covers n grid columns. Its text goes into the first of them and the others
  // stay empty, so a span of 2 with "Q1" gives "| Q1 |  |" and the next cell lands in the third
  // column.
  auto span = [](long n, const std::string& text) {
    return "<w:tc><w:tcPr><w:gridSpan w:val=\"" + std::to_string(n) + "\"/></w:tcPr>" +
           w_para(w_run(text)) + "</w:tc>";
  };
  // An empty val leaves the attribute out altogether. In WordprocessingML a bare vMerge continues
  // the merged cell above, while "restart" begins a new one, so the two forms must be written
  // differently.
  auto vmerge = [](const std::string& val, const std::string& text) {
    const std::string attr = val.empty() ? "" : " w:val=\"" + val + "\"";
    return "<w:tc><w:tcPr><w:vMerge" + attr + "/></w:tcPr>" + w_para(w_run(text)) + "</w:tc>";
  };
  // Expected output for the huge span: one cell with text and 62 empty ones, 63 columns in all,
  // above a rule of the same width.
  std::string wide = "| wide |", rule = "|";
  for (int i = 0; i < 63; ++i) {
    // The first column is already in the string as "| wide |", so the first pass adds nothing here
    // but still adds its rule cell. Without this exception the header would be one column wider
    // than the rule.
    wide += i == 0 ? "" : "  |";
    rule += " --- |";
  }
  wide += "\n" + rule;
  // Cells hold a single line, which shapes several expectations: the paragraphs of a cell are
  // joined by a space and a nested table is dropped. In the last case the first row has one cell
  // and the second has two, each wrapped in a content control, so "r1" is padded to two columns.
  const std::vector<WalkCase> cases = {
      {"two by two", tbl(row(pc("A") + pc("B")) + row(pc("1") + pc("2"))),
       "| A | B |\n| --- | --- |\n| 1 | 2 |", false},
      {"short row padded", tbl(row(pc("A") + pc("B")) + row(pc("1"))),
       "| A | B |\n| --- | --- |\n| 1 |  |", false},
      {"pipe escaped", tbl(row(pc("a|b"))), "| a\\|b |\n| --- |", false},
      {"paragraphs of a cell joined", tbl(row(cell(w_para(w_run("x")) + w_para(w_run("y"))))),
       "| x y |\n| --- |", false},
      {"nested table ignored", tbl(row(cell(w_para(w_run("outer")) + tbl(row(pc("inner")))))),
       "| outer |\n| --- |", false},
      {"row without cells left out", tbl("<w:tr><w:trPr/></w:tr>" + row(pc("only"))),
       "| only |\n| --- |", false},
      {"no rows gives no block", tbl("") + w_para(w_run("after")), "after", false},
      {"plain-text fallback for foreign markup",
       tbl(row(cell("<w:p><mc:AlternateContent><mc:Fallback><w:r><w:t>alt</w:t></w:r>"
                    "</mc:Fallback></mc:AlternateContent></w:p>"))),
       "| alt |\n| --- |", false},
      {"cells run the spacing repairs",
       tbl(row(cell(w_para(w_run("old.", "<w:strike/>") + w_run("New"))))),
       "| ~~old.~~ New |\n| --- |", false},
      {"a spanned cell fills its columns",
       tbl(row(span(2, "Q1") + pc("Q2")) + row(pc("a") + pc("b") + pc("c"))),
       "| Q1 |  | Q2 |\n| --- | --- | --- |\n| a | b | c |", false},
      {"a vertically merged cell continues empty",
       tbl(row(vmerge("restart", "Group") + pc("x")) + row(vmerge("", "") + pc("y"))),
       "| Group | x |\n| --- | --- |\n|  | y |", false},
      {"grid columns skipped before and after a row",
       tbl(row(pc("A") + pc("B") + pc("C")) +
           "<w:tr><w:trPr><w:gridBefore w:val=\"1\"/><w:gridAfter w:val=\"1\"/></w:trPr>" +
           pc("mid") + "</w:tr>"),
       "| A | B | C |\n| --- | --- | --- |\n|  | mid |  |", false},
      {"a span past any real table stops at the widest table Word makes",
       tbl(row(span(1000000000, "wide"))), wide, false},
      {"content controls around rows, cells and cell paragraphs",
       tbl("<w:sdt><w:sdtContent>" + row(pc("r1")) + "</w:sdtContent></w:sdt>" +
           row("<w:sdt><w:sdtContent>" + pc("c1") + "</w:sdtContent></w:sdt>" +
               cell("<w:sdt><w:sdtContent>" + w_para(w_run("p1")) + "</w:sdtContent></w:sdt>"))),
       "| r1 |  |\n| --- | --- |\n| c1 | p1 |", false},
  };
  for (const auto& c : cases) {
    const auto r = render(c.body);
    EXPECT_EQ(r.text, c.expected) << c.name;
    EXPECT_EQ(r.tracked, c.tracked) << c.name;
  }
}

// Builds a tracked deletion. Its text sits in w:delText rather than w:t, and the author is what
// the footnote label is made from. The author is inserted without escaping, so callers must pass
// text that is valid inside an attribute.
std::string del(const std::string& author, const std::string& text) {
  return "<w:del w:id=\"1\" w:author=\"" + author + "\"><w:r><w:delText>" + text +
         "</w:delText></w:r></w:del>";
}

// Labels belong to an author, not to a deletion, and are shared by the whole document: Ann Lee's
// second deletion sits in a table cell and still reuses the label from the first paragraph.
TEST(DocxBlocks, DeletionFootnotesPerAuthorAcrossTheDocument) {
  const auto r = render(w_para(w_run("Keep ") + del("Ann Lee", "old text")) +
                        "<w:tbl><w:tr><w:tc>" + w_para(del("Ann Lee", "again")) +
                        "</w:tc></w:tr></w:tbl>" + w_para(del("J. Doe", "a")) +
                        w_para(del("J Doe", "b")) + w_para(del("\u00C9lodie \u6771", "c")) +
                        w_para(del("\u6771\u4EAC", "d")) + w_para(del("\u5927\u962A", "e")));
  // The label is made from the ASCII letters and digits of the name. "J. Doe" and "J Doe" both
  // reduce to "j-doe", so the second author gets "-2". The accented capital and the last character
  // of the third name drop out, which leaves "lodie". The two names with no ASCII characters fall
  // back to "author" and are numbered in the same way.
  EXPECT_EQ(r.text, "Keep ~~old text~~[^del-ann-lee]\n\n| ~~again~~[^del-ann-lee] |\n| --- |\n\n"
                    "~~a~~[^del-j-doe]\n\n~~b~~[^del-j-doe-2]\n\n~~c~~[^del-lodie]\n\n"
                    "~~d~~[^del-author]\n\n~~e~~[^del-author-2]");
  // One entry per author in the order of first appearance. The text keeps the full name, which
  // tells apart authors whose labels look alike.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"del-ann-lee", "Deletion by Ann Lee"},     {"del-j-doe", "Deletion by J. Doe"},
      {"del-j-doe-2", "Deletion by J Doe"},       {"del-lodie", "Deletion by \u00C9lodie \u6771"},
      {"del-author", "Deletion by \u6771\u4EAC"}, {"del-author-2", "Deletion by \u5927\u962A"},
  };
  EXPECT_EQ(r.footnotes, expected);
  EXPECT_TRUE(r.tracked);
}

TEST(DocxBlocks, CommentsWrittenOnceAtFirstMark) {
  // The double space in the first text checks that white space inside a comment is collapsed when
  // the comment is written into the paragraph.
  CommentMap comments{{"7", {"Ann", "Check  the figure"}}, {"8", {"Bo", "Second"}}};
  // Comment 7 has three closing marks: the range end, the reference right after it and another
  // range end in the second paragraph. Only the first one writes the text. Comment 8 is reached
  // through an id attribute without the namespace prefix, which must work as well.
  const auto r = render(w_para("<w:commentRangeStart w:id=\"7\"/>" + w_run("Revenue grew") +
                               "<w:commentRangeEnd w:id=\"7\"/><w:r><w:commentReference "
                               "w:id=\"7\"/></w:r>") +
                            w_para(w_run("Costs") + "<w:commentReference id=\"8\"/>" +
                                   "<w:commentRangeEnd w:id=\"7\"/>"),
                        comments);
  EXPECT_EQ(r.text, "Revenue grew [COMMENT \u2014 Ann: Check the figure]\n\n"
                    "Costs [COMMENT \u2014 Bo: Second]");
  // A comment written into the text is a reviewer's mark: the document is marked as tracked.
  EXPECT_TRUE(r.tracked);

  // A reference mark held inside a run is the comment's only anchor; an unknown id gives nothing.
  const auto in_run = render(w_para(w_run("x") + "<w:commentRangeEnd w:id=\"99\"/>" +
                                    "<w:r><w:rPr><w:rStyle w:val=\"CommentReference\"/></w:rPr>"
                                    "<w:commentReference w:id=\"8\"/></w:r>" +
                                    w_run(" after")),
                             comments);
  // The unknown id 99 comes first and must neither leave a trace nor block the known comment after
  // it. A space separates the inserted text from "x", and the one that begins the next run is not
  // doubled.
  EXPECT_EQ(in_run.text, "x [COMMENT \u2014 Bo: Second] after");
  const auto unknown =
      render(w_para(w_run("x") + "<w:r><w:commentReference w:id=\"99\"/></w:r>"), comments);
  EXPECT_EQ(unknown.text, "x");
}

// A document that yields no text is an error, not an empty list of blocks. That holds for XML that
// cannot be parsed and also for a well-formed document whose body is absent, in a foreign
// namespace or made only of white space.
TEST(DocxBlocks, FailsWithoutBodyTextOrWellFormedXml) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not xml", "this is not xml"},
      {"unclosed", "<w:document xmlns:w=\"" + std::string(testing::kWordMainNs) + "\"><w:body>"},
      {"no body", "<w:document xmlns:w=\"" + std::string(testing::kWordMainNs) + "\"/>"},
      {"other namespace", "<w:document xmlns:w=\"urn:other\"><w:body>" + w_para(w_run("other")) +
                              "</w:body></w:document>"},
      {"only empty paragraphs", docx_document_xml(w_para("") + w_para(w_run("   ")))},
  };
  for (const auto& [name, xml] : cases) {
    EXPECT_FALSE(parse_document_blocks_tree(xml, {})) << name;
  }
}

TEST(DocxBlocks, NestingDepthIsBounded) {
  // Wraps one run in the given number of hyperlink elements. These add no text of their own, so
  // the depth is the only thing that varies between the two calls.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<w:hyperlink>";
      close += "</w:hyperlink>";
    }
    return docx_document_xml(w_para(open + w_run("deep") + close));
  };
  // The limit lies somewhere between the two depths. Real nesting such as 200 levels has to work,
  // while 100000 must come back as an error; a walk that recursed without a bound could exhaust
  // the stack there and end the whole test program.
  const auto shallow = parse_document_blocks_tree(nested(200), {});
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->blocks, std::vector<std::string>{"deep"});
  EXPECT_FALSE(parse_document_blocks_tree(nested(100000), {}));
}

TEST(DocxBlocks, DocumentTypeDeclarationsAreRefused) {
  TempDir dir;
  // A real file with known content, so that the two subsets below that name it point at something
  // that exists.
  const auto secret = dir.write("secret.txt", "TOPSECRET");
  const std::string body = w_para(w_run("&e;"));
  // Each entity from b to k consists of ten references to the one before it, so b stands for 10
  // copies of a, c for 100, and k for 10 to the power of 10.
  std::string laughs = "<!ENTITY a \"lollollollollollollollollollol\">";
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i)
      laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  // The first subset declares nothing, which shows that the declaration itself is refused and not
  // only the entities in it. The others add an inline entity, an external entity, an external
  // subset and nested entities.
  const std::vector<std::string> subsets = {
      "<!DOCTYPE w:document>",
      "<!DOCTYPE w:document [<!ENTITY e \"inline\">]>",
      "<!DOCTYPE w:document [<!ENTITY e SYSTEM \"file://" + secret.string() + "\">]>",
      "<!DOCTYPE w:document SYSTEM \"file://" + secret.string() + "\">",
      "<!DOCTYPE w:document [" + laughs + "<!ENTITY e \"&k;\">]>",
  };
  for (const auto& subset : subsets) {
    std::string xml = docx_document_xml(body);
    // The declaration has to stand before the root element, where XML allows it. Anywhere else the
    // parse would fail as malformed and the test would pass for the wrong reason.
    xml.insert(xml.find("<w:document"), subset);
    const auto r = parse_document_blocks_tree(xml, {});
    EXPECT_FALSE(r) << subset;
    // The comments part goes through the same refusal but reports it differently: parse_comments
    // has no error result, so a refused part looks like one without comments.
    std::string comments = docx_comments_xml("<w:comment w:id=\"1\">" + body + "</w:comment>");
    comments.insert(comments.find("<w:comments"), subset);
    EXPECT_TRUE(parse_comments(comments).empty()) << subset;
  }
}

TEST(DocxComments, ParsesAuthorsTextsAndIds) {
  // Each comment covers one irregular form: several paragraphs with an empty one at the end, an id
  // without prefix and no author, no id at all, a run directly under the comment, and an id used
  // twice.
  const auto map = parse_comments(docx_comments_xml(
      "<w:comment w:id=\"1\" w:author=\"Ann\"><w:p>" + w_run("Looks") + "</w:p><w:p>" +
      w_run("good  now") +
      "</w:p><w:p/></w:comment>"
      "<w:comment id=\"2\"><w:p>" +
      w_run("no author") +
      "</w:p></w:comment>"
      "<w:comment w:author=\"Nobody\"><w:p>" +
      w_run("no id") +
      "</w:p></w:comment>"
      "<w:comment w:id=\"3\" author=\"Cy\"><w:r><w:t> loose  text </w:t></w:r></w:comment>"
      "<w:comment w:id=\"1\" w:author=\"Later\"><w:p>" +
      w_run("replaces") + "</w:p></w:comment>"));
  // Five comments leave three entries. The one without an id cannot be referenced and is dropped,
  // and the second comment with id 1 replaces the first, author and text together.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("1").author, "Later");
  EXPECT_EQ(map.at("1").text, "replaces");
  EXPECT_EQ(map.at("2").author, "Unknown");
  EXPECT_EQ(map.at("3").author, "Cy");
  EXPECT_EQ(map.at("3").text, "loose text");
  // The two-paragraph text needs a map of its own, because in the one above a later comment has
  // replaced it. Paragraphs are joined by one space and the inner double space collapses.
  EXPECT_EQ(
      parse_comments(docx_comments_xml("<w:comment w:id=\"1\"><w:p>" + w_run("Looks") +
                                       "</w:p><w:p>" + w_run("good  now") + "</w:p></w:comment>"))
          .at("1")
          .text,
      "Looks good now");
  EXPECT_TRUE(parse_comments("<w:comments><broken").empty());
}

TEST(DocxBody, CompactsListsAndDropsEmptyBlocks) {
  // Neighbouring list items are joined by one line feed, other blocks by a blank line. A block
  // that begins with "1." is turned into a "- " item, but "2. Terms" stays as typed. A "1." with
  // no text after it is no item either, so the third case ends in a plain "1.". Blocks are trimmed
  // first, and those left empty disappear without breaking a list in two.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Intro", "- a", "- b", "- c", "After"}, "Intro\n\n- a\n- b\n- c\n\nAfter"},
      {{"1. Scope", "2. Terms"}, "- Scope\n\n2. Terms"},
      {{"- a", "1.   b ", "  ", "1. "}, "- a\n- b\n\n1."},
      {{"  x  ", "", "y"}, "x\n\ny"},
  };
  for (const auto& [blocks, expected] : cases)
    EXPECT_EQ(compact_list_blocks(blocks), expected);
}

// ---- Whole files ------------------------------------------------------------------------------

std::string front(const std::string& title, const std::string& file, const std::string& tags,
                  const std::string& summary, bool tracked) {
  // Builds the expected front matter with its keys in fixed order. The tags argument must be
  // complete lines, each ending in a line feed, because the summary key follows directly. The
  // result ends with the blank line after the closing dashes, so a body can be appended as it is.
  // Both timestamps are the fixed clock's time.
  return "---\ntitle: " + title + "\nsource_file: " + file +
         "\nconverted_on: '2023-11-14 22:13:20'\ndocument_type: docx\n" +
         (tracked ? "has_tracked_changes: true\n" : "") + "tags:\n" + tags + "summary: " + summary +
         "\ngenerated_by_vellumark: true\ngenerator: Vellumark\n"
         "generated_on: '2023-11-14 22:13:20'\n---\n\n";
}

TEST(DocxConvert, FullDocumentWithFrontMatterListsAndFootnotes) {
  TempDir dir;
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC, the time written out in front. The clock must
  // be fixed before the conversion runs, or the timestamps would change with every run.
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  // "1. three" is an ordinary paragraph after two styled list items. List compaction turns it into
  // "- three" and joins it to them, so the expected body shows one list of three items.
  const std::string body =
      w_para(w_run("Overview"), "Heading2") + w_para(w_run("Plan for ") + w_run("Q3")) +
      w_para(w_run("one"), "ListBullet") + w_para(w_run("two"), "ListBullet") +
      w_para(w_run("1. three")) + w_para(w_run("Old") + del("Ann Lee", "draft")) +
      w_para(w_run("Done") + "<w:commentReference w:id=\"0\"/>");
  const auto comments = docx_comments_xml("<w:comment w:id=\"0\" w:author=\"Bo\"><w:p>" +
                                          w_run("ok") + "</w:p></w:comment>");
  // The folder and file name are part of the test: the folder gives the tag "region-projects", and
  // the file name gives the title, the source tag and the first words of the summary.
  const auto p =
      dir.write("Projects/Q3 Plan.docx", docx_package(docx_document_xml(body), comments));
  const auto r = convert_docx_file_to_result(p, full());

  // One tag comes from the outermost folder of the path, which depends on where the machine keeps
  // temporary files, so it is computed here. An absolute POSIX path begins with the element "/",
  // which is no folder name, hence the step to the next element.
  const std::string farthest =
      slugify_bounded(dir.path().begin()->string() == "/" ? std::next(dir.path().begin())->string()
                                                          : dir.path().begin()->string());
  // The only heading is of level two, so the title from the file name goes on top. The footnote
  // definition comes last, after the blocks.
  const std::string expected_body =
      "# Q3 Plan\n\n## Overview\n\nPlan for Q3\n\n- one\n- two\n- three\n\n"
      "Old~~draft~~[^del-ann-lee]\n\nDone [COMMENT \u2014 Bo: ok]\n\n"
      "[^del-ann-lee]: Deletion by Ann Lee";
  // The word count is taken over the finished Markdown, split at white space, so markers count
  // too: "# Q3 Plan" gives 3, and the definition line at the end gives 5 of the 25. The tag
  // needs_review appears here together with the tracked changes line.
  EXPECT_EQ(r.markdown, front("Q3 Plan", "Q3 Plan.docx",
                              "- docx\n- needs_review\n- region-projects\n- region-" + farthest +
                                  "\n- source-q3-plan\n",
                              "Q3 Plan (DOCX); ~25 words; 1 section", true) +
                            expected_body);
  EXPECT_EQ(status_of(r), ConversionStatus::Success);
  EXPECT_FALSE(r.conversion_issue);
  EXPECT_EQ(std::get<OutcomeSuccess>(r.outcome).markdown, r.markdown);

  // Without the front matter switch the ids alone must not add anything to the text. The result is
  // then the same body as above with no header before it.
  ConvertArgs body_only;
  body_only.file_id = "f1";
  body_only.author_id = "a1";
  const auto b = convert_docx_file_to_result(p, body_only);
  EXPECT_EQ(b.markdown, expected_body);
  ASSERT_EQ(b.sections.size(), 1u);
  // The section id is the file id, a colon and the section's index. Its end is counted with
  // count_chars rather than taken from size(), because the em dash in the comment is one character
  // but three bytes in UTF-8.
  EXPECT_EQ(b.sections[0].section_id, "f1:0");
  EXPECT_EQ(b.sections[0].char_end, utils::count_chars(expected_body));
}

TEST(DocxConvert, TitleHeadingOnlyWithoutAHeadingOne) {
  TempDir dir;
  // The title line depends on whether a level-one heading exists anywhere, not on what comes
  // first. "Sub" is only level two, so "# notes" is added from the file name; "Main" is level one,
  // so nothing is added although it is the second block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {w_para(w_run("Sub"), "Heading2") + w_para(w_run("x")), "# notes\n\n## Sub\n\nx"},
      {w_para(w_run("first")) + w_para(w_run("Main"), "Heading1"), "first\n\n# Main"},
  };
  for (const auto& [body, expected] : cases) {
    const auto p = dir.write("notes.docx", docx_package(docx_document_xml(body)));
    const auto r = convert_docx_file_to_result(p, {});
    EXPECT_EQ(r.markdown, expected);
    EXPECT_EQ(status_of(r), ConversionStatus::Success);
  }
}

TEST(DocxConvert, TrackedChangesLineOnlyWhenSomethingWasTracked) {
  TempDir dir;
  // The key is left out when nothing was tracked; it is not written with the value false.
  // Searching for its name alone is therefore enough here and in the next two checks.
  const auto plain = dir.write("a.docx", docx_package(docx_document_xml(w_para(w_run("x")))));
  EXPECT_EQ(convert_docx_file_to_result(plain, full()).markdown.find("has_tracked_changes"),
            std::string::npos);
  // A struck run whose strike is switched off is not a change either.
  const auto off = dir.write(
      "b.docx", docx_package(docx_document_xml(w_para(w_run("x", "<w:strike w:val=\"0\"/>")))));
  EXPECT_EQ(convert_docx_file_to_result(off, full()).markdown.find("has_tracked_changes"),
            std::string::npos);
  // Underlined and struck words are formatting.
  const auto formatted =
      dir.write("u.docx", docx_package(docx_document_xml(w_para(
                              w_run("x", "<w:u w:val=\"single\"/>") + w_run("y", "<w:strike/>")))));
  EXPECT_EQ(convert_docx_file_to_result(formatted, full()).markdown.find("has_tracked_changes"),
            std::string::npos);
  const auto ins = dir.write(
      "c.docx", docx_package(docx_document_xml(w_para("<w:ins>" + w_run("x") + "</w:ins>"))));
  // Matching the neighbouring lines also pins the place of the key, between the document type and
  // the tags. The insertion has no author, which shows that the flag does not depend on one.
  EXPECT_NE(convert_docx_file_to_result(ins, full())
                .markdown.find("document_type: docx\nhas_tracked_changes: true\ntags:\n"),
            std::string::npos);
}

// One broken file with the issue name and error code it must produce. The message is given only
// where it differs from the usual one for that issue.
struct FailureCase {
  std::string name;
  std::string bytes;
  std::string issue;
  ConversionErrorCode code;
  std::string message = {}; // the issue's usual message when empty
};

// The table splits into two families. If the archive, the entry or its encoding is damaged, the
// result is corrupt_docx with CorruptDocument. If the part can be read but yields no blocks, it is
// unsupported_docx_structure with EmptyTextLayer, and that includes malformed XML and a document
// type declaration.
TEST(DocxConvert, CorruptAndEmptyFilesGiveStructuredResults) {
  TempDir dir;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  ZipWriter no_document;
  no_document.add("word/other.xml", "<x/>");
  ZipWriter bad_utf8;
  // The byte E9 would open a three-byte UTF-8 sequence, but a "<" follows it, so the text cannot
  // be valid UTF-8.
  bad_utf8.add("word/document.xml", docx_document_xml(w_para(w_run("caf\xE9"))));
  ZipWriter bad_crc;
  bad_crc.add("word/document.xml", docx_document_xml(w_para(w_run("x"))),
              ZipWriter::Options{ZipWriter::Method::Deflate, std::nullopt, true});
  // A sequence cut short far into the part, past the first pieces the parser reads.
  std::string long_body;
  for (int i = 0; i < 5000; ++i)
    long_body += w_para(w_run("caf\xC3\xA9 " + std::to_string(i)));
  ZipWriter late_bad_utf8;
  // C3 announces one more byte and meets the closing tag instead. With 5000 valid paragraphs
  // before it, a check of only the beginning of the part would let it through.
  late_bad_utf8.add("word/document.xml", docx_document_xml(long_body + w_para(w_run("\xC3"))));
  // A part whose header declares more than any part may inflate to.
  ZipWriter bomb;
  // 300 << 20 is 314572800 bytes declared for an entry that carries 64. The case has a message of
  // its own, which shows that the size limit stopped it and not the attempt to inflate those
  // bytes.
  bomb.add_compressed("word/document.xml", ZipWriter::Method::Deflate, std::string(64, '\0'), 0,
                      300u << 20);
  // The declaration becomes the very start of the part, in place of the first 55 characters that
  // docx_document_xml writes, so nothing stands before it.
  const std::string dtd = "<!DOCTYPE w:document [<!ENTITY e \"x\">]>" +
                          docx_document_xml(w_para(w_run("&e;"))).substr(55);
  const std::vector<FailureCase> cases = {
      {"not a zip", "plain text, not an archive", "corrupt_docx",
       ConversionErrorCode::CorruptDocument},
      {"no document part", no_document.finish(), "corrupt_docx",
       ConversionErrorCode::CorruptDocument},
      {"document not UTF-8", bad_utf8.finish(), "corrupt_docx",
       ConversionErrorCode::CorruptDocument},
      {"damaged entry", bad_crc.finish(), "corrupt_docx", ConversionErrorCode::CorruptDocument},
      {"broken UTF-8 late in the part", late_bad_utf8.finish(), "corrupt_docx",
       ConversionErrorCode::CorruptDocument},
      {"part past the size cap", bomb.finish(), "corrupt_docx",
       ConversionErrorCode::CorruptDocument,
       "This DOCX file's document text inflates past the size limit of one part and was not "
       "converted."},
      {"only empty paragraphs", docx_package(docx_document_xml(w_para("") + w_para(""))),
       "unsupported_docx_structure", ConversionErrorCode::EmptyTextLayer},
      {"document type declaration", docx_package(dtd), "unsupported_docx_structure",
       ConversionErrorCode::EmptyTextLayer},
      {"not xml", docx_package("<<<"), "unsupported_docx_structure",
       ConversionErrorCode::EmptyTextLayer},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the same path, so the title "Report" in the summary stays the same and
    // only the bytes differ between cases.
    const auto p = dir.write("in/Report.docx", c.bytes);
    const auto r = convert_docx_file_to_result(p, full());
    const std::string message = !c.message.empty() ? c.message
                                : c.issue == "corrupt_docx"
                                    ? "This DOCX file could not be parsed and may be corrupted."
                                    : "No extractable text was found in this DOCX structure.";
    EXPECT_EQ(r.conversion_issue, c.issue) << c.name;
    // This check has to stop the test when it fails, because std::get throws if the outcome holds
    // anything other than OutcomeFailed.
    ASSERT_EQ(status_of(r), ConversionStatus::Failed) << c.name;
    EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).code, c.code) << c.name;
    EXPECT_EQ(std::get<OutcomeFailed>(r.outcome).reason, message) << c.name;
    // A failed conversion still produces a document: front matter as usual and the message in
    // place of the body. With default arguments further down, the message is the complete output.
    EXPECT_TRUE(r.markdown.ends_with("---\n\n" + message)) << c.name;
    EXPECT_NE(r.markdown.find("summary: Report (DOCX); " + c.issue + "\n"), std::string::npos)
        << c.name;
    EXPECT_EQ(r.markdown.find("has_tracked_changes"), std::string::npos) << c.name;
    EXPECT_EQ(convert_docx_file_to_result(p, {}).markdown, message) << c.name;
  }
  // A path that does not exist is reported as a result like a damaged file, so callers need no
  // separate handling for it.
  const auto missing = convert_docx_file_to_result(dir / "absent.docx", {});
  EXPECT_EQ(missing.conversion_issue, "corrupt_docx");
}

// The document part is read in pieces: characters that a piece's end cuts in two, and blocks
// that straddle pieces, come out whole.
TEST(DocxConvert, LongDocumentReadInPiecesComesOutWhole) {
  TempDir dir;
  std::string body, expected = "# long";
  for (int i = 0; i < 3000; ++i) {
    // The three special characters take three, two and four bytes in UTF-8. As the counter grows
    // from one digit to four, the paragraphs change length, so the ends of the pieces fall at
    // different places within them.
    const std::string text = "\xE2\x84\x96" + std::to_string(i) + " caf\xC3\xA9 \xF0\x9F\x93\x84";
    // Every 500th paragraph is a heading, six in all. They are level two on purpose: the title "#
    // long" stays, and the expected string can begin with it.
    body += w_para(w_run(text), i % 500 == 0 ? "Heading2" : "");
    expected += (i % 500 == 0 ? "\n\n## " : "\n\n") + text;
  }
  const auto p = dir.write("long.docx", docx_package(docx_document_xml(body)));
  const auto r = convert_docx_file_to_result(p, {});
  ASSERT_EQ(status_of(r), ConversionStatus::Success);
  EXPECT_EQ(r.markdown, expected);
}

TEST(DocxConvert, CommentsPartProblemsOnlyDropComments) {
  TempDir dir;
  const std::string doc =
      docx_document_xml(w_para(w_run("Text") + "<w:commentReference w:id=\"1\"/>"));
  // One comments part is malformed XML, the other is not UTF-8. The same faults in the document
  // part would fail the conversion; here the mark for comment 1 simply finds no comment and writes
  // nothing.
  for (const std::string comments : {"<w:comments><unclosed", "\xFF\xFE not utf-8"}) {
    const auto p = dir.write("c.docx", docx_package(doc, comments));
    const auto r = convert_docx_file_to_result(p, {});
    EXPECT_EQ(r.markdown, "# c\n\nText");
    EXPECT_EQ(status_of(r), ConversionStatus::Success);
  }
  // The document part may also be stored with Zstandard compression, and must then read the same
  // as a deflated one.
  const auto zstd = dir.write("z.docx", docx_package(docx_document_xml(w_para(w_run("zstd"))),
                                                     std::nullopt, ZipWriter::Method::Zstd));
  EXPECT_EQ(convert_docx_file_to_result(zstd, {}).markdown, "# z\n\nzstd");
}

std::string styles_xml(const std::string& styles) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles xmlns:w=\"" +
         std::string(testing::kWordMainNs) + "\">" + styles + "</w:styles>";
}

// Builds a paragraph style whose id and visible name can differ, as they do in localised Word
// files. The last argument holds further elements, such as numbering or a parent style.
std::string style(const std::string& id, const std::string& name, const std::string& inside = {}) {
  return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/>" +
         inside + "</w:style>";
}

// Builds a footnote or endnote, depending on kind. It begins with the note's own reference mark,
// as Word writes it, and that mark must not show up in the text. A type is given only for the
// separator entries, which are no notes of the author's.
std::string note(const std::string& kind, const std::string& id, const std::string& text,
                 const std::string& type = {}) {
  return "<w:" + kind + " w:id=\"" + id + "\"" + (type.empty() ? "" : " w:type=\"" + type + "\"") +
         "><w:p><w:r><w:" + kind + "Ref/></w:r>" + w_run(text) + "</w:p></w:" + kind + ">";
}

// Builds the mark in the body that points to a note. The superscript setting is only formatting
// and must leave no trace in the output.
std::string note_ref(const std::string& kind, const std::string& id) {
  return "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:" + kind +
         "Reference w:id=\"" + id + "\"/></w:r>";
}

// One whole document with its extra parts, given as part name and content. The expected text may
// leave out the title line; the loop adds it.
struct ReaderCase {
  std::string name;
  std::string body;
  DocxParts parts;
  std::string expected;
};

// Whole files, read as the person who wrote them sees them.
TEST(DocxConvert, GivesWhatAReaderSees) {
  TempDir dir;
  const std::string separators =
      note("footnote", "-1", "", "separator") + note("footnote", "0", "", "continuationSeparator");
  // Note 1 begins with a space, note 2 has a double space inside and note 3 is blank, so trimming,
  // collapsing and dropping are each covered by one note.
  const std::string footnotes = docx_notes_xml(
      "footnotes", separators + note("footnote", "1", " First note.") +
                       note("footnote", "2", "Second  note") + note("footnote", "3", " "));
  // The endnote shares the id 1 with a footnote. Labels therefore carry a prefix, "fn1" and "en1",
  // which keeps the two apart.
  const std::string endnotes = docx_notes_xml("endnotes", note("endnote", "1", "See the annex."));
  const std::string table = "<w:tbl><w:tr><w:tc>" + w_para(w_run("A")) + "</w:tc><w:tc>" +
                            w_para(w_run("B")) + "</w:tc></w:tr><w:tr><w:tc>" + w_para(w_run("1")) +
                            "</w:tc><w:tc>" + w_para(w_run("2")) + "</w:tc></w:tr></w:tbl>";
  // The first note mixes paragraphs, a list and a table; the second consists of a table alone. In
  // the output the plain paragraphs share the definition's line, and what follows is indented by
  // four spaces so that Markdown still counts it as part of the note. With no leading text, the
  // second definition's line ends at the colon.
  const std::string structured_notes = docx_notes_xml(
      "footnotes", "<w:footnote w:id=\"1\">" + w_para(w_run("Sources.")) +
                       w_para(w_run("See below.")) + w_para(w_run("one"), "ListBullet") +
                       w_para(w_run("two"), "ListBullet") + table +
                       "</w:footnote><w:footnote w:id=\"2\"><w:tbl><w:tr><w:tc>" +
                       w_para(w_run("Only")) + "</w:tc></w:tr></w:tbl></w:footnote>");
  const std::string drawing_ns =
      "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
  // The styles are recognised by what they contain, not by their ids. "berschrift1" counts through
  // its name "heading 1", "Nummerierung" through its numbering, and "Unterpunkt" through the style
  // it is based on. "OhneNummer" switches the inherited numbering off with the number id 0 and
  // gives plain text, unlike a paragraph that carries that id itself, which the heading and list
  // test expects as an item. "List Paragraph" alone makes no list item.
  const std::string localised =
      styles_xml(style("berschrift1", "heading 1") + style("Listenabsatz", "List Paragraph") +
                 style("Aufzhlungszeichen", "List Bullet") +
                 style("Nummerierung", "Nummerierung",
                       "<w:pPr><w:numPr><w:numId w:val=\"4\"/></w:numPr></w:pPr>") +
                 style("Unterpunkt", "Unterpunkt", "<w:basedOn w:val=\"Nummerierung\"/>") +
                 style("OhneNummer", "OhneNummer",
                       "<w:basedOn w:val=\"Nummerierung\"/><w:pPr><w:numPr><w:numId w:val=\"0\"/>"
                       "</w:numPr></w:pPr>"));
  // In the footnote case, the marks for the blank note 3 and the unknown note 9 vanish, and note 1
  // is marked twice but defined once, with footnotes listed before endnotes. In the picture case,
  // the description is used and the title is not; the second picture has only a name, so its
  // paragraph gives no block.
  const std::vector<ReaderCase> cases = {
      {"spaces between runs",
       w_para(w_run("The quick ") + w_run("brown", "<w:b/>") + w_run(" fox")),
       {},
       "The quick brown fox"},
      {"a word split into runs stays whole",
       w_para(w_run("Ver") + w_run("sion", "<w:i/>")),
       {},
       "Version"},
      {"text beside a tracked change",
       w_para(w_run("We say ") + del("Ann", "old text") + "<w:ins w:author=\"Ann\">" +
              w_run("new text") + "</w:ins>" + w_run(" here.")),
       {},
       "We say ~~old text~~[^del-ann]**new text** here.\n\n[^del-ann]: Deletion by Ann"},
      {"underlined words keep their spaces",
       w_para(w_run("a ") + w_run("marked ", "<w:u/>") + w_run("word")),
       {},
       "a **marked** word"},
      {"trademark after a lower-case letter",
       w_para(w_run("an i") + w_run("Phone\u00AE") + w_run(" case")),
       {},
       "an iPhone\u00AE case"},
      {"apostrophe after digits", w_para(w_run("the 90\u2019s")), {}, "the 90\u2019s"},
      {"closing ASCII quote", w_para(w_run("\"hi\"there")), {}, "\"hi\"there"},
      {"footnotes and endnotes",
       w_para(w_run("Claim") + note_ref("footnote", "1") + w_run(" and more") +
              note_ref("footnote", "2") + note_ref("footnote", "3") + w_run(".")) +
           w_para(w_run("End") + note_ref("endnote", "1") + note_ref("footnote", "1") +
                  note_ref("footnote", "9")),
       {{"word/footnotes.xml", footnotes}, {"word/endnotes.xml", endnotes}},
       "Claim[^fn1] and more[^fn2].\n\nEnd[^en1][^fn1]\n\n"
       "[^fn1]: First note.\n[^fn2]: Second note\n[^en1]: See the annex."},
      {"notes keep their lists and tables",
       w_para(w_run("Claim") + note_ref("footnote", "1") + w_run(" and") +
              note_ref("footnote", "2")),
       {{"word/footnotes.xml", structured_notes}},
       "Claim[^fn1] and[^fn2]\n\n"
       "[^fn1]: Sources. See below.\n\n    - one\n    - two\n\n"
       "    | A | B |\n    | --- | --- |\n    | 1 | 2 |\n"
       "[^fn2]:\n    | Only |\n    | --- |"},
      {"picture description",
       w_para(w_run("An image:") + "<w:r><w:drawing><wp:inline xmlns:wp=\"" + drawing_ns +
              "\"><wp:docPr id=\"2\" name=\"Picture 2\" descr=\"A fish, unhappy.\" "
              "title=\"Fish\"/></wp:inline></w:drawing></w:r>") +
           w_para("<w:r><w:drawing><wp:anchor xmlns:wp=\"" + drawing_ns +
                  "\"><wp:docPr id=\"3\" name=\"Picture 3\"/></wp:anchor></w:drawing></w:r>"),
       {},
       "An image: A fish, unhappy."},
      {"localised style names",
       w_para(w_run("Titel"), "berschrift1") + w_para(w_run("Punkt"), "Aufzhlungszeichen") +
           w_para(w_run("Schritt"), "Nummerierung") + w_para(w_run("Teil"), "Unterpunkt") +
           w_para(w_run("Absatz"), "OhneNummer") + w_para(w_run("Normal"), "Listenabsatz"),
       {{"word/styles.xml", localised}},
       "# Titel\n\n- Punkt\n- Schritt\n- Teil\n\nAbsatz\n\nNormal"},
  };
  for (const auto& c : cases) {
    const auto p = dir.write("r.docx", docx_package(docx_document_xml(c.body), std::nullopt,
                                                    ZipWriter::Method::Deflate, c.parts));
    const auto r = convert_docx_file_to_result(p, {});
    std::string expected = c.expected;
    // The file is r.docx, so a document without a level-one heading gets "# r" on top. Only the
    // localised case brings its own heading and is compared as written.
    if (!expected.starts_with("# "))
      expected = "# r\n\n" + expected;
    EXPECT_EQ(r.markdown, expected) << c.name;
  }
}

// Documents that Word writes in other shapes: the strict form of the format, and a main part
// that the package relationships name.
TEST(DocxConvert, OtherShapesOfThePackage) {
  const struct {
    const char* file;
    std::string markdown;
  } fixtures[] = {
      {"docx/strict-format.docx", "# strict-format\n\nTest"},
      {"docx/7691.docx", "# 7691\n\nSome text"},
      {"docx/alternate_document_path.docx",
       "# Test\n\nThis is italic, bold, **underlined**, **italic underlined**, **bold "
       "underlined**, **bold italic underlined**."},
      {"docx/image.docx", "# image\n\nAn image:\n\nHe realizes he's making the file-size too big."},
  };
  for (const auto& f : fixtures) {
    const auto r = convert_docx_file_to_result(testing::shared_fixture(f.file), {});
    EXPECT_EQ(r.markdown, f.markdown) << f.file;
    EXPECT_EQ(status_of(r), ConversionStatus::Success) << f.file;
  }

  // The parts beside the main part are found through its own relationships, in strict form too.
  const std::string strict_ns = "http://purl.oclc.org/ooxml/wordprocessingml/main";
  // Swaps the usual main namespace for the strict one, so the same builders serve for both forms.
  // The relationship types also have a strict form, which is written out separately below.
  auto strict = [&](std::string xml) {
    return utils::replace_all(xml, std::string(testing::kWordMainNs), strict_ns);
  };
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string strict_rel = "http://purl.oclc.org/ooxml/officeDocument/relationships/";
  ZipWriter w;
  // The package relationships begin with a byte order mark and give the main part as an absolute
  // path. Both must be accepted before any other part can be found.
  w.add("_rels/.rels", "\xEF\xBB\xBF<?xml version=\"1.0\"?><Relationships xmlns=\"" + rels_ns +
                           "\"><Relationship Id=\"r1\" Type=\"" + strict_rel +
                           "officeDocument\" Target=\"/content/body.xml\"/></Relationships>");
  // These targets are relative to the folder of the main part: "look/styles.xml" means
  // content/look/styles.xml, and "../notes.xml" leads up to the package root. The external
  // hyperlink names no part of the package and must not disturb the lookup.
  w.add("content/_rels/body.xml.rels",
        "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"r1\" Type=\"" + strict_rel +
            "styles\" Target=\"look/styles.xml\"/><Relationship Id=\"r2\" Type=\"" + strict_rel +
            "footnotes\" Target=\"../notes.xml\"/><Relationship Id=\"r3\" Type=\"" + strict_rel +
            "hyperlink\" Target=\"http://example.com/\" TargetMode=\"External\"/>"
            "</Relationships>");
  w.add("content/body.xml",
        strict(docx_document_xml(w_para(w_run("Title"), "Kopf") + w_para(w_run("Point"), "Punkt") +
                                 w_para(w_run("Said") + note_ref("footnote", "1")))));
  w.add("content/look/styles.xml",
        strict(styles_xml(style("Kopf", "heading 1") + style("Punkt", "List Bullet"))));
  w.add("notes.xml", strict(docx_notes_xml("footnotes", note("footnote", "1", "Elsewhere."))));
  // A decoy at the customary path, in the usual namespace and perfectly readable. If the
  // conversion went by path instead of by relationship, this sentence would appear in the output.
  w.add("word/document.xml", docx_document_xml(w_para(w_run("not the main part"))));
  TempDir dir;
  const auto r = convert_docx_file_to_result(dir.write("moved.docx", w.finish()), {});
  // Each piece proves one lookup: the heading and the list item need the styles part, since
  // neither "Kopf" nor "Punkt" says anything by its id, and the last line needs the notes part.
  EXPECT_EQ(r.markdown, "# Title\n\n- Point\n\nSaid[^fn1]\n\n[^fn1]: Elsewhere.");
}

} // namespace
} // namespace vellumark::convert
