/*
 * Follows navigation data from the emitter to the file and back. The emitter hands out context
 * identifiers and takes one document at a time: begin returns the text that declares it, setters
 * annotate it, finish turns the body into an entry, and a last call gives up the whole record. The
 * record is then written as JSON whose text must equal the library's dump, and the reader must
 * restore it, including some looser shapes. The last test finds the declarations again in finished
 * text.
 */
#include "pack/output/navigation.hpp"

#include <gtest/gtest.h>

namespace vellumark::pack {
namespace {

TEST(PackNavigation, IdentifiersAndDeclarations) {
  CombineNavEmitter e("tree");
  auto d = e.begin_doc("f1", "Notes", "markdown", "notes.md");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "\n\n[id: ctx_001]\n\n# Notes\n\n");
  ASSERT_TRUE(e.finish_doc("Body"));
  // Reserving identifiers draws on the same counter as begin_doc, so the next document gets
  // ctx_005.
  EXPECT_EQ(e.allocate_ctx_ids(3), (std::vector<std::string>{"ctx_002", "ctx_003", "ctx_004"}));
  auto next = e.begin_doc("f2", "T", "pdf", "s");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->find("[id: ctx_005]") != std::string::npos);
  // The number is padded to three digits but not limited to them.
  EXPECT_EQ(format_ctx_id(999), "ctx_999");
  EXPECT_EQ(format_ctx_id(1000), "ctx_1000");
}

TEST(PackNavigation, WrongStateCallsFailWithoutConsumingIdentifiers) {
  CombineNavEmitter e("");
  // Calls out of order return an error instead of asserting or being ignored; the messages name
  // the method, so each is compared in full.
  EXPECT_EQ(e.set_parent_ctx_id("x").error(),
            "CombineNavEmitter: set_parent_ctx_id without an open document");
  EXPECT_EQ(e.set_conversion_issue("x").error(),
            "CombineNavEmitter: set_conversion_issue without an open document");
  EXPECT_EQ(e.set_page_accounting(1, 1, std::nullopt).error(),
            "CombineNavEmitter: set_page_accounting without an open document");
  EXPECT_EQ(e.finish_doc("").error(), "CombineNavEmitter: finish_doc without begin_doc");
  ASSERT_TRUE(e.begin_doc("f", "A", "pdf", "s"));
  EXPECT_EQ(e.begin_doc("g", "B", "pdf", "s").error(),
            "CombineNavEmitter: begin_doc called while a document is open (missing finish_doc)");
  EXPECT_EQ(e.begin_doc_with_ctx_id("ctx_009", "g", "B", "pdf", "s").error(),
            "CombineNavEmitter: begin_doc_with_ctx_id called while a document is open (missing "
            "finish_doc)");
  ASSERT_TRUE(e.finish_doc(""));
  auto d = e.begin_doc("g", "B", "pdf", "s");
  ASSERT_TRUE(d);
  // The two refused begins took no number: document A has ctx_001 and this one follows directly.
  EXPECT_NE(d->find("ctx_002"), std::string::npos);
  // The call gives up the emitter's contents, hence the move. It refuses while a document is open,
  // as that one has no entry yet.
  EXPECT_EQ(std::move(e).into_navigation_v1().error(),
            "CombineNavEmitter: into_navigation_v1 called with an open document (missing "
            "finish_doc)");
}

