/*
 * Checks how generated Markdown is recognised, taken apart and labelled. Documents are put
 * together from a consent block, a program header, converter front matter, a body and a trailing
 * notice, and the stripping functions must give back the block and the body without eating the
 * user's own text. Many cases therefore pair an input that must be stripped with a near miss that
 * must come back unchanged. The last tests derive source, type and display labels from an item's
 * URI or path alone.
 */
#include "pack/output/documents.hpp"

#include "pack/output/consent.hpp"
#include "pack/output/navigation_summaries.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(GeneratedMarkdown, RecognisesTheProgramsOwnDocuments) {
  TempDir dir;
  struct Case {
    std::string name, text;
    bool generated;
  };
  // The same text counts in notes.MD but not in notes.txt, so the extension matters and its case
  // does not. Front matter that is broken YAML still counts through the marker text after it. The
  // roles index and corpus are enough while summary is not, and the tool name matches in any case.
  // The last file holds the marker but is not valid UTF-8, so it is not recognised.
  const std::vector<Case> cases = {
      {"notes.MD", "---\ntitle: x\ngenerated_by_vellumark: true\n---\nbody\n", true},
      {"notes.txt", "---\ntitle: x\ngenerated_by_vellumark: true\n---\nbody\n", false},
      {"bad.md", "---\n: : [unclosed\n---\ngenerator: Vellumark\n", true},
      {"quote.markdown", "A hand-written note on # Vellumark Generated Document headers.\n", true},
      {"summary.md", "---\nvellumark:\n  role: summary\n---\ntext\n", false},
      {"index.md", "---\nvellumark:\n  role: index\n---\n", true},
      {"corpus.md", "---\nvellumark:\n  role: corpus\n  indexed_by: knowledge-index.md\n---\n\n",
       true},
      {"export.md", "---\nvellumark:\n  schema_version: v3\n---\n", true},
      {"item.md", "---\nvellumark:\n  generated:\n    tool: \"VELLUMARK\"\n---\n", true},
      {"other_tool.md", "---\nvellumark:\n  generated:\n    tool: \"other\"\n---\n", false},
      {"tagged.md", "---\nvellumark: !!map\n  role: !!str corpus\n---\n", true},
      {"plain.md", "# My notes\n\nNothing generated here.\n", false},
      {"latin1.md", "caf\xE9 generated_by_vellumark", false},
  };
  for (const auto& c : cases) {
    const auto p = dir.write(c.name, c.text);
    EXPECT_EQ(is_vellumark_generated_markdown(p), c.generated) << c.name;
  }
  // A file that cannot be read answers false instead of throwing.
  EXPECT_FALSE(is_vellumark_generated_markdown(dir / "missing.md"));
}

TEST(Stripping, ConsentBlockAndHeader) {
  store::ConsentSettings s;
  const std::string block = build_consent_yaml_block(s, "p", "file", "t", "/x", std::nullopt,
                                                     "unknown", std::nullopt, nullptr);
  // The block from the builder ends with "---\n" and an empty line, which is why the bare form
  // below is one byte shorter.
  const std::string doc = block + generate_vellumark_header() + "Body\n";
  // The block comes back ending "---\n", then one line feed, then the body.
  const std::string bare_block = block.substr(0, block.size() - 1);
  EXPECT_EQ(strip_vellumark_markdown_header(doc), bare_block + "\nBody\n");
  // A lone "---" line directly before the header goes with it, so no stray rule is left at the
  // top.
  EXPECT_EQ(strip_vellumark_markdown_header("---\n" + generate_vellumark_header() + "B"), "B");
  // The title line alone is not the header: without the rule that ends it, nothing is removed,
  // since there is no telling where the user's text starts.
  EXPECT_EQ(strip_vellumark_markdown_header("# Vellumark Generated Document\nno rule"),
            "# Vellumark Generated Document\nno rule");

  // All the line feeds between block and body are dropped here, unlike in the header case above,
  // where one is kept.
  const auto [found, rest] = strip_leading_consent_block(block + "\n\nBody");
  EXPECT_EQ(found, bare_block);
  EXPECT_EQ(rest, "Body");
  // A block with no closing "---" is not a block; the text must come back whole, or the body would
  // be lost with it.
  const std::string open = "---\nvellumark:\n  version: \"1.0\"\nBody";
  const auto [none, whole] = strip_leading_consent_block(open);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(whole, open);
}

