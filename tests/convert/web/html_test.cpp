/*
 * Checks the conversion of HTML to Markdown at two levels. The body walk gets markup as a string,
 * and its exact output is compared through tables of cases that share one case type and four
 * parameterised fixtures. The file conversion reads pages from a temporary directory, and there
 * the tests look at what is added around the body: front matter, a heading from the file name,
 * outcome and sections. Where dates are compared, a fixed clock must be in place before the
 * conversion runs.
 */
#include "convert/web/html.hpp"

#include "support/convert_args.hpp"
#include "support/small_stack.hpp"
#include "support/temp_dir.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

using testing::full;
using testing::run_on_small_stack;
using testing::TempDir;

// One row of a table: the markup to convert and the exact Markdown expected from it.
struct BodyCase {
  // Becomes the end of the gtest test name, so it may hold only letters, digits and underscores
  // and must be unique within its table.
  const char* name;
  std::string html;
  std::string body;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. Failures then show the short name instead of a dump of the whole struct.
void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds no state, since the walk is a plain function of its input. Each table has its own fixture
// class, which is why they can all be instantiated under the same prefix.
class HtmlBody : public ::testing::TestWithParam<BodyCase> {};

// The whole string is compared, so a stray blank line or a newline at the end fails the case too.
TEST_P(HtmlBody, Walk) {
  EXPECT_EQ(extract_markdown_body_from_html(GetParam().html), GetParam().body);
}

// Blocks are joined by one blank line. Some results are easy to misread: an empty list item uses
// up no number, so One and Two become 1 and 2; an empty table cell is dropped and its row filled
// up on the right, so a blank cell followed by x gives x first; the first row serves as the header
// even without th cells. White space collapses, but no-break spaces and form feeds stay. In that
// case the literal is split after the 0xA0 byte because the following c would be read as another
// hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlBody,
    ::testing::Values(
        // Containers: the outermost main, article or section only, each once, in order.
        BodyCase{"nested_container_once", "<main><section><p>Alpha</p></section></main>", "Alpha"},
        BodyCase{"nested_containers_keep_order",
                 "<main><p>A</p><article><p>B</p><section><p>C</p></section></article><p>D</p>"
                 "</main><div>Out</div><section><p>E</p></section>",
                 "A\n\nB\n\nC\n\nD\n\nE"},
        BodyCase{"container_with_most_text_is_the_page",
                 "<body><nav>Home About</nav><article><p>The whole story of this page.</p>"
                 "</article><footer>(c)</footer></body>",
                 "The whole story of this page."},
        BodyCase{"no_container_walks_body",
                 "<html><head><title>Ignored</title></head><body><p>One</p><div>Two words</div>"
                 "</body></html>",
                 "One\n\nTwo words"},
        // Links.
        BodyCase{"link", "<p>See <a href='guide.html'>the <b>docs</b></a> now.</p>",
                 "See [the docs](guide.html) now."},
        BodyCase{"fragment_link", "<p>See <a href='#top'>the <b>docs</b></a> now.</p>",
                 "See the docs now."},
        BodyCase{"blank_href", "<p>See <a href='  '>the <b>docs</b></a> now.</p>",
                 "See the docs now."},
        BodyCase{"no_href", "<p>See <a>the <b>docs</b></a> now.</p>", "See the docs now."},
        BodyCase{"trimmed_href", "<p><a href=' x.html '>X</a></p>", "[X](x.html)"},
        BodyCase{"image_link_vanishes", "<p>Go <a href='x'><img src='a.png'></a> on</p>", "Go on"},
        BodyCase{"removed_text_counts_in_link",
                 "<p><a href='u'>Read<noscript>more</noscript></a></p>", "[Read more](u)"},
        // Lists and headings.
        BodyCase{"ordered_list", "<ol><li>One</li><li></li><li>Two</li></ol>", "1. One\n2. Two"},
        BodyCase{"nested_list_indented", "<ul><li>A<ul><li>B</li></ul></li></ul>", "- A\n  - B"},
        BodyCase{"headings", "<h4>Notes</h4><h2>Notes</h2><h1></h1><h3>Deep <i>one</i></h3>",
                 "#### Notes\n\n## Notes\n\n### Deep one"},
        // Loose text in generic containers.
        BodyCase{"blocks_in_generic_containers",
                 "<div>Top<div>Inner <i>text</i></div><blockquote>Quote</blockquote>Bottom</div>",
                 "Top\n\nInner text\n\n> Quote\n\nBottom"},
        BodyCase{"line_break_ends_line", "<div>Line one<br>Line <b>two</b></div>",
                 "Line one\n\nLine two"},
        BodyCase{"card_link_walked_as_blocks",
                 "<div><a href='/post'><h2>Title</h2><p>Teaser</p></a></div>",
                 "## Title\n\nTeaser"},
        // An inline element adds no space the text does not have.
        BodyCase{"inline_keeps_words_whole",
                 "<p>un<b>believ</b>able <i>and</i> <a href='u'>wh<b>ole</b></a>.</p>",
                 "unbelievable and [whole](u)."},
        BodyCase{"drop_cap",
                 "<p><span class='dropcap'>F</span>uelling the <em>e</em>ngine</p>"
                 "<div><span class='initial'>O</span>nce more</div>",
                 "Fuelling the engine\n\nOnce more"},
        BodyCase{"block_inside_paragraph_keeps_words_apart",
                 "<p>one<div>two</div>three</p><h2>a<br>b</h2>", "one\n\ntwo\n\nthree\n\n## a b"},
        // Pictures: alt text stands in for an image, the text of an inline drawing is read.
        BodyCase{"image_alt_text",
                 "<div><img src='p1.png' alt='The cat sat on the mat.'></div>"
                 "<p>A <img src='c.png' alt='red'> kite, <img src='F.png' alt='F'>lying"
                 "<img src='x.png'> high.</p>",
                 "The cat sat on the mat.\n\nA red kite, Flying high."},
        BodyCase{"image_alt_is_link_text",
                 "<p><a href='/home'><img src='h.png' alt='Home'></a></p>", "[Home](/home)"},
        BodyCase{
            "svg_text",
            "<div><svg viewBox='0 0 9 9'><style>text{fill:red}</style><rect/>"
            "<text x='0' y='1'>Once upon</text><g><text x='0' y='2'><tspan>a</tspan> "
            "<tspan>ti</tspan>me</text></g></svg></div><p>See<svg><text>figure</text></svg>now</p>",
            "Once upon a time\n\nSee figure now"},
        // Tables.
        BodyCase{"table_filler_cell",
                 "<table><tr><td>Name</td><td>Age</td></tr><tr><td>Bob</td><td></td></tr></table>",
                 "| Name | Age |\n| --- | --- |\n| Bob | |"},
        BodyCase{"empty_cell_shifts_left",
                 "<table><tr><th>H</th><th>I</th></tr><tr><td></td><td>x</td></tr></table>",
                 "| H | I |\n| --- | --- |\n| x | |"},
        BodyCase{"pipe_escaped", "<table><caption>C</caption><tr><td>a|b</td></tr></table>",
                 "| a\\|b |\n| --- |"},
        BodyCase{"empty_table", "<table><tr><td> </td></tr></table><p>after</p>", "after"},
        BodyCase{"nested_table_is_text_of_its_cell",
                 "<table><tr><th>Item</th><th>Parts</th></tr><tr><td>Kit</td><td><table>"
                 "<tr><td>bolt</td><td>nut</td></tr><tr><td>washer</td></tr></table></td></tr>"
                 "<tr><td>Saw</td><td>blade</td></tr></table>",
                 "| Item | Parts |\n| --- | --- |\n| Kit | bolt nut washer |\n| Saw | blade |"},
        // Removed elements and white space.
        BodyCase{"removed_deep_in_paragraph",
                 "<p>Keep<span>this<script>bad()</script><style>.x{}</style></span>"
                 "<noscript>no</noscript></p>",
                 "Keepthis"},
        BodyCase{"whitespace",
                 "<p>a\t\t\n\r\nb\xC2\xA0"
                 "c\fd</p>",
                 "a b\xC2\xA0"
                 "c\fd"},
        BodyCase{"nothing", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The structure a reader of the page sees: every heading level, numbered and nested lists,
// quotes.
class HtmlStructure : public ::testing::TestWithParam<BodyCase> {};

// Indentation and quote marks carry the structure, so the exact comparison also pins the leading
// spaces of each line.
TEST_P(HtmlStructure, Walk) {
  EXPECT_EQ(extract_markdown_body_from_html(GetParam().html), GetParam().body);
}

// A nested list is indented by the width of its parent's marker: three columns under "1. " and two
// more under "- ", so the item numbered 3 starts after five spaces. A start value that is no
// number, or is the largest signed 64-bit one, falls back to 1, while a negative one with a blank
// before it is kept. An item holding only a list gets no marker of its own, so B moves up a level.
// Blank lines inside a quote keep their ">" so that the quote does not end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlStructure,
    ::testing::Values(
        BodyCase{"every_heading_level",
                 "<h1>A</h1><h2>B</h2><h3>C</h3><h4>D</h4><h5>E <b>e</b></h5><h6>F</h6><h6></h6>",
                 "# A\n\n## B\n\n### C\n\n#### D\n\n##### E e\n\n###### F"},
        BodyCase{"ordered_list_start",
                 "<ol start='7'><li>Seven</li><li>Eight</li></ol><ol start='x'><li>One</li></ol>"
                 "<ol start='9223372036854775807'><li>Big</li></ol><ol start=' -2'><li>Neg</li>"
                 "</ol>",
                 "7. Seven\n8. Eight\n\n1. One\n\n1. Big\n\n-2. Neg"},
        BodyCase{"lists_nest_under_their_item",
                 "<ol><li>First<ul><li>a</li><li>b<ol start=3><li>deep</li></ol></li></ul></li>"
                 "<li><p>Second</p></li></ol>",
                 "1. First\n   - a\n   - b\n     3. deep\n2. Second"},
        BodyCase{"list_written_inside_list_belongs_to_item_before",
                 "<ul><li>A</li><ul><li>B</li></ul><li>C</li></ul>", "- A\n  - B\n- C"},
        BodyCase{"item_of_only_a_list", "<ul><li><ul><li>B</li></ul></li></ul>", "- B"},
        BodyCase{"quote_keeps_its_blocks",
                 "<blockquote><p>One</p><p>Two <a href='u'>link</a></p><blockquote>Inner"
                 "</blockquote><ul><li>x</li><li>y</li></ul></blockquote><p>After</p>",
                 "> One\n>\n> Two [link](u)\n>\n> > Inner\n>\n> - x\n> - y\n\nAfter"},
        BodyCase{"empty_quote", "<blockquote> </blockquote><p>x</p>", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// White space at the edges of a link stays in the sentence, outside the link.
class HtmlLinkEdges : public ::testing::TestWithParam<BodyCase> {};

// A blank on the wrong side of a bracket changes the string, which is what these cases are after.
TEST_P(HtmlLinkEdges, Walk) {
  EXPECT_EQ(extract_markdown_body_from_html(GetParam().html), GetParam().body);
}

// In "one<a> two</a>" the blank moves in front of the bracket, giving "one [two](u)"; left inside,
// it would be part of the link text, and dropped, it would glue the words together. A link of
// nothing but white space leaves just that blank. An anchor without an address becomes plain text,
// yet its edge blank still separates the words.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlLinkEdges,
    ::testing::Values(
        BodyCase{"space_before_link_text", "<p>one<a href='u'> two</a></p>", "one [two](u)"},
        BodyCase{"space_after_link_text", "<p><a href='u'>one </a>two</p>", "[one](u) two"},
        BodyCase{"space_inside_inline_in_link", "<p>one<a href='u'><b> two </b></a>three</p>",
                 "one [two](u) three"},
        BodyCase{"link_of_white_space", "<p>one<a href='u'> </a>two</p>", "one two"},
        BodyCase{"text_only_link", "<div>See<a name='x'> also</a></div>", "See also"},
        // An XHTML anchor `<a id/>` is an open element to the HTML rules: the words after it
        // are its text, re-opened after the element that held it.
        BodyCase{"xhtml_empty_anchor",
                 "<p><em><a id='i1'/>See also</em> historians; <a id='i2'/><b>Kings</b> of"
                 "</p>",
                 "See also historians; Kings of"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a reader of the page sees: the page's text, paragraphs whole, code with its lines, tables
// as tables and no script addresses.
class HtmlReaderView : public ::testing::TestWithParam<BodyCase> {};

// Uses the same entry point as the other tables, so a change made for one of these cases can show
// up as a failure in another table.
TEST_P(HtmlReaderView, Walk) {
  EXPECT_EQ(extract_markdown_body_from_html(GetParam().html), GetParam().body);
}

// In preformatted text the line break right after the opening tag is dropped, CRLF becomes LF, and
// neighbouring spans join without a blank. The fence must be longer than any run of backticks
// inside it, so a text with three gets a fence of four; a block of only white space yields
// nothing. The last case hides a tab, written as an entity, inside the word javascript: browsers
// ignore tabs in addresses, so it has to be recognised all the same, as do a leading blank and
// capitals.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlReaderView,
    ::testing::Values(
        // A main, article or section that holds little of the page does not stand for it.
        BodyCase{"banner_section_is_not_the_page",
                 "<body><section class='cookies'><p>We use cookies.</p></section><div><h1>Post"
                 "</h1><p>The article itself says far more than the banner does.</p></div></body>",
                 "We use cookies.\n\n# Post\n\nThe article itself says far more than the banner "
                 "does."},
        BodyCase{"small_containers_together_are_not_the_page",
                 "<body><article>One.</article><p>Most of the words of this page stand outside "
                 "the two articles.</p><article>Two.</article></body>",
                 "One.\n\nMost of the words of this page stand outside the two articles.\n\nTwo."},
        // Inline content of a generic element is one paragraph, whatever its length.
        BodyCase{"inline_stays_one_paragraph", "<div>Hello <b>world</b></div>", "Hello world"},
        BodyCase{"generic_link_keeps_target", "<div>See <a href='x.html'>the docs</a> here</div>",
                 "See [the docs](x.html) here"},
        BodyCase{"short_text_kept", "<div>42</div><div>Hi</div><span>\xC3\xA9</span>",
                 "42\n\nHi\n\n\xC3\xA9"},
        BodyCase{"block_inside_inline_splits_paragraph",
                 "<div>Intro <span>text<p>Para</p>tail</span> end</div>",
                 "Intro text\n\nPara\n\ntail end"},
        // Preformatted text keeps its lines, fenced as code.
        BodyCase{"pre_keeps_lines", "<pre>\nint main() {\r\n  return 0;\n}\n</pre>",
                 "```\nint main() {\n  return 0;\n}\n```"},
        BodyCase{"pre_highlight_spans_join",
                 "<pre><code><span>a</span>=<span>1</span><br><b>b</b><script>x</script></code>"
                 "</pre>",
                 "```\na=1\nb\n```"},
        BodyCase{"pre_fence_outgrows_backticks", "<pre>```\nx\n```</pre><pre> \n </pre>",
                 "````\n```\nx\n```\n````"},
        // Table rows are the consecutive lines of one table.
        BodyCase{"table_rows_consecutive",
                 "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Bob</td><td></td></tr>"
                 "</table><p>after</p>",
                 "| Name | Age |\n| --- | --- |\n| Bob | |\n\nafter"},
        // A script address is no link: its text stays.
        BodyCase{"javascript_link_text_only",
                 "<p><a href='javascript:void(0)'>Menu</a> and <a href=' JavaScript:go()'>Go</a>"
                 " or <a href='java&#9;script:x()'>X</a></p>",
                 "Menu and Go or X"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two shapes are tried with the same spans, directly in the body and inside a paragraph, so that
// both generic and paragraph content meet the full depth.
TEST(HtmlWalk, DeepNestingIsWalkedWithoutRecursion) {
  // Deep enough that one stack frame for each level would overrun a small stack.
  constexpr int kDepth = 100000;
  std::string generic, inline_html;
  // The tags are left open on purpose, since the parser closes them at the end of the input.
  for (int i = 0; i < kDepth; ++i)
    generic += "<span>";
  generic += "deep text";
  inline_html = "<p>start " + generic + "</p>";
  // Quotes and lists are rendered level by level, to a bounded depth.
  std::string quotes, lists;
  // Text at each level makes the nesting visible in the output, where an empty quote or item would
  // leave no trace.
  for (int i = 0; i < kDepth; ++i) {
    quotes += "<blockquote><p>q</p>";
    lists += "<ul><li>i";
  }
  // The inputs are built outside, so only the conversions run on the small stack. Recursion for
  // each level would crash the whole test program here rather than fail an expectation.
  run_on_small_stack([&] {
    EXPECT_EQ(extract_markdown_body_from_html(generic), "deep text");
    EXPECT_EQ(extract_markdown_body_from_html(inline_html), "start deep text");
    // Only the start is compared, because the output further down depends on where the depth limit
    // falls.
    EXPECT_TRUE(extract_markdown_body_from_html(quotes).starts_with("> q\n>\n> > q\n"));
    EXPECT_TRUE(extract_markdown_body_from_html(lists).starts_with("- i\n  - i\n    - i\n"));
  });
}

// Pins which characters count as white space, since the walk's output depends on it.
TEST(HtmlWalk, NormalizeWhitespace) {
  EXPECT_EQ(normalize_whitespace("  a \t\n b\r\n"), "a b");
  // Comes back unchanged: form feed and no-break space do not count as white space, so neither the
  // edge nor the run in the middle is touched. A test based on std::isspace would strip the form
  // feed.
  EXPECT_EQ(normalize_whitespace("\f a\xC2\xA0\xC2\xA0 b"), "\f a\xC2\xA0\xC2\xA0 b");
  // Input of only white space gives an empty string, not a single blank.
  EXPECT_EQ(normalize_whitespace(" \n\t"), "");
}

TEST(HtmlFile, FullDocumentWithTitleHeading) {
  TempDir dir;
  // The conversion writes the current time into the front matter. This value is 2023-11-14
  // 22:13:20 UTC, the time expected below, and the clock object has to live until the conversion
  // is done.
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  // The path matters as much as the content: the folder name returns in the region tag, the file
  // name in the title, the source tag and the heading.
  const auto p = dir.write("site/a.html", "<html><body><p>Hello world</p></body></html>");
  ConvertArgs args = full();
  // The section id checked at the end is built from this value.
  args.file_id = "f1";
  args.author_id = "au";
  const auto r = convert_html_file_to_result(p, args);
  ASSERT_TRUE(r) << r.error().display();
  // Front matter is compared as text, so the order of its keys and tags counts as well.
  const std::string head =
      "---\ntitle: a\nsource_file: a.html\nconverted_on: '2023-11-14 22:13:20'\n"
      "document_type: html\ntags:\n- html\n- needs_review\n- region-site\n";
  EXPECT_TRUE(r->markdown.starts_with(head)) << r->markdown;
  // Start and end are compared separately, which leaves tags between the two pieces open. The
  // count of 4 matches the finished body with its heading, split at white space: "#", "a",
  // "Hello", "world".
  EXPECT_TRUE(r->markdown.ends_with(
      "- source-a\nsummary: a (HTML); ~4 words; 1 section\ngenerated_by_vellumark: true\n"
      "generator: Vellumark\ngenerated_on: '2023-11-14 22:13:20'\n---\n\n# a\n\nHello world"))
      << r->markdown;
  EXPECT_EQ(status_of(*r), ConversionStatus::Success);
  // The Markdown is held both in the result and in its outcome, and the two must agree.
  EXPECT_EQ(std::get<OutcomeSuccess>(r->outcome).markdown, r->markdown);
  EXPECT_FALSE(r->conversion_issue);
  // Stops the test on a wrong count, as the next line would otherwise index past the end.
  ASSERT_EQ(r->sections.size(), 1u);
  // The id is the file id, a colon and the section's index, counted from zero.
  EXPECT_EQ(r->sections[0].section_id, "f1:0");
}

// The file name supplies a level-one heading only when the body does not already open with one.
TEST(HtmlFile, TitleHeadingRule) {
  struct Case {
    std::string file, html, body;
  };
  // An h2 at the start does not count as a title, so "# notes" is put above it, and neither does a
  // line starting with "#" between two fences. Only the last extension is cut from the name, and a
  // name that is nothing but a leading dot and letters is kept whole. In the last row the bytes
  // 0xE9 and 0xE8 are not valid UTF-8 and must be read as Latin letters.
  const std::vector<Case> cases = {
      {"notes.html", "<h1>Intro</h1><p>Some text.</p>", "# Intro\n\nSome text."},
      {"notes.html", "<h2>Sub</h2><p>Some text.</p>", "# notes\n\n## Sub\n\nSome text."},
      {"notes.html", "<p>```</p><p># fenced</p><p>```</p>", "# notes\n\n```\n\n# fenced\n\n```"},
      {"report.final.html", "<p>Body</p>", "# report.final\n\nBody"},
      {".hidden", "<p>Body</p>", "# .hidden\n\nBody"},
      {"legacy.html", "<p>caf\xE9 cr\xE8me</p>", "# legacy\n\ncafé crème"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Three cases share the name notes.html, so each write has to replace the text before it.
    // Default arguments give the body without front matter, which is why the whole Markdown can be
    // compared.
    const auto r = convert_html_file_to_result(dir.write(c.file, c.html), ConvertArgs{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->markdown, c.body) << c.file;
    EXPECT_EQ(status_of(*r), ConversionStatus::Success) << c.file;
  }
  // Reuses the file that the loop above left in the directory, so it has to come after the loop.
  const auto tagged = convert_html_file_to_result(dir / "report.final.html", full());
  ASSERT_TRUE(tagged);
  EXPECT_NE(tagged->markdown.find("title: report.final\n"), std::string::npos);
  // The tag loses the dot of the file name, while the title keeps it.
  EXPECT_NE(tagged->markdown.find("- source-reportfinal\n"), std::string::npos);
}

// A page without any static text still converts, but as a partial result that says why.
TEST(HtmlFile, EmptyStaticBodyIsPartial) {
  TempDir dir;
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  // Three ways to have no text: an empty file, a page filled only by its script, and markup
  // holding just a comment and white space.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"empty.html", ""},
      {"app.html", "<html><body><div id='root'></div><script>render()</script></body></html>"},
      {"blank.html", "<body> <!-- nothing -->\n<div> </div><pre>\n</pre></body>"},
  };
  for (const auto& [file, html] : pages) {
    const auto p = dir.write(file, html);
    const std::string stem = p.stem().string();
    // The outcome must not depend on the profile; only the front matter around the body does.
    for (const char* profile : {"llm_body", "llm_full"}) {
      ConvertArgs args;
      args.profile = profile;
      const auto r = convert_html_file_to_result(p, args);
      ASSERT_TRUE(r);
      // The fixed message takes the place of the body, below the usual heading from the file name.
      const std::string body = "# " + stem + "\n\n" + std::string(kEmptyStaticBodyMessage);
      EXPECT_TRUE(r->markdown.ends_with(body)) << file;
      if (std::string_view(profile) == "llm_body") {
        EXPECT_EQ(r->markdown, body);
      } else {
        EXPECT_TRUE(r->markdown.ends_with("---\n\n" + body));
      }
      EXPECT_EQ(r->conversion_issue, "js_rendered_or_no_static_body");
      // std::get throws if the outcome is of another kind, so a wrong kind fails the test here.
      const auto& partial = std::get<OutcomePartial>(r->outcome);
      EXPECT_EQ(partial.reason, "No static HTML body content was detected");
      EXPECT_EQ(partial.code, ConversionErrorCode::EmptyTextLayer);
      // A partial outcome carries the full Markdown too, front matter included when the profile
      // asks for it.
      EXPECT_EQ(partial.markdown, r->markdown);
    }
  }
}

TEST(HtmlFile, UnreadableFileIsAnError) {
  TempDir dir;
  // The second path exists but is a directory, so checking for existence alone would not catch it.
  for (const auto& p : {dir / "missing.html", dir.path()}) {
    const auto r = convert_html_file_to_result(p, ConvertArgs{});
    ASSERT_FALSE(r);
    // Only the fixed part of the message is compared, with the path in quotes; the reason after it
    // is left open.
    EXPECT_TRUE(r.error().display().starts_with("failed to read \"" + p.string() + "\": "))
        << r.error().display();
  }
}

} // namespace
} // namespace vellumark::convert
