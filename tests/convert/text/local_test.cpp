/*
 * Writes small files into a temporary folder, converts them by path and compares the Markdown with
 * expected text, mostly byte for byte. Two kinds of arguments steer the output: full() adds front
 * matter and a title heading, while default arguments return the converted body alone. Where the
 * front matter's dates are compared, the clock is fixed first. The CSV and TSV table rules are
 * checked on the parsing functions directly, with one TSV file sent through the converter as well.
 */
#include "convert/text/local.hpp"

#include "convert/parsing.hpp"

#include "support/convert_args.hpp"
#include "support/temp_dir.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace vellumark::convert {
namespace {

using testing::full;
using testing::TempDir;

TEST(LocalConverter, MarkdownFileFullDocument) {
  TempDir dir;
  // 1700000000 is 2023-11-14 22:13:20 UTC, the time expected twice in the front matter. The guard
  // has to be in scope while the conversion runs.
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  const auto p = dir.write("docs/notes.md", "  Hello world  \n");
  const auto r = convert_local_file_to_result(p, full());
  ASSERT_TRUE(r) << r.error().display();
  // The first element of an absolute path is the root, so std::next gives the topmost folder: for
  // /tmp/x/docs/notes.md the region tags are docs, the nearest folder, and tmp. That name depends
  // on the machine, so it is computed here. The outer spaces and the final newline of the input
  // are gone from the body.
  EXPECT_EQ(r->markdown,
            "---\ntitle: notes\nsource_file: notes.md\nconverted_on: '2023-11-14 22:13:20'\n"
            "document_type: md\ntags:\n- md\n- needs_review\n- region-docs\n- region-" +
                slugify_text(std::next(dir.path().begin())->string()) +
                "\n- source-notes\nsummary: notes (MD); ~4 words; 1 section; in docs\n"
                "generated_by_vellumark: true\ngenerator: Vellumark\ngenerated_on: '2023-11-14 "
                "22:13:20'\n---\n\n# notes\n\nHello world");
  EXPECT_EQ(status_of(*r), ConversionStatus::Success);
  EXPECT_FALSE(r->conversion_issue);
  EXPECT_TRUE(r->sections.empty());
  EXPECT_EQ(std::get<OutcomeSuccess>(r->outcome).markdown, r->markdown);
}

TEST(LocalConverter, NamesEmptyFilesAndBodyProfile) {
  TempDir dir;
  const auto report = dir.write("Report 2024.TXT", "x");
  const auto r = convert_local_file_to_result(report, full());
  ASSERT_TRUE(r);
  // The title keeps the case and the space of the file stem, while document_type is lower-cased,
  // the summary shows the extension in capitals and the source tag is a slug.
  EXPECT_NE(r->markdown.find("title: Report 2024\n"), std::string::npos);
  EXPECT_NE(r->markdown.find("document_type: txt\n"), std::string::npos);
  EXPECT_NE(r->markdown.find("summary: Report 2024 (TXT); ~3 words"), std::string::npos);
  EXPECT_NE(r->markdown.find("- source-report-2024\n"), std::string::npos);

  const auto empty = dir.write("empty.txt", "");
  const auto e = convert_local_file_to_result(empty, full());
  ASSERT_TRUE(e);
  // An empty file still gets its heading and the blank line after it. The two words in the summary
  // can come from nowhere but that heading line: the # and the name.
  EXPECT_TRUE(e->markdown.ends_with("---\n\n# empty\n\n"));
  EXPECT_NE(e->markdown.find("empty (TXT); ~2 words; 1 section"), std::string::npos);

  ConvertArgs body;
  // With both identifiers set, even empty text yields one section, ending at character 0.
  body.file_id = "f";
  body.author_id = "a";
  const auto b = convert_local_file_to_result(empty, body);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->markdown, "");
  ASSERT_EQ(b->sections.size(), 1u);
  EXPECT_EQ(b->sections[0].char_end, 0u);
}