TEST(PackNavigation, EntriesCarryAnnotationsAndSerialiseInKeyOrder) {
  CombineNavEmitter e("# File Structure");
  ASSERT_TRUE(e.begin_doc("f1", "Plain", "text", "a.txt"));
  ASSERT_TRUE(e.finish_doc("Just some plain words here."));
  // An identifier from outside is used as given. The type is trimmed to "pdf", while "text" above
  // is not a known type and becomes "document".
  ASSERT_TRUE(e.begin_doc_with_ctx_id("ctx_042", "f2", "Report", " pdf ", "Gmail attachment"));
  // The setters apply to the open document, so they belong between begin and finish.
  ASSERT_TRUE(e.set_parent_ctx_id("ctx_041"));
  ASSERT_TRUE(e.set_conversion_issue("x"));
  ASSERT_TRUE(e.set_page_accounting(3, 2, std::nullopt));
  ASSERT_TRUE(e.finish_doc("Body"));
  auto nav = std::move(e).into_navigation_v1();
  ASSERT_TRUE(nav);
  ASSERT_EQ(nav->entries.size(), 2u);
  EXPECT_EQ(nav->entries[0].doc_type, "document");
  EXPECT_EQ(nav->entries[1].doc_type, "pdf");
  // The setter accepted "x" without an error, yet the entry carries no issue, so success does not
  // mean that the value was kept.
  EXPECT_FALSE(nav->entries[1].conversion_issue);

  auto text = navigation_file_text(*nav);
  ASSERT_TRUE(text);
  // Optional keys that are not set are left out, not written as null. "Body" gives no hint, so
  // that summary starts with the type and name instead.
  EXPECT_EQ(*text, R"({
  "v": 1,
  "file_tree_markdown": "# File Structure",
  "entries": [
    {
      "ctx_id": "ctx_001",
      "file_id": "f1",
      "name": "Plain",
      "doc_type": "document",
      "source": "a.txt",
      "summary": "Just some plain words here. · document · a.txt · ~23 chars · 1 lines"
    },
    {
      "ctx_id": "ctx_042",
      "file_id": "f2",
      "name": "Report",
      "doc_type": "pdf",
      "source": "Gmail attachment",
      "summary": "pdf · Report · pdf · Gmail attachment · ~4 chars · 1 lines",
      "page_count": 3,
      "pages_extracted": 2,
      "parent_ctx_id": "ctx_041"
    }
  ]
})");
  auto back = parse_navigation_v1(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *nav);
}

TEST(PackNavigation, FileTextIsTheLibrarysTextOfTheRecord) {
  // Every optional key on and off, escapes, non-ASCII text and an empty list.
  ContextPackNavigationV1 nav;
  nav.file_tree_markdown = "# File Structure\n```\n\u251c\u2500\u2500 \"a\"\t\\b\n```\n";
  // The four low bits of the mask switch one optional key each, which gives all 16 combinations.
  // Mask 5, for example, sets the page count and the conversion issue.
  for (unsigned mask = 0; mask < 16; ++mask) {
    ContextPackNavEntryV1 e;
    e.ctx_id = format_ctx_id(mask + 1);
    e.file_id = "id-" + std::to_string(mask);
    e.name = "N\u00e4me \x01 " + std::to_string(mask);
    e.doc_type = "document";
    e.source = "/x/\"quoted\"";
    e.summary = "line\r\nnext \u00b7 ~3 chars";
    if (mask & 1)
      e.page_count = 18446744073709551615u;
    // Zero pages is a value and must be written, unlike an absent one.
    if (mask & 2)
      e.pages_extracted = 0;
    if (mask & 4)
      e.conversion_issue = "partial";
    if (mask & 8)
      e.parent_ctx_id = "ctx_000";
    nav.entries.push_back(e);
  }
  // The second round checks the empty list, which the library writes as "[]" without a line break.
  for (bool empty : {false, true}) {
    auto n = nav;
    if (empty)
      n.entries.clear();
    auto text = navigation_file_text(n);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, to_json(n).dump(2));
  }
  // Text that is not UTF-8 fails as the library's writer fails.
  nav.entries[3].summary = "bad \xFF";
  std::string library_error;
  try {
    (void)to_json(nav).dump(2);
  } catch (const std::exception& e) {
    library_error = e.what();
  }
  // Makes sure the library did throw; otherwise the comparison below would be with an empty
  // message.
  ASSERT_FALSE(library_error.empty());
  EXPECT_EQ(navigation_file_text(nav).error(), library_error);
}

