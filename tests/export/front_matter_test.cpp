/*
 * Pins the YAML head of an export document: its exact text, how a document is split into head and
 * body, what the reader accepts or refuses, and that reading or writing in pieces changes nothing.
 * Data runs from records through the serializer to framed text, through the splitter, which drops
 * the frame lines, to the parser, which gives records again. Many cases are made by replacing a
 * snippet of one minimal YAML text. The whole-text writer and reader serve as the yardstick for
 * the piecewise ones.
 */
#include "export/front_matter.hpp"

#include "support/export_fixtures.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark::export_ {
namespace {

using testing::export_fixture;

// Fills the optional fields of the first index entry and leaves those of the second empty, so both
// shapes are written. The golden fixture holds the text these values give, so a change here needs
// the same change there.
ExportV3Frontmatter sample_front_matter() {
  ExportV3Frontmatter fm;
  auto& m = fm.vellumark;
  m.schema_version = "v3";
  // Text that a plain YAML scalar would turn into a number; it has to come back as text.
  m.project_name = "2024";
  m.context_pack_id = "pack-7f3a";
  m.generated_at = "2024-05-01T12:00:00Z";
  m.version = 3;
  m.part = 1;
  m.total_parts = 2;
  // The second path holds a colon and a space, which YAML would take for the end of a mapping key,
  // so it cannot be written plain.
  m.source_summary = {4, 1, {"Notes", "~/Research: drafts"}};
  m.consent = {true, false, true};
  m.authorship = {{"author-1", "Ada Example"}, {"", "Ünïcode – name"}};
  auto& i = fm.vellumark_instructions;
  i.purpose = "Navigation head for this bundle.";
  i.traversal = {"Start at vellumark_index to shortlist documents.",
                 "Open the Content section only for chosen ctx_NNN ids; do not linear-scan."};
  i.consent_directive = "Use only as the consent block permits.";
  i.image_only_pdfs = "1 PDF holds only images.";
  VellumarkIndexEntryV3 full;
  full.id = "ctx_001";
  full.name = "Quarterly report";
  full.type = "pdf";
  full.source = "docs/report.pdf";
  full.char_count = 64;
  full.line_count = 2;
  full.summary = "First line.\nSecond line.";
  full.page_count = 10;
  full.pages_extracted = 7;
  full.field_errors = {{"pages_extracted", "3 of 10 pages produced no extractable text"}};
  full.parent_ctx_id = "ctx_000";
  VellumarkIndexEntryV3 bare;
  bare.id = "ctx_002";
  bare.name = "true";
  bare.type = "markdown";
  bare.source = "Gmail";
  fm.vellumark_index = {full, bare};
  return fm;
}

// The whole head, byte for byte, and the records it reads back into.
TEST(ExportFrontMatterTest, GoldenTextAndRoundTrip) {
  const ExportV3Frontmatter fm = sample_front_matter();
  auto framed = serialize_export_v3_frontmatter(fm);
  ASSERT_TRUE(framed) << framed.error();
  EXPECT_EQ(*framed, export_fixture("front_matter_part1.txt"));

  // The body repeats the closing frame, a --- line and a blank one, so the split has to stop at
  // the first match and leave the later one in the body.
  const std::string document = *framed + "## Content\n\n---\n\nbody\n";
  auto split = split_v3_frontmatter_yaml_and_body(document);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->second, "## Content\n\n---\n\nbody\n");
  // The head is handed on without the line end before the closing ---, and the parser must do
  // without it.
  EXPECT_FALSE(split->first.ends_with('\n'));
  auto parsed = parse_export_v3_frontmatter_yaml(split->first);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, fm);
}

