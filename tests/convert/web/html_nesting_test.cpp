#include "convert/web/html_nesting.hpp"

#include "convert/mail/email.hpp"
#include "convert/web/html.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vellumark::convert {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Elements on the longest path from the document node down.
std::size_t tree_depth(const GumboNode& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    const GumboVector* kids = node->type == GUMBO_NODE_DOCUMENT  ? &node->v.document.children
                              : node->type == GUMBO_NODE_ELEMENT ? &node->v.element.children
                                                                 : nullptr;
    for (unsigned i = 0; kids != nullptr && i < kids->length; ++i)
      pending.emplace_back(static_cast<const GumboNode*>(kids->data[i]), depth + 1);
  }
  return deepest;
}

// html, body and the implied table parts come on top of the element limit.
constexpr std::size_t kDepthAllowance = kMaxHtmlNestingDepth * 4 / 3 + 8;

struct DeepCase {
  const char* name;
  std::string html;
  std::string words; // the body's words, in order
};

void PrintTo(const DeepCase& c, std::ostream* os) {
  *os << c.name;
}

std::string words_of(std::string_view text) {
  std::string out;
  for (auto word : utils::split_whitespace(text)) {
    if (!out.empty())
      out += ' ';
    out += word;
  }
  return out;
}

class DeepHtml : public ::testing::TestWithParam<DeepCase> {};

// The tree that reaches the walk is never much deeper than the limit, whatever the markup, and
// the text of the flattened levels is kept.
TEST_P(DeepHtml, NestingIsBoundedAndTextKept) {
  const auto doc = HtmlDocument::parse(GetParam().html);
  EXPECT_LE(tree_depth(doc.root()), kDepthAllowance);
  EXPECT_EQ(words_of(extract_markdown_body_from_document(doc)), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepHtml,
    ::testing::Values(
        // These two took minutes to parse while the tree builder saw the whole depth.
        DeepCase{"closed_divs_100000",
                 repeat("<div>", 100000) + "deep text" + repeat("</div>", 100000), "deep text"},
        // Quotes are marked as deep as a reader can follow them, the rest is their text.
        DeepCase{"unclosed_blockquotes_100000", repeat("<blockquote>", 100000) + "deep text",
                 repeat("> ", 32) + "deep text"},
        // Lists and tables: the tree builder searches its stack for list items and table scopes.
        DeepCase{"nested_lists_100000", repeat("<ul><li>", 100000) + "deep text", "- deep text"},
        DeepCase{"nested_tables_4000", repeat("<table><tr><td>", 4000) + "deep text",
                 "| deep text | | --- |"},
        DeepCase{"closed_divs", repeat("<div>", 2000) + "deep text" + repeat("</div>", 2000),
                 "deep text"},
        DeepCase{"unclosed_fonts", repeat("<font face=x>", 3000) + "deep text", "deep text"},
        DeepCase{"words_at_every_level", repeat("<section>word ", 2000),
                 words_of(repeat("word ", 2000))},
        // An end tag does not close its element across a div, so the divs nest.
        DeepCase{"end_tag_stopped_by_div", "<span>" + repeat("<div>xyz</span>", 2000),
                 words_of(repeat("xyz ", 2000))}),
    [](const auto& info) { return std::string(info.param.name); });

// Below the limit the levels join the element at the limit; once the deep part closes, the
// document goes on as written.
TEST(DeepHtml, FlattenedLevelsJoinTheElementAtTheLimit) {
  const int depth = static_cast<int>(kMaxHtmlNestingDepth) + 3;
  std::string html, expected;
  for (int i = 1; i <= depth; ++i) {
    html += "<div>word" + std::to_string(i);
    if (i > 1)
      expected += static_cast<std::size_t>(i) <= kMaxHtmlNestingDepth ? "\n\n" : " ";
    expected += "word" + std::to_string(i);
  }
  html += repeat("</div>", depth) + "<p>after</p>";
  expected += "\n\nafter";
  EXPECT_EQ(extract_markdown_body_from_html(html), expected);
}

TEST(DeepHtml, MailBodyConverts) {
  const std::string html =
      "<html><body>" + repeat("<div>", 100000) + "deep text" + repeat("</div>", 100000);
  EXPECT_EQ(email_body_to_markdown(html), "deep text");
}

// Markup that closes its elements implicitly (unclosed paragraphs, list items, cells, options)
// is never taken for nesting: it keeps its structure however long it runs.
TEST(DeepHtml, ImpliedEndTagsAreNotNesting) {
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"paragraphs", repeat("<p>para", 2000)},
      {"list_items", "<ul>" + repeat("<li>item", 2000)},
      {"definitions", "<dl>" + repeat("<dt>term<dd>text", 1000)},
      {"cells", "<table>" + repeat("<tr><td>a<td>b", 1000)},
      {"options", "<select>" + repeat("<option>o", 2000)},
      {"headings", repeat("<h2>x<h3>y", 1000)},
      {"links", repeat("<a href=x>link", 2000)},
      {"closed_siblings", repeat("<div><span><b>t</b></span></div>", 2000)},
      {"svg_leaves", "<svg>" + repeat("<path d='M0'/>", 2000) + "</svg><p>x</p>"},
      {"scripts", repeat("<script>document.write('<div>')</script>", 2000)},
      {"comments", repeat("<!-- <div> -->", 2000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flatten_deep_nesting(c.html, kMaxHtmlNestingDepth), std::nullopt) << c.name;
}

} // namespace
} // namespace vellumark::convert