TEST(LocalConverter, LiquidAndMarkdownKeptVerbatimInvalidUtf8Replaced) {
  TempDir dir;
  const std::string tpl = "{% if user %}# Hi {{ user.name | upcase }}{% endif %}";
  const auto r = convert_local_file_to_result(dir.write("t.liquid", tpl), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->markdown, tpl);
  const auto bad = convert_local_file_to_result(dir.write("b.txt", "a\xFF"), {});
  ASSERT_TRUE(bad);
  // FF cannot occur in UTF-8, so it turns into U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(bad->markdown, "a\xEF\xBF\xBD");
}

// Code and log files keep their text verbatim inside a fence that nothing in them can close.
TEST(LocalConverter, CodeAndLogFilesInFencedBlocks) {
  struct Case {
    std::string name;
    std::string text;
    std::string body;
  };
  // The fence is one backtick longer than the longest run inside the text, with three as the
  // minimum: a run of three gives four, a run of five gives six, and the single backticks in
  // app.JS leave it at three. Outer white space is trimmed before fencing, and a file of white
  // space alone gives no fence at all.
  const std::vector<Case> cases = {
      {"data.json", "{\"a\": [1, 2]}\n", "```json\n{\"a\": [1, 2]}\n```"},
      {"app.JS", "const a = `x`;", "```javascript\nconst a = `x`;\n```"},
      {"view.jsx", "<A b={c} />", "```jsx\n<A b={c} />\n```"},
      {"mod.ts", "let n: number = 1;", "```typescript\nlet n: number = 1;\n```"},
      {"ui.tsx", "export default () => <p/>;", "```tsx\nexport default () => <p/>;\n```"},
      {"site.css", "p { color: red; }", "```css\np { color: red; }\n```"},
      {"run.vbs", "MsgBox \"hi\"", "```vbscript\nMsgBox \"hi\"\n```"},
      {"go.applescript", "display dialog \"hi\"", "```applescript\ndisplay dialog \"hi\"\n```"},
      {"server.log", "  [12:00] # started\n---\n", "```text\n[12:00] # started\n---\n```"},
      {"notes.js", "/* ```md\n# not a heading\n``` */",
       "````javascript\n/* ```md\n# not a heading\n``` */\n````"},
      {"five.ts", "s = '`````'", "``````typescript\ns = '`````'\n``````"},
      {"empty.json", "  \n", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write(c.name, c.text);
    // Routing has to ignore the case of the extension, or app.JS would not count as text.
    EXPECT_EQ(classify_local_route(path), LocalRoute::Text) << c.name;
    const auto body = convert_local_file_to_result(path, {});
    ASSERT_TRUE(body) << c.name << ": " << body.error().display();
    EXPECT_EQ(body->markdown, c.body) << c.name;
    EXPECT_EQ(status_of(*body), ConversionStatus::Success);
  }

  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  const auto r = convert_local_file_to_result(dir.write("cfg/app.JSON", "{}"), full());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->markdown.starts_with("---\ntitle: app\nsource_file: app.JSON\n")) << r->markdown;
  EXPECT_NE(r->markdown.find("\ndocument_type: json\ntags:\n- json\n- needs_review\n"
                             "- region-cfg\n"),
            std::string::npos)
      << r->markdown;
  // The five words are #, app, the opening fence with its json label, the braces and the closing
  // fence.
  EXPECT_NE(r->markdown.find("\nsummary: app (JSON); ~5 words; 1 section; in cfg\n"),
            std::string::npos)
      << r->markdown;
  EXPECT_TRUE(r->markdown.ends_with("---\n\n# app\n\n```json\n{}\n```")) << r->markdown;
}