TEST(Stripping, ConverterFrontMatterAndNotice) {
  // The blank lines before and after the front matter go only when the marker is found inside it.
  // With another marker even the two leading line feeds stay.
  const std::string fm = "\n\n---\ngenerated_by_vellumark: true\n---\n\nBody";
  EXPECT_EQ(strip_leading_yaml_block_if_contains(fm, "generated_by_vellumark"), "Body");
  EXPECT_EQ(strip_leading_yaml_block_if_contains(fm, "generator: Vellumark"), fm);

  store::ConsentSettings s;
  // The template is trimmed before it is compared, so "  NOTICE\n" matches the bare NOTICE, and
  // the space and line feeds in front of the notice are removed as well.
  s.notice_template = "  NOTICE\n";
  EXPECT_EQ(strip_trailing_notice("Body \n\nNOTICE\n\n\n", s), "Body");
  // Without the notice at the end the trailing line feeds are the user's and stay.
  EXPECT_EQ(strip_trailing_notice("Body\n\n", s), "Body\n\n");
  // A template of white space only counts as no notice; otherwise it would match the blank end of
  // a document and trim it.
  s.notice_template = " \n\t";
  EXPECT_EQ(strip_trailing_notice("Body\n\n \n\t", s), "Body\n\n \n\t");

  store::ConsentSettings with_notice;
  with_notice.include_notice = true;
  const std::string block = build_consent_yaml_block(
      with_notice, "p", "file", "t", "/x", std::nullopt, "unknown", std::nullopt, nullptr);
  // The body brings its own converter front matter. After composing and stripping neither that nor
  // the notice may be left, only the text.
  const std::string item = compose_item_document(
      with_notice, block, "---\ngenerated_by_vellumark: true\ngenerator: Vellumark\n---\n\nText");
  const auto stripped = strip_item_document(item, with_notice);
  EXPECT_EQ(stripped.consent_block, block.substr(0, block.size() - 1));
  EXPECT_EQ(stripped.body, "Text");
}

