/*
 * Turns email HTML into Markdown and compares the result at two stages. The walk over the children
 * of the body yields a list of text blocks, and joining them trims and drops blank ones to give
 * the final text. Cases on blocks show the line breaks a block carries before joining, while those
 * on links, quotes and tables look at the joined Markdown. The last tests feed nesting deeper than
 * the walk follows and check that text is neither lost nor repeated.
 */
#include "convert/mail/email_html.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

using Blocks = std::vector<std::string>;

// Fragments have no body tag, but the HTML parser adds one, so the lookup finds a node. The nodes
// live only as long as doc; the blocks are strings of their own and may be returned.
Blocks blocks_of(const std::string& html) {
  const auto doc = HtmlDocument::parse(html);
  const GumboNode* body = first_element_named(doc.root(), "body");
  EXPECT_NE(body, nullptr);
  return email_blocks_from_children(body);
}

std::string markdown_of(const std::string& html) {
  return join_email_blocks(blocks_of(html));
}

TEST(EmailHtml, BlockWalkProducesTheseBlocks) {
  struct Case {
    std::string html;
    Blocks blocks;
  };
  // Paragraphs end in a line break, and headings up to the second level also start with one, while
  // h4 and h5 become plain text. A list is one block with a line per item: empty items vanish and
  // numbering runs from 1, whatever the start attribute says.
  const Case cases[] = {
      {"<p>Hello <b>big</b> world</p>", {"Hello **big** world\n"}},
      {"<b>Bold</b>", {"Bold"}}, // no markers at block level
      {"<p>A<br>B</p>", {"A B\n"}},
      {"<p>A</p><br><p>B</p>", {"A\n", "\n", "B\n"}},
      {"<h2> Title </h2><h4>Small</h4>", {"\n## Title\n", "Small"}},
      {"<ul><li>one</li><li></li><li>two</li></ul>", {"- one", "- two"}},
      {"<ol start=\"5\"><li>one</li><li> </li><li>two</li></ol>", {"1. one", "2. two"}},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", {"- a\n- b"}},
      {"<div>a <span>b</span></div>", {"a b"}},
      {"<div>x<p>y</p></div>", {"x", "y\n"}},
      {"<div>x<style>p{}</style><span>y</span></div>", {"x y"}},
      {"<custom-tag><p>x</p></custom-tag><h5>h</h5>", {"x\n", "h"}},
      {"<p>a<script>bad()</script>b</p><noscript>n</noscript>", {"a b\n"}},
      {"  &amp;lt;tag&amp;gt;  ", {"&lt;tag&gt;"}},
      {"<p><i>it</i> and <strong>st</strong><em> </em></p>", {"_it_ and **st**\n"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blocks_of(c.html), c.blocks) << c.html;
}

TEST(EmailHtml, LinksAndImages) {
  struct Case {
    std::string html;
    std::string markdown;
  };
  // A label that says nothing, such as "Click here", or that only repeats the target is replaced
  // by the target. Fragment and script targets lose the link and keep the label. An image needs
  // both alt text and a source, or it yields nothing.
  const Case cases[] = {
      {"<a href=\"http://x\">Click here</a>", "[http://x](http://x)"},
      {"<a href=\"http://X\"> http://x </a>", "[http://X](http://X)"},
      {"<a href=\"u\"></a>", "[u](u)"},
      {"<a href=\"u\">a [b]</a>", "[a \\[b\\]](u)"},
      {"<a href=\"#top\">Top</a>", "Top"},
      {"<a href=\" JavaScript:go() \">Go</a>", "Go"},
      {"<a>plain</a>", "plain"},
      {"<p>see <a href=\"u\">the <b>docs</b></a> now</p>", "see [the docs](u) now"},
      {"<p><a href=\"#\">x</a> <a href=\"v\">Read More</a></p>", "x [v](v)"},
      {"<img alt=\" Logo \" src=\" x.png \">", "![Logo](x.png)"},
      {"<img src=\"x.png\"><img alt=\"L\" src=\"\"><img alt=\"L\">", ""},
      {"<a href=\"u\"><img alt=\"L\" src=\"i.png\"></a>", "[u](u)"},
      {"<p>a <img alt=\"i\" src=\"s\"> b</p>", "a ![i](s) b"},
      // A link nested in another link's label is reduced to all its text, scripts included.
      {"<a href=\"u\">x<table><tr><td><a href=\"v\">y<script>s</script></a></td></tr></table></a>",
       "[x y s](u)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(markdown_of(c.html), c.markdown) << c.html;
}

TEST(EmailHtml, QuotesAndTables) {
  struct Case {
    std::string html;
    std::string markdown;
  };
  // Quote prefixes add up, so a quoted attribution inside a quoted block gets "> > ". Data rows
  // join their non-empty cells with " | ", which turns three cells with a blank middle into "a |
  // b". Tables marked as presentation are layout and read as running text.
  const Case cases[] = {
      {"<div class=\"gmail_quote\">On Monday, A wrote:<p>paragraph</p></div>",
       "> On Monday, A wrote:\n>\n> paragraph"},
      {"<div class=\"gmail_quote\"><div class=\"gmail_attr\">On Monday, A wrote:</div>"
       "<p>paragraph</p></div>",
       "> > On Monday, A wrote:\n>\n> paragraph"},
      {"<div class=\"Yahoo_Quoted x\">q</div><div class=\"moz-cite-prefix\">m</div>", "> q\n\n> m"},
      {"<blockquote>a<blockquote>b</blockquote></blockquote>", "> a\n>\n> > b"},
      {"<blockquote> </blockquote>x", "x"},
      {"<table role=\"Presentation \"><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       "a b c"},
      {"<table><tr><th>h1</th><th>h2</th></tr><tr><td>a</td><td> </td><td>b</td></tr></table>",
       "h1 | h2\na | b"},
      {"x<table><tr><td> </td></tr></table>", "x"},
      // A nested table is read once, as part of its cell.
      {"<table><tr><td>outer<table><tr><td>inner</td></tr></table></td></tr></table>",
       "outer inner"},
      {"<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>a</td><td>b</td></tr></tbody>"
       "</table>",
       "h\na | b"},
      {"<table><tr><td><a href=\"u\">l</a> <b>b</b></td></tr></table>", "[l](u) **b**"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(markdown_of(c.html), c.markdown) << c.html;
}

TEST(EmailHtml, HelpersOnTheirOwn) {
  // Trailing white space goes, blank blocks are dropped and the rest is joined by an empty line.
  // The leading break of the heading survives, since only block ends are trimmed.
  EXPECT_EQ(join_email_blocks({"\n## T\n", "\n", "  ", "a  \n"}), "\n## T\n\na");
  EXPECT_EQ(prefix_blockquote_lines("a\n\n b"), "> a\n>\n>  b");
  EXPECT_EQ(format_email_markdown_link(" x ", "  "), "x");
  EXPECT_EQ(format_email_markdown_link(" THIS ", " u "), "[u](u)");
  EXPECT_TRUE(is_email_stripped_subtree_tag("title"));
  EXPECT_FALSE(is_email_stripped_subtree_tag("TITLE"));

  const auto doc = HtmlDocument::parse(
      "<table role=presentation><tr><td>a</td></tr></table><div role=presentation>");
  EXPECT_TRUE(table_is_presentation(first_element_named(doc.root(), "table")));
  // The role alone is not enough: the element must also be a table.
  EXPECT_FALSE(table_is_presentation(first_element_named(doc.root(), "div")));
}

TEST(EmailHtml, DeepNestingIsTakenAsText) {
  for (const std::string tag : {"div", "span", "blockquote"}) {
    std::string html;
    // The tags are never closed, so the parser nests them 1500 deep. The text at the bottom must
    // still appear, with its character reference decoded once and not twice.
    for (int i = 0; i < 1500; ++i)
      html += "<" + tag + ">";
    html += "deep &amp;amp; down";
    const auto md = markdown_of(html);
    EXPECT_NE(md.find("deep &amp; down"), std::string::npos) << tag;
  }
}

// Tables nested in cells, deeper than the walk descends: each level's text is read once, so the
// body stays the size of its text instead of repeating it for every enclosing row.
TEST(EmailHtml, DeeplyNestedTablesGiveEachTextOnce) {
  std::string html;
  for (int i = 0; i < 2000; ++i)
    html += "<table><tr><td>level" + std::to_string(i) + " ";
  html += "bottom";
  const auto md = markdown_of(html);
  std::size_t bottoms = 0;
  for (auto at = md.find("bottom"); at != std::string::npos; at = md.find("bottom", at + 1))
    ++bottoms;
  EXPECT_EQ(bottoms, 1u);
  EXPECT_NE(md.find("level0 level1 "), std::string::npos);
  EXPECT_NE(md.find("level1999"), std::string::npos);
  // If the text were repeated for each enclosing row, the output would grow with the square of the
  // depth and pass this bound by far.
  EXPECT_LT(md.size(), 2 * html.size());
}

} // namespace
} // namespace vellumark::convert