TEST(LocalConverter, Errors) {
  TempDir dir;
  const auto docm = convert_local_file_to_result(dir.write("a.DOCM", "{}"), {});
  ASSERT_FALSE(docm);
  EXPECT_EQ(docm.error().kind, LocalConvertError::Kind::UnsupportedExtension);
  // The message shows the extension lower-cased and without its dot; a file with no extension,
  // such as README below, leaves that place empty.
  EXPECT_EQ(docm.error().display(), "unsupported extension for Inhouse core: docm");
  // Other routes' files are not this converter's.
  const auto html = convert_local_file_to_result(dir.write("p.html", "<p>x</p>"), {});
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().display(), "unsupported extension for Inhouse core: html");
  const auto none = convert_local_file_to_result(dir.write("README", "x"), {});
  EXPECT_EQ(none.error().display(), "unsupported extension for Inhouse core: ");
  const auto missing = convert_local_file_to_result(dir / "gone.md", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "failed to read \"" + (dir / "gone.md").string() + "\": No such file or directory");
  // The folder's name has a supported extension, so it gets past that check and the failure comes
  // from reading it.
  std::filesystem::create_directories(dir / "folder.md");
  const auto folder = convert_local_file_to_result(dir / "folder.md", {});
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().display().find("Is a directory"), std::string::npos);
}

TEST(Csv, TablesWithRaggedRowsAndQuoting) {
  struct Case {
    std::string csv, md;
  };
  // The header row fixes the number of columns. Surplus cells are joined into the last one, so
  // 1,2,3 under a,b becomes 1 and "2; 3", and short rows are padded with empty cells. A line break
  // inside quotes becomes a space, a pipe is escaped, and blank lines are dropped.
  const std::vector<Case> cases = {
      {"a,b\n1,2,3", "| a | b |\n| --- | --- |\n| 1 | 2; 3 |"},
      {"a,b,c\n1", "| a | b | c |\n| --- | --- | --- |\n| 1 |  |  |"},
      {"h\n\"x\ny\"\n\"a|b\"", "| h |\n| --- |\n| x y |\n| a\\|b |"},
      {"q\n\"say \"\"hi\"\"\"", "| q |\n| --- |\n| say \"hi\" |"},
      {"a,b\r\n1,2\r\n\r\n3,4", "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |"},
      {" a , b ", "| a | b |\n| --- | --- |"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_csv("x.csv", c.csv);
    ASSERT_TRUE(r) << c.csv;
    EXPECT_EQ(*r, c.md) << c.csv;
  }
}

TEST(Tsv, CommentsIncompleteRowsAndEscapedTabs) {
  struct Case {
    std::string tsv, md;
  };
  // Lines starting with # or // go to a metadata block, above or below the table according to
  // where they stood. A comment or a short row after the header ends the table: what follows is
  // listed as incomplete, even 3, 4, 5 under three columns. A row of empty cells is skipped
  // without ending it. A backslash followed by t counts as a tab, and a file of comments alone
  // gives nothing.
  const std::vector<Case> cases = {
      {"a\\tb\n1\\t2", "| a | b |\n| --- | --- |\n| 1 | 2 |"},
      {"# exported 2024\na\tb\n1\t2",
       "**Metadata**\n```metadata\n# exported 2024\n```\n\n| a | b |\n| --- | --- |\n| 1 | 2 |"},
      {"a\tb\n1\t2\n// note\n3\t4",
       "| a | b |\n| --- | --- |\n| 1 | 2 |\n\n**Metadata**\n```metadata\n// note\n```\n\n"
       "**Incomplete rows**\n```\n3\t4\n```"},
      {"a\tb\tc\n1\t2\n3\t4\t5",
       "| a | b | c |\n| --- | --- | --- |\n\n**Incomplete rows**\n```\n1\t2\n3\t4\t5\n```"},
      {"a\tb\tc\n\t\n1\t2\t3\t4", "| a | b | c |\n| --- | --- | --- |\n| 1 | 2 | 3; 4 |"},
      {"\ta\tb\n\t1\t2", "|  | a | b |\n| --- | --- | --- |\n|  | 1 | 2 |"},
      {"# only\n// comments", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tsv_normalized_to_markdown(c.tsv), c.md) << c.tsv;
}

TEST(Tsv, ConvertsFromFile) {
  TempDir dir;
  const auto r = convert_local_file_to_result(dir.write("t.tsv", "x\ty\n1\t2\n"), {});
  ASSERT_TRUE(r);
  // The newline at the end of the file adds no empty row.
  EXPECT_EQ(r->markdown, "| x | y |\n| --- | --- |\n| 1 | 2 |");
}

} // namespace
} // namespace vellumark::convert