// Every combination of the pieces a per-item document may hold, and the notices that meet the
// consent block when the body is short or empty. The body is a view of the document.
TEST(Stripping, ItemDocumentsComeApartAsViewsOfTheirText) {
  // This hand-made block ends right after the closing "---\n", with no empty line, so the bare
  // form is the same text.
  const std::string block = "---\nvellumark:\n  x: 1\n---\n";
  const std::string bare = block;
  const std::string header = generate_vellumark_header();
  const std::string tree = "# File Structure\nThe following tree shows the full directory "
                           "structure of base folders containing selected files:\n```\nDocs/\n"
                           "```\n\n";
  // Front matter counts as the converter's through either marker, and both kinds may stand one
  // after the other.
  const std::string marked = "---\ngenerated_by_vellumark: true\n---\n\n";
  const std::string generator = "---\ngenerator: Vellumark\n---\n";
  // The notice is the settings' template, the text is the input, and the block is empty when the
  // whole document belongs to the body.
  struct Case {
    std::string notice, text;
    std::optional<std::string> block;
    std::string body;
  };
  // The notice is looked for as if block and body were joined with one more line feed. Block plus
  // "X" reads "...x: 1\n---\n\nX", so the notice "---\n\nX" matches across the join, takes the
  // closing rule with it and leaves no block, only "---\nvellumark:\n  x: 1". The notice
  // "---\n\nAB" with body "B" does not match. The header may stand before or after the block, but
  // a file tree is removed only at the start of the document, not behind a block.
  const std::vector<Case> cases = {
      {"", "Body", std::nullopt, "Body"},
      {"", "\n\nBody\n", std::nullopt, "\n\nBody\n"},
      {"NOTICE", block + "\nBody\n\nNOTICE\n", bare, "Body"},
      {"NOTICE", block + "Text", bare, "Text"},
      {"NOTICE", block + "Body NOTICE", bare, "Body"},
      {"NOTICE", block + "Body   \n\n", bare, "Body   \n\n"},
      {"NOTICE", block + "\n\n \n", bare, " \n"},
      {"", block + "Body\n", bare, "Body\n"},
      // A body that is only the notice is empty: the block stays the block.
      {"NOTICE", block + "\n\nNOTICE", bare, ""},
      {"NOTICE", block + "\n\n  \n\t NOTICE \n", bare, ""},
      // A notice that reaches back into the block.
      {"---\n\nX", block + "X", std::nullopt, "---\nvellumark:\n  x: 1"},
      {"-\n\nXY", block + "XY\n", std::nullopt, "---\nvellumark:\n  x: 1\n--"},
      {"1\n---\n\nA", block + "A", std::nullopt, "---\nvellumark:\n  x:"},
      {"---\n\nAB", block + "B", bare, "B"},
      {"OTICE", block + "NOTICE", bare, "N"},
      {"", header + "Body", std::nullopt, "Body"},
      {"", "---\n" + header + "Body", std::nullopt, "Body"},
      {"", "---\n---\n" + header + "Body", std::nullopt, "---\n---\n" + header + "Body"},
      {"", "# Vellumark Generated Document\nno rule", std::nullopt,
       "# Vellumark Generated Document\nno rule"},
      {"NOTICE", block + header + "Body\n\nNOTICE", bare, "Body"},
      {"", header + block + "Body", bare, "Body"},
      {"", tree + "Body", std::nullopt, "Body"},
      {"", "\n" + tree + tree + "Body", std::nullopt, "Body"},
      {"", block + tree + "Body", bare, tree + "Body"},
      {"", marked + "Text", std::nullopt, "Text"},
      {"", generator + "Text", std::nullopt, "Text"},
      {"", marked + generator + "Text", std::nullopt, "Text"},
      {"NOTICE", block + marked + generator + "Text\nNOTICE", bare, "Text"},
      {"", "\n\n" + generator + "\nText", std::nullopt, "Text"},
      {"", "---\ntitle: t\n---\nText", std::nullopt, "---\ntitle: t\n---\nText"},
      {"", "---\nvellumark:\n  x: 1\nBody", std::nullopt, "---\nvellumark:\n  x: 1\nBody"},
      {"", block, bare, ""},
      {"", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    store::ConsentSettings s;
    s.notice_template = c.notice;
    // The file tree is stripped only because this function is passed in; the call in the test
    // above leaves it out.
    const auto stripped = strip_item_document(c.text, s, &strip_nav_index_file_structure_block);
    EXPECT_EQ(stripped.consent_block, c.block) << c.text;
    EXPECT_EQ(std::string(stripped.body), c.body) << c.text;
    // The body must point into the input, not into a temporary that is gone after the call. An
    // empty body is exempt, since its pointer need not lie inside the text.
    if (!stripped.body.empty()) {
      EXPECT_GE(stripped.body.data(), c.text.data()) << c.text;
      EXPECT_LE(stripped.body.data() + stripped.body.size(), c.text.data() + c.text.size())
          << c.text;
    }
  }
}

TEST(Stripping, SourceModifiedFromFrontMatter) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The opening line must be exactly "---\n", so "---\r\n" finds nothing, yet a carriage return
  // after the value is cut off. The key may be indented under other keys, and an empty value
  // counts as none. In a quoted value the escapes for quote, line feed and backslash are decoded,
  // while the backslash and "t" stay as two characters. A key after the closing rule is body text
  // and is ignored.
  const std::vector<Case> cases = {
      {"---\nvellumark:\n  generated:\n    source_modified: \"2024-01-02T03:04:05+00:00\"\n---\n",
       "2024-01-02T03:04:05+00:00"},
      {"---\r\nsource_modified: plain\r\n---\n", std::nullopt},
      {"---\nsource_modified: plain\r\n---\n", "plain"},
      {"---\nsource_modified:\n---\n", std::nullopt},
      {"---\nsource_modified: \"a\\\"b\\nc\\\\d\\te\"\n---\n", "a\"b\nc\\d\\te"},
      {"---\ntitle: x\n---\nsource_modified: \"late\"\n", std::nullopt},
      {"no front matter", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_source_modified_from_frontmatter(c.text), c.want) << c.text;
  }
}