TEST(ExportFrontMatterTest, OnePartBundleAndEmptyListsAndOptionalKeys) {
  ExportV3Frontmatter fm;
  fm.vellumark.schema_version = "v3";
  fm.vellumark.project_name = "";
  // The five trailing empty values are the optional fields; none of them leaves a key behind in
  // the text below.
  fm.vellumark_index.push_back({"ctx_001", "n", "web", "Web", 1, 1, {}, {}, {}, {}, {}});
  auto framed = serialize_export_v3_frontmatter(fm);
  ASSERT_TRUE(framed) << framed.error();
  // With part and total_parts unset, neither key appears, whereas empty lists are written as []
  // and empty strings as ''. A plain n is a boolean in YAML 1.1, so the quotes keep that name text
  // for such readers too.
  EXPECT_EQ(*framed, "---\n"
                     "vellumark:\n"
                     "  schema_version: v3\n"
                     "  project_name: ''\n"
                     "  context_pack_id: ''\n"
                     "  generated_at: ''\n"
                     "  version: 0\n"
                     "  source_summary:\n"
                     "    file_count: 0\n"
                     "    email_thread_count: 0\n"
                     "    folder_paths: []\n"
                     "  consent:\n"
                     "    metadata_enabled: false\n"
                     "    training_permitted: false\n"
                     "    processing_permitted: false\n"
                     "  authorship: []\n"
                     "vellumark_instructions:\n"
                     "  purpose: ''\n"
                     "  traversal: []\n"
                     "  consent_directive: ''\n"
                     "vellumark_index:\n"
                     "- id: ctx_001\n"
                     "  name: 'n'\n"
                     "  type: web\n"
                     "  source: Web\n"
                     "  char_count: 1\n"
                     "  line_count: 1\n"
                     "---\n\n");
  auto split = split_v3_frontmatter_yaml_and_body(*framed);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->second, "");
  auto parsed = parse_export_v3_frontmatter_yaml(split->first);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, fm);

  // Without entries the list closes on its key's line, and the closing frame follows directly.
  fm.vellumark_index.clear();
  framed = serialize_export_v3_frontmatter(fm);
  ASSERT_TRUE(framed);
  EXPECT_TRUE(framed->ends_with("vellumark_index: []\n---\n\n"));
}

TEST(ExportFrontMatterTest, SplitFailures) {
  const std::string opening = "document must start with YAML frontmatter opening ---\\n";
  const std::string closing = "missing YAML frontmatter closing --- before markdown body";
  struct Case {
    std::string document;
    std::string error; // empty: splits
    std::string body;
  };
  // The opening must be the very first bytes: a carriage return, blank line, byte order mark or
  // leading space spoils it. The closing needs a line end before it and a blank line after it. A
  // --- followed directly by text therefore stays part of the head, and the search goes on to the
  // next one, as in the case whose head holds x.
  const std::vector<Case> cases = {
      {"", opening, ""},
      {"---", opening, ""},
      {"---\r\na: 1\n---\n\n", opening, ""},
      {"\n---\na: 1\n---\n\n", opening, ""},
      {"\xEF\xBB\xBF---\na: 1\n---\n\n", opening, ""},
      {" ---\na: 1\n---\n\n", opening, ""},
      {"---\n---\n\nbody", closing, ""},
      {"---\na: 1\n---\nbody", closing, ""},
      {"---\na: 1\n---\nx\n---\n\nbody", "", "body"},
      {"---\na: 1\n---\n\nbody\n---\n\nmore", "", "body\n---\n\nmore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto split = split_v3_frontmatter_yaml_and_body(c.document);
    if (c.error.empty()) {
      ASSERT_TRUE(split) << split.error();
      EXPECT_EQ(split->second, c.body);
    } else {
      // error() may be read only when there is no value, so an unexpected success ends the test
      // here.
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error(), c.error);
    }
  }
}

// A minimal valid head; cases replace one line of it.
const std::string kMinimal = "vellumark:\n"
                             "  schema_version: v3\n"
                             "  project_name: p\n"
                             "  context_pack_id: c\n"
                             "  generated_at: g\n"
                             "  version: 1\n"
                             "  source_summary:\n"
                             "    file_count: 0\n"
                             "    email_thread_count: 0\n"
                             "    folder_paths: []\n"
                             "  consent:\n"
                             "    metadata_enabled: true\n"
                             "    training_permitted: true\n"
                             "    processing_permitted: true\n"
                             "  authorship: []\n"
                             "vellumark_instructions:\n"
                             "  purpose: x\n"
                             "  traversal: []\n"
                             "  consent_directive: y\n"
                             "vellumark_index:\n"
                             "- id: ctx_001\n"
                             "  name: n\n"
                             "  type: t\n"
                             "  source: s\n"
                             "  char_count: 1\n"
                             "  line_count: 1\n";

// Replaces the first occurrence only, so the snippet has to be distinct enough to hit the intended
// line: "version: 1" passes over "schema_version: v3" and finds the version key. A snippet that is
// absent fails the expectation, and replace then throws std::out_of_range.
std::string with(std::string_view from, std::string_view to) {
  std::string out = kMinimal;
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  out.replace(at, from.size(), to);
  return out;
}