TEST(PackNavigation, EmptyEmitterGivesEmptyEntries) {
  // Without any documents the record is still complete, with version 1 and the given tree.
  auto nav = CombineNavEmitter("tree").into_navigation_v1();
  ASSERT_TRUE(nav);
  EXPECT_EQ(nav->v, 1u);
  EXPECT_EQ(nav->file_tree_markdown, "tree");
  EXPECT_TRUE(nav->entries.empty());
}

TEST(PackNavigation, ReaderRules) {
  // The closing brace is left out so that each case can add further keys or end the entry at once.
  const std::string entry_head =
      R"({"ctx_id":"ctx_001","file_id":"f","name":"n","doc_type":"pdf","source":"s")";
  // The older key extraction_issue is read as conversion_issue, a null page count as absent, and
  // an unknown key is skipped.
  auto older = parse_navigation_v1(
      R"({"v":1,"file_tree_markdown":"","entries":[)" + entry_head +
      R"(,"summary":"x","extraction_issue":"pages_missing_text","page_count":null,"extra":5}]})");
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(older->entries[0].conversion_issue, "pages_missing_text");
  EXPECT_FALSE(older->entries[0].page_count);

  // The summary is required in each entry, so a missing one fails the whole parse.
  auto missing =
      parse_navigation_v1(R"({"v":1,"file_tree_markdown":"","entries":[)" + entry_head + "}]}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `summary`")) << missing.error();

  auto dup = parse_navigation_v1(R"({"v":1,"v":1,"file_tree_markdown":"","entries":[]})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `v`")) << dup.error();

  auto wrong = parse_navigation_v1(R"("text")");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct ContextPackNavigationV1"), std::string::npos);

  // The record and its entries may also be arrays, with values in field order. Reordering the
  // fields would therefore change how such input is read.
  auto arrays =
      parse_navigation_v1(R"([1,"t",[["ctx_001","f","n","pdf","s","x",2,1,null,"ctx_000"]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->entries[0].page_count, 2u);
  EXPECT_EQ(arrays->entries[0].parent_ctx_id, "ctx_000");
}

TEST(PackNavigation, CollectDeclarations) {
  // A declaration needs a line of its own, at least three digits and an empty line after it. One
  // bad byte makes the whole text yield nothing, even when it comes after a good declaration, but
  // this is an empty result and not an error. The encoded replacement character in the last case
  // is valid UTF-8 and does no harm.
  const std::pair<std::string, std::vector<std::string>> found[] = {
      {"[id: ctx_001]\n\n# A", {"ctx_001"}},
      {"[id: ctx_01]\n\n# A", {}},
      {"[id: ctx_001]\n# A", {}},
      {"text\n\n[id: ctx_002]\n\nx\n[id: ctx_1000]\n\n", {"ctx_002", "ctx_1000"}},
      {"inline [id: ctx_003]\n\n", {}},
      // Text that is not UTF-8 declares nothing, wherever the bad byte is.
      {"[id: ctx_001]\n\n# A \xFF", {}},
      {"\xC0\x80\n[id: ctx_001]\n\n", {}},
      {"[id: ctx_001]\n\n\xED\xA0\x80", {}},
      {"caf\xC3\xA9\n\n[id: ctx_004]\n\n\xEF\xBF\xBD", {"ctx_004"}},
  };
  for (const auto& [text, ids] : found) {
    auto got = collect_ctx_declaration_ids_in_order(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, ids) << text;
  }
  auto dup =
      collect_ctx_declaration_ids_in_order("a\nb\n[id: ctx_001]\n\nc\nd\ne\n\n[id: ctx_001]\n\nz");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate ctx declaration in Content section: ctx_001 (first "
                         "declaration at line 3, duplicate declaration at line 9)");
}

} // namespace
} // namespace vellumark::pack
