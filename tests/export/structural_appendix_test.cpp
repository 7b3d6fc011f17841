/*
 * Checks the structural table of an export: section inputs are grouped into one row per file, the
 * inputs can be rebuilt from a combined body, and the table is laid out as text followed by the
 * file tree. The last test puts the table together with navigation, index and frontmatter into a
 * two-part bundle and compares both documents with stored ones.
 */
#include "export/structural_appendix.hpp"

#include "export/document.hpp"

#include "support/export_fixtures.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark::export_ {
namespace {

using testing::export_fixture;

using Rows = std::vector<StructuralBreakdownRow>;
using Order = std::optional<std::vector<std::string>>;

TEST(StructuralBreakdownTest, RowsFollowFileOrderThenByteOrder) {
  // An input holds a file id, a section number and a token estimate; a row holds a file id, a
  // section count, a token sum and a range. The two inputs of b, 5 and 3 tokens, become one row
  // with 8, and numbering runs on across rows: a takes 1, then b takes 2 to 3.
  const std::vector<StructuralSectionInput> b_and_a = {{"b", 2, 5}, {"a", 1, 7}, {"b", 1, 3}};
  struct Case {
    std::string name;
    std::vector<StructuralSectionInput> sections;
    Order order;
    Rows rows;
  };
  // With an order given, its files come first and the rest follow sorted. In the third case x has
  // no sections and gets no row, the second c is ignored, and b and d, which the order leaves out,
  // come after a.
  const std::vector<Case> cases = {
      {"sorted without order",
       b_and_a,
       std::nullopt,
       {{"a", 1, 7, "1\u20131"}, {"b", 2, 8, "2\u20133"}}},
      {"given order",
       b_and_a,
       std::vector<std::string>{"b", "a"},
       {{"b", 2, 8, "1\u20132"}, {"a", 1, 7, "3\u20133"}}},
      {"order naming absent and repeated files, missing one",
       {{"c", 1, 1}, {"a", 1, 1}, {"b", 1, 1}, {"d", 1, 1}},
       std::vector<std::string>{"x", "c", "c", "a"},
       {{"c", 1, 1, "1\u20131"},
        {"a", 1, 1, "2\u20132"},
        {"b", 1, 1, "3\u20133"},
        {"d", 1, 1, "4\u20134"}}},
      {"one file, four sections",
       {{"f", 3, 30}, {"f", 1, 10}, {"f", 4, 40}, {"f", 2, 20}},
       std::nullopt,
       {{"f", 4, 100, "1\u20134"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = build_structural_breakdown_table_rows(c.sections, c.order);
    EXPECT_EQ(result.rows, c.rows);
    // Counts inputs, not rows: the last case has one row and a total of 4.
    EXPECT_EQ(result.total_sections, static_cast<std::int32_t>(c.sections.size()));
  }
  const auto four = build_structural_breakdown_table_rows(cases[3].sections, std::nullopt);
  EXPECT_EQ(four.total_tokens, 100);
  // A file named in the order but without sections yields no row.
  const auto none = build_structural_breakdown_table_rows({}, Order{{"a"}});
  EXPECT_EQ(none.total_sections, 0);
  EXPECT_EQ(none.total_tokens, 0);
  EXPECT_TRUE(none.rows.empty());
}

TEST(StructuralBreakdownTest, TotalsTakeSixtyFourBits) {
  // Twice 2147483647 is 4294967294, too large for 32 bits. The total keeps the full value while
  // the row's sum stops at 2147483647, so the rows may add up to less than the total.
  const std::vector<StructuralSectionInput> big = {{"a", 1, 2147483647}, {"a", 2, 2147483647}};
  const auto result = build_structural_breakdown_table_rows(big, std::nullopt);
  EXPECT_EQ(result.total_tokens, 4294967294LL);
  EXPECT_EQ(result.rows.at(0).tokens, 2147483647); // held at the top, never negative
}

TEST(StructuralFallbackTest, SectionsFromTheCombinedBody) {
  const std::string body = "---\nx: 1\n---\n\n## Content\n\n"
                           "[id: ctx_001]\n\n# One\n\n" +
                           std::string(396, 'a') +
                           "\n\n[id: ctx_002]\n\n  # Conversion Failed\n\n"
                           "could not read\n\n[id: ctx_003]\n\n# Three\n\n" +
                           std::string(33, 'c');
  const auto plain = structural_fallback_from_combined_body(body, std::nullopt);
  // The estimates fit four characters a token, rounded down, heading included: "# One", a blank
  // line and 396 letters make 403, so 100; "# Three" with 33 letters makes 42, so 10. The failed
  // conversion is left out even with its heading indented. Without navigation the ctx id stands in
  // for the file id.
  const std::vector<StructuralSectionInput> expected = {{"ctx_001", 1, 100}, {"ctx_003", 1, 10}};
  EXPECT_EQ(plain, expected);
  const auto table = build_structural_breakdown_table_rows(plain, std::nullopt);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0].pack_section_range, "1\u20131");
  EXPECT_EQ(table.rows[1].pack_section_range, "2\u20132");

  // Navigation turns ctx ids into file ids. ctx_003 is listed twice and its first entry wins, so
  // both sections fall to "same" and "later" gets no row.
  pack::ContextPackNavigationV1 nav;
  nav.entries.resize(3);
  nav.entries[0].ctx_id = "ctx_001";
  nav.entries[0].file_id = "same";
  nav.entries[1].ctx_id = "ctx_003";
  nav.entries[1].file_id = "same";
  nav.entries[2].ctx_id = "ctx_003";
  nav.entries[2].file_id = "later";
  const auto mapped = structural_fallback_from_combined_body(body, nav);
  const auto rows = build_structural_breakdown_table_rows(mapped, std::nullopt).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file_id, "same");
  EXPECT_EQ(rows[0].sections, 2);

  // Only a declaration at the start of the scan region or after a blank line counts.
  EXPECT_TRUE(structural_fallback_from_combined_body("x\n[id: ctx_001]\n\nbody", nav).empty());
  // A body with neither frontmatter nor a Content heading is scanned from its first character.
  EXPECT_EQ(structural_fallback_from_combined_body("[id: ctx_004]\n\nbody", std::nullopt).size(),
            1u);
}

TEST(StructuralAppendixTest, TextLayout) {
  StructuralBreakdown empty;
  // The blank space around the tree is trimmed, its first line's indent included, and one newline
  // is put at the end.
  EXPECT_EQ(structural_appendix_text(empty, "\n  tree\n\n"),
            "## Structural Breakdown (Machine-Oriented)\n\n"
            "* **Total sections:** 0\n"
            "* **Total estimated tokens:** 0\n\n"
            "| File ID | Sections | Token estimate | Pack section #s |\n"
            "| ------- | -------- | -------------- | ----------------- |\n"
            "---\n\n"
            "tree\n");
  const auto table =
      build_structural_breakdown_table_rows({{"a", 1, 12}, {"b", 1, 3000}}, std::nullopt);
  // A tree of nothing but whitespace adds nothing after the closing rule.
  const std::string text = structural_appendix_text(table, "\n \n\n");
  EXPECT_TRUE(text.ends_with("| a | 1 | 12 | 1\u20131 |\n| b | 1 | 3000 | 2\u20132 |\n---\n\n"))
      << text;
  EXPECT_NE(text.find("* **Total estimated tokens:** 3012\n\n"), std::string::npos);
}

// A two-part bundle assembled from its pieces as the bundle writer does, with the clock fixed:
// both documents byte for byte, and both pass the check.
TEST(ExportDocumentGoldenTest, TwoPartBundle) {
  pack::CombineNavEmitter emitter(
      "# File Structure\n\n```\nResearch/\n  notes.md\n  report.pdf\n```\n");
  std::string combined;
  // Adds one document. `extra` has to run between begin_doc and finish_doc, while the document is
  // open, so that page accounting is attached to it.
  const auto add = [&](std::string_view file_id, std::string_view title, std::string_view type,
                       std::string_view source, std::string_view text, auto&& extra) {
    combined += *emitter.begin_doc(file_id, title, type, source);
    extra();
    combined += text;
    ASSERT_TRUE(
        emitter.finish_doc(std::string("# ") + std::string(title) + "\n\n" + std::string(text)));
  };
  add("p1:notes", "Notes", "markdown", "notes.md",
      "Plans for the spring field study.\n\n- sites\n- dates"
      "\n\n---\n\n**AI Summary**\n\nA plan for a field study.",
      [] {});
  add("p1:report", "Report", "pdf", "report.pdf", "Page one text.\n\nPage two text.",
      [&] { ASSERT_TRUE(emitter.set_page_accounting(3, 2, std::string("pages_missing_text"))); });
  // Uses up the emitter, so every document has to be added before this.
  auto nav = std::move(emitter).into_navigation_v1();
  ASSERT_TRUE(nav) << nav.error();

  auto index = build_vellumark_index_entries_v3(*nav, combined, true);
  ASSERT_TRUE(index) << index.error();
  std::optional<std::vector<std::string>> order;
  order.emplace();
  for (const auto& e : nav->entries) {
    order->push_back(e.file_id);
  }
  // Notes come first, as in the navigation: 2 sections, 9 + 4 = 13 tokens, range 1 to 2; the
  // report follows with 6 tokens at 3.
  const auto table = build_structural_breakdown_table_rows(
      {{"p1:report", 1, 6}, {"p1:notes", 2, 4}, {"p1:notes", 1, 9}}, order);
  const std::string appendix = structural_appendix_text(table, nav->file_tree_markdown);

  // The cut falls before the blank line that leads into the second declaration, so the two parts
  // joined give the combined text again and the declaration still follows a blank line in its own
  // part.
  const std::size_t cut = combined.find("\n\n[id: ctx_002]");
  const std::vector<std::string> parts = {combined.substr(0, cut), combined.substr(cut)};
  // Both parts carry the same index and appendix; the part number, i + 1, and the slice of the
  // body are what differ.
  for (std::uint32_t i = 0; i < parts.size(); ++i) {
    ExportV3Frontmatter fm;
    fm.vellumark = {
        "v3", "Research",           "pack-0001",         "2024-05-01T12:00:00Z",       2, i + 1,
        2,    {2, 0, {"Research"}}, {true, false, true}, {{"author-1", "Ada Example"}}};
    fm.vellumark_instructions = {"Navigation head for a language model.",
                                 export_v3_traversal_lines(), "Respect the consent block.",
                                 std::nullopt};
    fm.vellumark_index = *index;
    auto framed = serialize_export_v3_frontmatter(fm);
    ASSERT_TRUE(framed) << framed.error();
    const std::string doc =
        compose_v3_export_document(*framed, parts[i], appendix, export_v3_for_human_readers_body());
    SCOPED_TRACE(i);
    auto valid = validate_export_v3_document(doc);
    EXPECT_TRUE(valid) << valid.error();
    EXPECT_EQ(doc, export_fixture(i == 0 ? "document_part1.md" : "document_part2.md"));
  }
}

} // namespace
} // namespace vellumark::export_