// Leaves two keys out at once; the refusal test expects the error to name project_name, the
// earlier of them.
std::string without_project_name_and_authors() {
  std::string out = with("  project_name: p\n", "");
  // 17 is the length of the erased line, its two leading spaces and line end included.
  out.erase(out.find("  authorship: []\n"), 17);
  return out;
}

TEST(ExportFrontMatterTest, ReaderAcceptsWhatTheRulesAllow) {
  auto base = parse_export_v3_frontmatter_yaml(kMinimal);
  ASSERT_TRUE(base) << base.error();
  // The minimal head has neither key: an absent part gives an empty optional, absent field_errors
  // an empty list.
  EXPECT_FALSE(base->vellumark.part);
  EXPECT_TRUE(base->vellumark_index[0].field_errors.empty());

  struct Case {
    std::string yaml;
    std::function<void(const ExportV3Frontmatter&)> check;
  };
  // 4294967295 is the largest 32-bit value. Plain 2024, true and 1.5 keep their spelling when the
  // field is text. An optional key with nothing, ~ or null counts as absent, while summary: '' is
  // a present, empty string; for project_name, which is not optional, no value gives an empty
  // string.
  const std::vector<Case> cases = {
      {with("version: 1", "version: 4294967295"),
       [](const auto& f) { EXPECT_EQ(f.vellumark.version, 4294967295u); }},
      {with("project_name: p", "project_name: 2024"),
       [](const auto& f) { EXPECT_EQ(f.vellumark.project_name, "2024"); }},
      {with("project_name: p", "project_name: true"),
       [](const auto& f) { EXPECT_EQ(f.vellumark.project_name, "true"); }},
      {with("project_name: p", "project_name: 1.5"),
       [](const auto& f) { EXPECT_EQ(f.vellumark.project_name, "1.5"); }},
      {with("project_name: p", "project_name:"),
       [](const auto& f) { EXPECT_EQ(f.vellumark.project_name, ""); }},
      {with("  line_count: 1\n", "  line_count: 1\n  summary:\n  page_count: ~\n"
                                 "  parent_ctx_id: null\n  field_errors: []\n"),
       [](const auto& f) {
         const auto& e = f.vellumark_index[0];
         EXPECT_FALSE(e.summary);
         EXPECT_FALSE(e.page_count);
         EXPECT_FALSE(e.parent_ctx_id);
         EXPECT_TRUE(e.field_errors.empty());
       }},
      {with("  line_count: 1\n", "  line_count: 1\n  summary: ''\n"),
       [](const auto& f) { EXPECT_EQ(f.vellumark_index[0].summary, ""); }},
      // Unknown keys of any shape are skipped, also when repeated; keys in any order.
      {with("vellumark_index:\n", "later: {a: [1, 2]}\nlater: x\nvellumark_index:\n"),
       [](const auto& f) { EXPECT_EQ(f.vellumark_index.size(), 1u); }},
      {with("  consent_directive: y\n", "  consent_directive: y\n  image_only_pdfs: note\n"
                                        "  traversal_v2:\n  - a\n"),
       [](const auto& f) { EXPECT_EQ(f.vellumark_instructions.image_only_pdfs, "note"); }},
      {with("  version: 1\n", "  version: 1\n  total_parts: 2\n  part: 2\n"),
       [](const auto& f) {
         EXPECT_EQ(f.vellumark.part, 2u);
         EXPECT_EQ(f.vellumark.total_parts, 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = parse_export_v3_frontmatter_yaml(c.yaml);
    ASSERT_TRUE(parsed) << parsed.error();
    c.check(*parsed);
  }
}

TEST(ExportFrontMatterTest, ReaderRefusals) {
  struct Case {
    std::string yaml;
    std::string contains;
  };
  // Numbers are strict where text is lenient: 4294967296 is one too many, and a quoted '3', -1,
  // 1.5 or no value is not a u32. source_summary with no value is read as a record that lacks
  // file_count, but '' there, or ~ for consent, is a type mismatch that names the struct. Unknown
  // keys may repeat; a known one such as id may not.
  const std::vector<Case> cases = {
      {"", "export v3 YAML parse: "},
      {kMinimal + "---\nvellumark_index: []\n", "more than one document"},
      {with("vellumark:\n", "vellumark: [\n"), "line"},
      {with("vellumark:", "other:"), "missing field `vellumark`"},
      {without_project_name_and_authors(), "missing field `project_name`"},
      {with("  line_count: 1\n", "  line_count: 1\n  id: again\n"), "duplicate field `id`"},
      {with("version: 1", "version: 4294967296"), "u32"},
      {with("version: 1", "version: -1"), "u32"},
      {with("version: 1", "version: '3'"), "u32"},
      {with("version: 1", "version: 1.5"), "u32"},
      {with("version: 1", "version:"), "u32"},
      {with("char_count: 1", "char_count: '1'"), "u64"},
      {with("metadata_enabled: true", "metadata_enabled: 'true'"), "boolean"},
      {with("  source_summary:\n    file_count: 0\n    email_thread_count: 0\n"
            "    folder_paths: []\n",
            "  source_summary:\n"),
       "missing field `file_count`"},
      {with("  source_summary:\n    file_count: 0\n    email_thread_count: 0\n"
            "    folder_paths: []\n",
            "  source_summary: ''\n"),
       "struct SourceSummaryV3"},
      {with("  consent:\n    metadata_enabled: true\n    training_permitted: true\n"
            "    processing_permitted: true\n",
            "  consent: ~\n"),
       "struct ConsentMetadataV3"},
      {with("  authorship: []", "  authorship:\n  - x"), "struct AuthorshipEntryV3"},
      {"vellumark: null\n", "struct VellumarkMetadataV3"},
      {with("  purpose: x\n  traversal: []\n  consent_directive: y\n", "  - x\n"),
       "struct VellumarkInstructionsV3"},
      {with("- id: ctx_001", "- [a]\n- id: ctx_001"), "struct VellumarkIndexEntryV3"},
      {with("  line_count: 1\n", "  line_count: 1\n  field_errors:\n  - oops\n"),
       "struct VellumarkIndexFieldErrorV3"},
      {"- a\n- b\n", "struct ExportV3Frontmatter"},
      {with("vellumark_index:", "? [a, b]\n: x\nvellumark_index:"), "field identifier"},
      {with("  folder_paths: []", "  folder_paths: x"), "sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = parse_export_v3_frontmatter_yaml(c.yaml);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with("export v3 YAML parse: ")) << parsed.error();
    EXPECT_NE(parsed.error().find(c.contains), std::string::npos) << parsed.error();
  }
}

// Written in runs side by side, the index is byte for byte the index written in one go, and a
// text that cannot be written fails it alike.
TEST(ExportFrontMatterTest, IndexWrittenInRunsIsTheIndexWrittenWhole) {
  const auto sample = sample_front_matter().vellumark_index;
  std::vector<VellumarkIndexEntryV3> index;
  const char* names[] = {"true", "- item",      "a: b", "#x", "\xC3\xBCn\xC3\xAF",
                         "",     "line\nbreak", "~"};
  // Entries alternate between the full and the bare sample while the names cycle through eight
  // texts, several of which would be misread if written plain, so 40 entries repeat the pattern
  // five times.
  for (int k = 0; k < 40; ++k) {
    auto entry = sample[k % 2];
    entry.id = "ctx_" + std::to_string(100 + k);
    entry.name = names[k % 8];
    index.push_back(entry);
  }
  const auto whole = write_v3_index_yaml(index, index.size());
  ASSERT_TRUE(whole) << whole.error();
  // None of the sizes 3, 7 and 39 divides 40, so a short run is left over: with 39 it holds a
  // single entry.
  for (const std::size_t per_run : {1, 3, 7, 39}) {
    EXPECT_EQ(write_v3_index_yaml(index, per_run), whole) << per_run;
  }
  // Neither byte can occur in UTF-8. In runs of four, entry 30 falls in 28 to 31 and entry 35 in
  // 32 to 35, so two runs hold bad text and the outcome still has to equal the one refusal of the
  // whole.
  index[30].name = "bad \xFF";
  index[35].source = "\xC0";
  const auto refused = write_v3_index_yaml(index, index.size());
  ASSERT_FALSE(refused);
  for (const std::size_t per_run : {1, 4}) {
    EXPECT_EQ(write_v3_index_yaml(index, per_run), refused) << per_run;
  }
}

// Read in pieces, a front matter gives exactly what the whole reading gives, records or error
// text, also where a piece alone would read as something else.
TEST(ExportFrontMatterTest, ReadingInPiecesGivesWhatTheWholeReadingGives) {
  std::string written;
  {
    ExportV3Frontmatter fm = sample_front_matter();
    const auto template_entry = fm.vellumark_index[0];
    for (int k = 3; k < 40; ++k) {
      auto entry = template_entry;
      entry.id = "ctx_" + std::to_string(100 + k);
      // Lines inside the value look like items, keys and document markers; a cut must not mistake
      // them for real ones.
      entry.summary = "- id: ctx_999\nvellumark:\n---\n...\n- looks like structure";
      entry.field_errors.push_back({"name", "- id: not an item"});
      fm.vellumark_index.push_back(entry);
    }
    const auto framed = serialize_export_v3_frontmatter(fm);
    ASSERT_TRUE(framed) << framed.error();
    written = *framed + "## Content\n\n";
  }
  const auto split = split_v3_frontmatter_yaml_and_body(written);
  ASSERT_TRUE(split) << split.error();

  const std::string item = "- id: ctx_002\n  name: n\n  type: t\n  source: s\n"
                           "  char_count: 1\n  line_count: 1\n";
  const std::string three = kMinimal + item + item;
  // Texts need not be readable: each is compared with whatever the whole reading gives, value or
  // error. The hard ones put lines that look like structure at no indent inside a quoted scalar or
  // flow list, or add a late line that bears on what came before, as a repeated vellumark key
  // does.
  const std::vector<std::string> texts = {
      std::string(split->first),
      kMinimal,
      kMinimal + item + item + item,
      with("vellumark_index:\n- id: ctx_001", "vellumark_index: []\nlater:\n- id: ctx_001"),
      // A key repeated in a later piece.
      three + "vellumark:\n  schema_version: v3\n",
      three + "vellumark_instructions: x\n",
      // A list indented under its key, then items at no indent.
      with("vellumark_index:\n- id: ctx_001\n", "vellumark_index:\n  - id: ctx_001\n") + item,
      // A quoted scalar and a flow list running over lines that open like items.
      with("  name: n\n", "  name: \"n\n- id: ctx_009\n  x\"\n") + item,
      with("  name: n\n", "  name: [n,\n- id: ctx_009]\n") + item,
      with("  name: n\n", "  name: 'n\n- id: ctx_009'\n") + item,
      // Document markers, directives and tabs at no indent.
      three + "...\n" + item,
      three + "---\n" + item,
      kMinimal + item + "%YAML 1.2\n" + item,
      kMinimal + item + "\t- id: x\n",
      // Failing records in a later piece, and in the first.
      three + "- id: ctx_004\n  name: n\n",
      three + "- id: ctx_004\n  name: n\n  type: t\n  source: s\n  char_count: x\n"
              "  line_count: 1\n",
      three + "- [a]\n",
      with("version: 1", "version: -1") + item + item,
      three + "- id: ctx_005\n  name: n\n  type: t\n  source: s\n  char_count: 1\n"
              "  line_count: 1\n  line_count: 2\n",
      // Line ends with carriage returns, comments and blank lines between items.
      [&] {
        // Puts a carriage return before each line feed of the three-item text, so its lines end in
        // two bytes.
        std::string crlf;
        for (const char c : three) {
          if (c == '\n') {
            crlf += '\r';
          }
          crlf += c;
        }
        return crlf;
      }(),
      kMinimal + "\n# note\n" + item + "\n" + item,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto whole = parse_export_v3_frontmatter_yaml(text);
    // One byte asks for the smallest pieces, 200 spans two to three of the short 78-byte items,
    // and 1 MiB exceeds every text here, so nothing needs cutting.
    for (const std::size_t piece_bytes : {std::size_t{1}, std::size_t{200}, std::size_t{1} << 20}) {
      EXPECT_EQ(parse_export_v3_frontmatter_yaml_side_by_side(text, 4, piece_bytes), whole)
          << piece_bytes;
    }
  }
  // Equal errors would satisfy the loop as well, so the long head is also required to parse at the
  // smallest piece size.
  EXPECT_TRUE(parse_export_v3_frontmatter_yaml_side_by_side(split->first, 4, 1));
}

TEST(ExportFrontMatterTest, SerializeFailsOnTextThatIsNotUtf8) {
  ExportV3Frontmatter fm;
  fm.vellumark.project_name = "bad \xFF";
  auto framed = serialize_export_v3_frontmatter(fm);
  ASSERT_FALSE(framed);
  EXPECT_TRUE(framed.error().starts_with("export v3 YAML serialize: ")) << framed.error();
}

} // namespace
} // namespace vellumark::export_