TEST(ItemLabels, SourcesAndDocumentTypes) {
  struct Case {
    std::string uri, source, type;
  };
  // The scheme and provider decide the source, and the type of a file comes from its extension, in
  // any case. An email thread with nothing behind its provider falls back to Local and document.
  // In report.pdf.md the inner extension wins, because the .md was added to the name of a PDF. The
  // name OneDrive in an account counts for nothing under the google provider.
  const std::vector<Case> cases = {
      {"gmail://a/m", "Gmail", "email"},
      {"gmail-thread://a/t", "Gmail", "email"},
      {"email-thread://google/a/t", "Gmail", "email"},
      {"email-thread://google/", "Local", "document"},
      {"email-thread://microsoft/a/c", "Outlook", "email"},
      {"email-attachment://google/a/m/x.pdf", "Email attachment", "document"},
      {"web://w1", "Web", "web"},
      {"calibre://fp/1", "Book", "book"},
      {"epub://fp/e", "Book", "book"},
      {"cloud://microsoft/acct/item", "OneDrive", "document"},
      {"cloud://microsoft/OneDrive-acct/item.xlsx", "OneDrive", "spreadsheet"},
      {"cloud://microsoft/acct/onenote/p1", "OneNote", "document"},
      {"cloud://google/onedrive-acct/file1", "Google Drive", "document"},
      {"gdrive://acct/file1", "Google Drive", "document"},
      // Only pages that come from OneNote are labelled so; a local path is local.
      {"/notes/onenote-export.txt", "Local", "text"},
      {"/home/a/onenote-export/notes.txt", "Local", "text"},
      {"file:///home/a/OneNote/page.md", "Local", "markdown"},
      {"/x/report.pdf.md", "Local", "pdf"},
      {"/x/x.DOCX", "Local", "document"},
      {"/x/data.tsv", "Local", "document"},
      {"/x/notes.Markdown", "Local", "markdown"},
      {"/x/a.rtf", "Local", "text"},
      {"ab", "Local", "document"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine_infer_source(c.uri), c.source) << c.uri;
    EXPECT_EQ(combine_infer_doc_type(c.uri), c.type) << c.uri;
  }
}

TEST(ItemLabels, DisplayLabels) {
  // A label given for the exact URI wins over anything derived from a path.
  const std::map<std::string, std::string> labels = {{"gmail-thread://a/t", "Email Thread: Hi"}};
  const std::vector<fs::path> anchors = {"/Users/a/Docs"};
  EXPECT_EQ(get_display_label_for_any(labels, "gmail-thread://a/t", anchors), "Email Thread: Hi");
  // The file scheme is dropped and the path is shown relative to the anchor folder, so the folder
  // itself is not in the label.
  EXPECT_EQ(get_display_label_for_any(labels, "file:///Users/a/Docs/x/y.txt", anchors), "x/y.txt");
  EXPECT_EQ(get_display_label_for_any(labels, "/Users/a/Docs/z.txt", anchors), "z.txt");
  // With no label and no local path, the URI is its own label.
  EXPECT_EQ(get_display_label_for_any(labels, "web://w1", anchors), "web://w1");
}

} // namespace
} // namespace vellumark::pack
