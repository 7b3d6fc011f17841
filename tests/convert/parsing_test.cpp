#include "convert/parsing.hpp"

#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace vellumark::core {
namespace {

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
      {"a.markdown", LocalRoute::Unsupported},
      {"a.text", LocalRoute::Unsupported},
      {"a.json", LocalRoute::Unsupported},
      {"a.docm", LocalRoute::Unsupported},
      {"book.\xC3\x89PUB", LocalRoute::Unsupported},
      {"dir.md/file", LocalRoute::Unsupported},
      {"bad.\xFF", LocalRoute::Unsupported},
  };
  for (const auto& [name, route] : cases) {
    EXPECT_EQ(classify_local_route("/data/" + name), route) << name;
  }
}

TEST(YamlString, QuotingRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"Q1: plan", "'Q1: plan'"},
      {"- draft", "'- draft'"},
      {"#1", "'#1'"},
      {"it's", "'it''s'"},
      {"true", "true"},
      {"null", "null"},
      {"[x]", "[x]"},
      {" padded ", " padded "},
      {"a\nb", "'a\nb'"},
      {"say \"hi\"", "say \"hi\""},
      {"a-b", "a-b"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(yaml_string(in), out) << in;
}

TEST(Slugs, BoundedAndTextRules) {
  EXPECT_EQ(slugify_bounded("My_File  2024!"), "my_file--2024");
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
  FrontMatter fm{"Q1: plan", "a.docx", "2024-01-02 03:04:05", "docx", {"docx", "#x"}, "s", {}};
  EXPECT_EQ(build_frontmatter(fm),
            "---\ntitle: 'Q1: plan'\nsource_file: a.docx\nconverted_on: '2024-01-02 03:04:05'\n"
            "document_type: docx\ntags:\n- docx\n- '#x'\nsummary: s\ngenerated_by_vellumark: "
            "true\ngenerator: Vellumark\ngenerated_on: '2024-01-02 03:04:05'\n---\n\n");
  EXPECT_EQ(assemble_document("llm_body", fm, "body"), "body");
  EXPECT_TRUE(assemble_document("llm_full", fm, "body").ends_with("---\n\n# Q1: plan\n\nbody"));
  EXPECT_EQ(infer_summary("report", "docx", 12), "report (DOCX); ~12 words; 1 section");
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
  EXPECT_TRUE(r.markdown.ends_with("---\n\nCould not read it."));
  EXPECT_NE(r.markdown.find("summary: x (DOCX); corrupt_docx\n"), std::string::npos);
  ASSERT_EQ(r.sections.size(), 1u);
  const auto& failed = std::get<OutcomeFailed>(r.outcome);
  EXPECT_EQ(failed.reason, "Could not read it.");
  EXPECT_EQ(failed.code, ConversionErrorCode::CorruptDocument);
  args.profile = "llm_body";
  EXPECT_EQ(structured_empty_result("/d/x.docx", args, "c", "m", {"docx"}).markdown, "m");
}

} // namespace
} // namespace vellumark::core
