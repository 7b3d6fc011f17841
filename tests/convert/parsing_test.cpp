/*
 * Pins down how a source path and its metadata become a Markdown document: which route an
 * extension selects, how a value is quoted for YAML, how slugs, tags and summaries are formed, and
 * how front matter and body are put together. Quoting is tested from two sides: exact spellings in
 * one table, then a round trip of risky values through build_frontmatter and the YAML reader. The
 * last test follows the same pieces through structured_empty_result, where a failed conversion
 * still yields a document.
 */
#include "convert/parsing.hpp"

#include "utils/time.hpp"
#include "utils/yaml.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vellumark::convert {
namespace {

// The extension comes from the file name alone, with letter case folded, so the dot in
// "dir.md/file" selects nothing. A name with no dot, or with nothing after it, ends as
// Unsupported, and so do extensions with a non-ASCII letter or an invalid UTF-8 byte.
TEST(Routing, ByLowerCasedExtension) {
  const std::vector<std::pair<std::string, LocalRoute>> cases = {
      {"Notes.MD", LocalRoute::Text},
      {"a.Md", LocalRoute::Text},
      {"b.md", LocalRoute::Text},
      {"t.liquid", LocalRoute::Text},
      {"x.TSV", LocalRoute::Text},
      {"page.HTM", LocalRoute::Html},
      {"feed.Rss", LocalRoute::Xml},
      {"f.atom", LocalRoute::Xml},
      {"sheet.XLS", LocalRoute::Xlsx},
      {"doc.pdf", LocalRoute::Pdf},
      {"w.docx", LocalRoute::Docx},
      {"b.epub", LocalRoute::Epub},
      {"README", LocalRoute::Unsupported},
      {"archive.", LocalRoute::Unsupported},
      {".bashrc", LocalRoute::Unsupported},
      {"a.markdown", LocalRoute::Text},
      {"a.text", LocalRoute::Unsupported},
      {"a.json", LocalRoute::Text},
      {"a.LOG", LocalRoute::Text},
      {"a.applescript", LocalRoute::Text},
      {"a.py", LocalRoute::Unsupported},
      {"a.docm", LocalRoute::Unsupported},
      {"book.\xC3\x89PUB", LocalRoute::Unsupported},
      {"dir.md/file", LocalRoute::Unsupported},
      {"bad.\xFF", LocalRoute::Unsupported},
  };
  for (const auto& [name, route] : cases) {
    EXPECT_EQ(classify_local_route("/data/" + name), route) << name;
  }
}

// Single quotes are the usual form, and a quote inside them is doubled: it's becomes 'it''s'. A
// line break needs double quotes, because YAML reads \n as an escape only there. The rule is
// stricter than YAML: C:\docs is quoted although no space follows its colon.
TEST(YamlString, QuotingRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"Q1: plan", "'Q1: plan'"},
      {"- draft", "'- draft'"},
      {"#1", "'#1'"},
      {"it's", "'it''s'"},
      {"true", "'true'"},
      {"null", "'null'"},
      {"[x]", "'[x]'"},
      {" padded ", "' padded '"},
      {"a\nb", "\"a\\nb\""},
      {"say \"hi\"", "say \"hi\""},
      {"a-b", "a-b"},
      {"report 2024", "report 2024"},
      {"C:\\docs", "'C:\\docs'"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(yaml_string(in), out) << in;
}

// Every value goes into a front matter block and is read back the way a reader of converted
// documents finds the block: from the opening "---" line to the next "---" line.
TEST(YamlString, RiskyValuesReadBackUnchanged) {
  // The values cover YAML's indicator characters, words and numbers a reader may resolve to
  // another type (1:30 is a base-60 number in YAML 1.1), outer blanks, quotes and line breaks. The
  // title with its own "---" line would end the block early if its breaks were written as they
  // stand.
  const std::vector<std::string> values = {"[x]",
                                           "*x",
                                           "&x",
                                           "{x}",
                                           "@x",
                                           "!x",
                                           "%x",
                                           "`x",
                                           "|x",
                                           ">x",
                                           "?",
                                           "? x",
                                           "true",
                                           "False",
                                           "null",
                                           "~",
                                           "yes",
                                           "off",
                                           "12",
                                           "-3",
                                           "0x1F",
                                           "1e3",
                                           ".5",
                                           "1_000",
                                           ".inf",
                                           "1:30",
                                           " leading",
                                           "trailing ",
                                           " ",
                                           "a: b",
                                           "x:",
                                           "#1",
                                           "a #b",
                                           "it's",
                                           "\"quoted\"",
                                           "'single'",
                                           "back\\slash\\",
                                           "tab\there",
                                           "\tlead",
                                           "line\nbreak",
                                           "cr\rlf\r\n",
                                           "end\n",
                                           "Title\n---\nsource_file: evil",
                                           "---",
                                           "...",
                                           "- item",
                                           "",
                                           "a\xE2\x80\xA8"
                                           "b",
                                           "plain words",
                                           "caf\xC3\xA9"};
  // Leaving these three plain is allowed, not required: the set is consulted only for nodes that
  // came back unquoted.
  const std::set<std::string> plain_ok = {"plain words", "caf\xC3\xA9", "back\\slash\\"};
  for (const auto& value : values) {
    FrontMatter fm;
    fm.title = value;
    fm.source_file = value;
    fm.time = "2024-01-02 03:04:05";
    fm.document_type = "txt";
    fm.tags = {value};
    fm.summary = value;
    const std::string block = build_frontmatter(fm);
    ASSERT_TRUE(block.starts_with("---\n"));
    const auto end = block.find("\n---\n");
    ASSERT_NE(end, std::string::npos);
    // The first closing marker found must also be the last: the five characters of "\n---\n" and
    // one more line break reach the end of the block, hence 6.
    EXPECT_EQ(end + 6, block.size())
        << "the block ends early for " << ::testing::PrintToString(value);
    // Skips the 4 characters of the opening "---\n" and keeps the line break before the closing
    // marker. For "---\na: b\n---\n\n", end is 8 and the slice is the 5 characters "a: b\n".
    const auto doc = utils::read_single_yaml_document(block.substr(4, end - 3));
    ASSERT_TRUE(doc) << doc.error() << "\n" << block;
    std::map<std::string, const utils::YamlIn*> by_key;
    // Keys and items run in parallel. The map points into doc, so it must not outlive it.
    for (std::size_t i = 0; i < doc->keys.size(); ++i)
      by_key[doc->keys[i].text] = &doc->items[i];
    // The count is asserted before the lookups, since by_key[...] inserts a null pointer for an
    // absent key and the next lines dereference it. A value that broke out into a new key would
    // also raise the count.
    ASSERT_EQ(by_key.size(), 9u) << block;
    ASSERT_EQ(by_key["tags"]->items.size(), 1u) << block;
    for (const utils::YamlIn* node :
         {by_key["title"], by_key["source_file"], by_key["summary"], &by_key["tags"]->items[0]}) {
      ASSERT_EQ(node->kind, utils::YamlIn::Kind::Scalar) << block;
      EXPECT_EQ(node->text, value) << block;
      // Unquoted, every other value here would read as null, a boolean, a number, an alias,
      // a flow collection, a comment or another text.
      if (node->plain) {
        EXPECT_TRUE(plain_ok.contains(value)) << block;
      }
    }
  }
}

// slugify_bounded keeps underscores, gives each space its own dash and cuts at 80 characters.
// slugify_text folds an underscore or a run of spaces into one dash and leaves 100 characters
// whole.
TEST(Slugs, BoundedAndTextRules) {
  EXPECT_EQ(slugify_bounded("My_File  2024!"), "my_file--2024");
  // The literal is split because b and e are hex digits and would be read as part of the \x9C
  // escape.
  EXPECT_EQ(slugify_bounded("--\xC3\x9C"
                            "ber--"),
            "ber");
  EXPECT_EQ(slugify_bounded(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(slugify_text("My_File  2024!"), "my-file-2024");
  EXPECT_EQ(slugify_text("\xC3\x9C"
                         "ber"),
            "ber");
  EXPECT_EQ(slugify_text(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(slugify_text("???"), "");
}

// The order is fixed: type, needs_review, the nearest folder, the topmost folder, then the source.
// Folders in between give no tag. When both folders give the same slug, as docs and Docs do, the
// tag appears once. An empty slug still leaves the bare "source-" prefix.
TEST(Tags, RegionAndSourceTags) {
  using V = std::vector<std::string>;
  EXPECT_EQ(infer_tags("/data/projects/Q3/report.docx", "docx", "report"),
            (V{"docx", "needs_review", "region-q3", "region-data", "source-report"}));
  EXPECT_EQ(infer_tags("/report.docx", "docx", "report"),
            (V{"docx", "needs_review", "source-report"}));
  EXPECT_EQ(infer_tags("/only/r.docx", "docx", "r"),
            (V{"docx", "needs_review", "region-only", "source-r"}));
  EXPECT_EQ(infer_tags("/x/y.pdf", "pdf", "???"),
            (V{"pdf", "needs_review", "region-x", "source-"}));
  EXPECT_EQ(infer_tags("/docs/mid/Docs/a.pdf", "pdf", "a"),
            (V{"pdf", "needs_review", "region-docs", "source-a"}));
  EXPECT_EQ(infer_tags("/My Docs/r.txt", "txt", "Report 2024", SlugRule::Text),
            (V{"txt", "needs_review", "region-my-docs", "source-report-2024"}));
}

TEST(FrontMatter, BlockLayout) {
  // The single time field is written twice, as converted_on and generated_on.
  FrontMatter fm{"Q1: plan", "a.docx", "2024-01-02 03:04:05", "docx", {"docx", "#x"}, "s", {}};
  EXPECT_EQ(build_frontmatter(fm),
            "---\ntitle: 'Q1: plan'\nsource_file: a.docx\nconverted_on: '2024-01-02 03:04:05'\n"
            "document_type: docx\ntags:\n- docx\n- '#x'\nsummary: s\ngenerated_by_vellumark: "
            "true\ngenerator: Vellumark\ngenerated_on: '2024-01-02 03:04:05'\n---\n\n");
  EXPECT_EQ(assemble_document("llm_body", fm, "body"), "body");
  // The heading carries the title as given, without the quotes it needs in the front matter.
  EXPECT_TRUE(assemble_document("llm_full", fm, "body").ends_with("---\n\n# Q1: plan\n\nbody"));
  EXPECT_EQ(infer_summary("report", "docx", 12), "report (DOCX); ~12 words; 1 section");
  // An issue code takes the place of the word and section counts.
  EXPECT_EQ(infer_summary("report", "docx", 12, std::string("corrupt_docx")),
            "report (DOCX); corrupt_docx");
}

TEST(StructuredEmptyResult, FailedWithIssueAndSection) {
  utils::ScopedFixedClock clock(utils::from_unix_seconds(0));
  ConvertArgs args;
  args.profile = "llm_full";
  args.file_id = "f";
  args.author_id = "a";
  const auto r = structured_empty_result("/d/x.docx", args, "corrupt_docx", "Could not read it.",
                                         {"docx", ConversionErrorCode::CorruptDocument});
  EXPECT_EQ(r.conversion_issue, "corrupt_docx");
  EXPECT_EQ(status_of(r), ConversionStatus::Failed);
  // The message follows the front matter directly, with no title heading as assemble_document
  // writes for this profile.
  EXPECT_TRUE(r.markdown.ends_with("---\n\nCould not read it."));
  EXPECT_NE(r.markdown.find("summary: x (DOCX); corrupt_docx\n"), std::string::npos);
  ASSERT_EQ(r.sections.size(), 1u);
  // std::get throws if the outcome holds another alternative, which also fails the test.
  const auto& failed = std::get<OutcomeFailed>(r.outcome);
  EXPECT_EQ(failed.reason, "Could not read it.");
  EXPECT_EQ(failed.code, ConversionErrorCode::CorruptDocument);
  args.profile = "llm_body";
  EXPECT_EQ(structured_empty_result("/d/x.docx", args, "c", "m", {"docx"}).markdown, "m");
}

} // namespace
} // namespace vellumark::convert
