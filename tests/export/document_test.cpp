/*
 * Pins the text and the refusals of the export document through literal inputs and full expected
 * strings. Navigation entries and a combined body go in at one end: the body is cut into units by
 * its declarations, and the units are paired with the entries to give index entries. At the other
 * end, front matter, content, appendix and closing text are composed into one document, which the
 * validator reads back. The fixture supplies a valid front matter with three index ids, and its
 * tests change that one rule at a time. Several tests run two routes to the same answer and
 * compare them, so a change to either route shows up as a difference.
 */
#include "export/document.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace vellumark::export_ {
namespace {

pack::ContextPackNavEntryV1 nav_entry(std::string ctx, std::string name = "Doc") {
  pack::ContextPackNavEntryV1 e;
  e.ctx_id = std::move(ctx);
  e.file_id = "file-" + e.ctx_id;
  e.name = std::move(name);
  e.doc_type = "markdown";
  e.source = "notes/" + e.name + ".md";
  e.summary = "nav summary";
  return e;
}

// Keeps the entries in the order given; that order matters, since index building pairs them with
// the body's units by position.
pack::ContextPackNavigationV1 navigation(std::vector<pack::ContextPackNavEntryV1> entries) {
  pack::ContextPackNavigationV1 n;
  n.file_tree_markdown = "tree";
  n.entries = std::move(entries);
  return n;
}

// "A" and "A\n" must give the same document: a missing final line feed is added, an existing one
// is not doubled, and empty content adds no line at all. The appendix passed below already ends in
// a line feed and gets no second one, while "HUMANS" gains its own.
TEST(ExportDocumentTest, ComposeLineFeeds) {
  struct Case {
    std::string content;
    std::string expected_middle;
  };
  const std::vector<Case> cases = {
      {"A", "## Content\n\nA\n## Machine-Oriented Appendix\n\n"},
      {"A\n", "## Content\n\nA\n## Machine-Oriented Appendix\n\n"},
      {"", "## Content\n\n## Machine-Oriented Appendix\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string doc =
        compose_v3_export_document("---\nx: 1\n---\n\n", c.content, "APPENDIX\n", "HUMANS");
    EXPECT_EQ(doc, "---\nx: 1\n---\n\n" + c.expected_middle +
                       "APPENDIX\n## For Human Readers\n\nHUMANS\n");
  }
  // The body ends without a line feed, which leaves the final one to the composer. The apostrophe
  // and the bullet are spelled as UTF-8 bytes, so swapping in plain ASCII characters fails here.
  const std::string human = export_v3_for_human_readers_body();
  EXPECT_TRUE(human.starts_with("# Context File Overview\n\nThis file"));
  EXPECT_TRUE(human.ends_with("language models."));
  EXPECT_NE(human.find("project\xE2\x80\x99s knowledge"), std::string::npos);
  EXPECT_NE(human.find("\n\xE2\x80\xA2 Providing it directly"), std::string::npos);
  EXPECT_EQ(std::count(human.begin(), human.end(), '\n'), 11);
  EXPECT_EQ(export_v3_traversal_lines().size(), 4u);
}

TEST(ExportDocumentTest, EmbeddedUnitsFollowTheDeclarationPattern) {
  // Two of the four bracketed lines are decoys: ctx_009 follows a single line feed instead of a
  // blank line, and ctx_01 has two digits where at least three are needed. ctx_1000 shows that
  // more than three digits are accepted.
  const std::string body = "[id: ctx_001]\n\n# A\n\nalpha\n[id: ctx_009]\n\nnot a unit"
                           "\n\n[id: ctx_01]\n\nnor this\n\n[id: ctx_1000]\n\n# B\n\nbeta";
  const auto units = ordered_ctx_embedded_units(body);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].ctx_id, "ctx_001");
  // Decoys stay in the text of the unit around them. The text stops before the blank line that
  // introduces the next declaration, so it has no trailing line feeds.
  EXPECT_EQ(units[0].text, "# A\n\nalpha\n[id: ctx_009]\n\nnot a unit\n\n[id: ctx_01]\n\nnor this");
  EXPECT_EQ(units[1].ctx_id, "ctx_1000");
  EXPECT_EQ(units[1].text, "# B\n\nbeta");
  EXPECT_TRUE(ordered_ctx_embedded_units("no declarations\n").empty());
}

TEST(ExportDocumentTest, IndexEntriesFromNavigationAndUnits) {
  // With 10 pages and 7 extracted, the reason must report 10 - 7 = 3 pages without text.
  auto pdf = nav_entry("ctx_001", "Report");
  pdf.doc_type = "pdf";
  pdf.page_count = 10;
  pdf.pages_extracted = 7;
  pdf.conversion_issue = "pages_missing_text";
  auto attachment = nav_entry("ctx_002", "scan.png");
  attachment.conversion_issue = "attachment_timeout";
  attachment.parent_ctx_id = "ctx_001";
  // More pages extracted than exist: 4 - 12 must come out as 0 in the reason, not as a negative or
  // wrapped-around number.
  auto decode = nav_entry("ctx_003", "Slides");
  decode.page_count = 4;
  decode.pages_extracted = 12;
  decode.conversion_issue = "content_stream_decode_failure";
  // The first unit carries two summary markers, and the last one wins, with the spaces around its
  // text trimmed. The third unit has a marker with nothing but line feeds after it.
  const std::string body = "\n\n[id: ctx_001]\n\n# Report\n\nFirst line\n\n  \nsecond"
                           "\n\n---\n\n**AI Summary**\n\nold"
                           "\n\n---\n\n**AI Summary**\n\n  The real summary.  \n"
                           "\n\n[id: ctx_002]\n\n# scan.png\n\nAttachment conversion failed"
                           "\n\n[id: ctx_003]\n\n# Slides\n\n---\n\n**AI Summary**\n\n\n\n";
  const auto nav = navigation({pdf, attachment, decode});

  auto entries = build_vellumark_index_entries_v3(nav, body, true);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  const auto& e1 = (*entries)[0];
  EXPECT_EQ(e1.id, "ctx_001");
  EXPECT_EQ(e1.name, "Report");
  EXPECT_EQ(e1.type, "pdf");
  EXPECT_EQ(e1.source, "notes/Report.md");
  EXPECT_EQ(e1.summary, "The real summary.");
  EXPECT_EQ(e1.page_count, 10u);
  // A page problem is filed under pages_extracted, whereas the attachment timeout below is filed
  // under content. The issue code picks both the field and the wording.
  ASSERT_EQ(e1.field_errors.size(), 1u);
  EXPECT_EQ(e1.field_errors[0].field, "pages_extracted");
  EXPECT_EQ(e1.field_errors[0].reason,
            "3 of 10 pages produced no extractable text (no extractable text layer on those "
            "pages); extracted content is incomplete");
  EXPECT_GT(e1.char_count, 0u);
  EXPECT_GT(e1.line_count, 0u);
  const auto& e2 = (*entries)[1];
  EXPECT_EQ(e2.parent_ctx_id, "ctx_001");
  ASSERT_EQ(e2.field_errors.size(), 1u);
  EXPECT_EQ(e2.field_errors[0].field, "content");
  EXPECT_EQ(e2.field_errors[0].reason,
            "Downloading or converting attachment \"scan.png\" timed out");
  const auto& e3 = (*entries)[2];
  EXPECT_FALSE(e3.summary); // marker followed only by blank lines
  ASSERT_EQ(e3.field_errors.size(), 1u);
  EXPECT_EQ(e3.field_errors[0].reason,
            "0 of 4 pages produced no extractable text (content-stream decode failure); "
            "extracted content is incomplete");

  // Same navigation and body, but the last argument is now false, so even the unit that has a
  // summary yields none.
  auto without = build_vellumark_index_entries_v3(nav, body, false);
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)[0].summary);

  // A page issue without both counts falls back to the generic sentence.
  auto partial = nav_entry("ctx_001", "Report");
  // The extracted count is left unset, so no number of missing pages can be worked out; the
  // sentence then uses the issue code with its underscores turned into spaces.
  partial.conversion_issue = "pages_missing_text";
  partial.page_count = 3;
  auto generic = build_vellumark_index_entries_v3(navigation({partial}),
                                                  "[id: ctx_001]\n\n# Report\n\nx", false);
  ASSERT_TRUE(generic) << generic.error();
  EXPECT_EQ((*generic)[0].field_errors.at(0).reason, "Attachment \"Report\": pages missing text");
}

// Entries and units are paired by position, so a wrong count or a swapped id has to stop the build
// rather than attach one document's details to another.
TEST(ExportDocumentTest, IndexEntriesRefuseMismatches) {
  const std::string three = "[id: ctx_001]\n\n# A\n\na\n\n[id: ctx_002]\n\n# B\n\nb"
                            "\n\n[id: ctx_003]\n\n# C\n\nc";
  // Both ids present here match the start of the body, so the difference in number, 3 against 2,
  // is the sole cause of the refusal.
  auto count = build_vellumark_index_entries_v3(
      navigation({nav_entry("ctx_001"), nav_entry("ctx_002")}), three, false);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "combined body has 3 ctx sections but navigation has 2 entries");

  // The counts agree, and the error names the first position that differs: the second unit is
  // ctx_002 while the second entry is ctx_003.
  auto order = build_vellumark_index_entries_v3(
      navigation({nav_entry("ctx_001"), nav_entry("ctx_003"), nav_entry("ctx_002")}), three, false);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error(),
            "ctx id mismatch: combined has ctx_002 where navigation expects ctx_003");

  // No units against no entries is a match, giving an empty list and not an error.
  auto empty = build_vellumark_index_entries_v3(navigation({}), "plain body", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ExportDocumentTest, TokenEstimate) {
  // The estimate is the number of non-whitespace characters divided by four, rounded up, and at
  // least 1. "abcd efgh" has 8 and gives 2; "abcde" has 5 and also gives 2. The no-break spaces
  // (U+00A0) count as whitespace, leaving 4 characters and an estimate of 1. Five two-byte letters
  // give 2, where counting their 10 bytes would give 3. The "cd" is a separate literal because the
  // hex escape before it would otherwise swallow both letters.
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"", 1},
      {"   \n\t", 1},
      {"abcd efgh", 2},
      {"abcde", 2},
      {"abcd", 1},
      {"ab\xC2\xA0\xC2\xA0"
       "cd",
       1},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(token_estimate_from_text_chunk(text), expected) << text;
  }
}

// A slice has to be consecutive as well as in order: ctx_001 followed by ctx_003 skips an entry
// and is refused. The empty list fits any index, even an empty one, which is what lets a part
// without declarations pass validation.
TEST(ExportDocumentTest, ContiguousSubslice) {
  const std::vector<std::string> index = {"ctx_001", "ctx_002", "ctx_003"};
  using V = std::vector<std::string>;
  EXPECT_TRUE(content_ids_are_contiguous_subslice(index, V{}));
  EXPECT_TRUE(content_ids_are_contiguous_subslice(V{}, V{}));
  EXPECT_TRUE(content_ids_are_contiguous_subslice(index, V{"ctx_002", "ctx_003"}));
  EXPECT_TRUE(content_ids_are_contiguous_subslice(index, index));
  EXPECT_FALSE(content_ids_are_contiguous_subslice(index, V{"ctx_003", "ctx_002"}));
  EXPECT_FALSE(content_ids_are_contiguous_subslice(index, V{"ctx_001", "ctx_003"}));
  EXPECT_FALSE(content_ids_are_contiguous_subslice(V{"ctx_001"}, V{"ctx_001", "ctx_002"}));
}

// A valid two-part document set, and what each rule of the check refuses.
// Declarations are found by their fixed text and only undecidable ones by the regexes that
// define them: both searches must find the same declarations, as the regexes alone would.
TEST(ExportDocumentTest, DeclarationsFoundByTheirTextAreThoseTheRegexesFind) {
  // The slow reference search: it resumes at the end of each match, so matches cannot overlap and
  // a blank line consumed by one declaration is not available to the next. The validated flag
  // turns true after the first match, as the text has been accepted by then.
  const auto by_regex = [](const utils::Regex& re, std::string_view text) {
    std::vector<std::pair<std::size_t, std::string>> out; // match start, identifier
    std::size_t pos = 0;
    bool validated = false;
    while (auto m = re.find(text, pos, validated)) {
      validated = true;
      out.emplace_back(m->begin(), std::string(*m->group(text, 1)));
      pos = m->end();
    }
    return out;
  };
  // Written out here rather than taken from the code under test, so the two definitions of a unit
  // are checked against each other. Group 1 is the identifier.
  const utils::Regex unit_declaration(R"((?:^|\n\n)\[id: (ctx_\d{3,})\]\n\n)");
  const std::string arabic_one = "\xD9\xA1"; // U+0661, a decimal digit
  // Covers the places where a plain text search and the regexes could part ways: declarations back
  // to back, extra line feeds between them, too few digits, a letter after the digits, a missing
  // blank line, non-ASCII digits and letters, and a text that is not valid UTF-8. The expected
  // result is computed by the regexes, so a new text needs no expected value of its own.
  const std::vector<std::string> texts = {
      "[id: ctx_001]\n\nA\n\n[id: ctx_002]\n\nB",
      "x\n[id: ctx_001]\n\nA",
      "[id: ctx_001]\n\n[id: ctx_002]\n\n[id: ctx_003]\n\n",
      "A\n\n[id: ctx_001]\n\n\n[id: ctx_002]\n\nB",
      "\n\n\n[id: ctx_0001]\n\nX\n\n\n\n[id: ctx_002]\n\n",
      "a\n\n[id: ctx_12]\n\nb\n\n[id: ctx_123a]\n\nc\n\n[id: ctx_124]\nd\n\n[id: ctx_125]\n\n",
      "a\n\n[id: ctx_001]\n\nb\n\n[id: ctx_00" + arabic_one + "]\n\nc\n\n[id: ctx_003]\n\n",
      "a\n\n[id: ctx_001]\n\n[id: ctx_" + arabic_one + arabic_one + arabic_one + "]\n\n",
      "a\n\n[id: ctx_001]\n\nb\n[id: ctx_001é]\n\n\n[id: ctx_002]\n\n",
      "\xFF\n\n[id: ctx_001]\n\n",
      "no declaration at all",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto units = [&](bool known_valid_utf8) {
      std::vector<std::pair<std::size_t, std::string>> out; // text start, identifier
      for (const auto& unit : ordered_ctx_embedded_units(text, known_valid_utf8)) {
        // The subtraction works because unit.text is a view into text. Comparing offsets rather
        // than contents also catches a unit that has the right words but the wrong position.
        out.emplace_back(static_cast<std::size_t>(unit.text.data() - text.data()), unit.ctx_id);
      }
      return out;
    };
    std::vector<std::pair<std::size_t, std::string>> expected_units;
    for (const auto& [begin, id] : by_regex(unit_declaration, text)) {
      // A match may begin with the two line feeds before the bracket, so the text start is found
      // from the closing bracket. In "[id: ctx_001]\n\nA" the bracket is at 12, and 12 + 3 = 15 is
      // the position of "A".
      expected_units.emplace_back(text.find("]\n\n", begin) + 3, id);
    }
    EXPECT_EQ(units(false), expected_units);
    // Passing true promises that the text is valid UTF-8, so the promise is made just for texts
    // that keep it; the \xFF text is tried with false alone.
    if (utils::is_valid_utf8(text)) {
      EXPECT_EQ(units(true), expected_units);
    }

    std::vector<std::string> expected_ids;
    for (const auto& [begin, id] : by_regex(pack::ctx_declaration_regex(), text)) {
      expected_ids.push_back(id);
    }
    const auto ids = pack::collect_ctx_declaration_ids_in_order(text);
    // The set drops repeats, so a smaller set means that some identifier was declared twice. The
    // collector must then return an error instead of a list.
    if (std::set<std::string>(expected_ids.begin(), expected_ids.end()).size() <
        expected_ids.size()) {
      ASSERT_FALSE(ids);
      EXPECT_TRUE(ids.error().starts_with("duplicate ctx declaration")) << ids.error();
    } else {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, expected_ids);
    }
  }
}

// Starting point for the validation tests: front_matter() gives a fresh valid value on each call,
// a test alters it, and document() turns it into the full text the validator reads.
class ExportValidationTest : public ::testing::Test {
protected:
  ExportV3Frontmatter front_matter() const {
    ExportV3Frontmatter fm;
    fm.vellumark.schema_version = "v3";
    fm.vellumark.project_name = "Research";
    fm.vellumark.context_pack_id = "pack-1";
    fm.vellumark.generated_at = "2024-05-01T12:00:00Z";
    fm.vellumark.version = 1;
    fm.vellumark_instructions.purpose = "p";
    fm.vellumark_instructions.traversal = export_v3_traversal_lines();
    fm.vellumark_instructions.consent_directive = "c";
    for (const char* id : {"ctx_001", "ctx_002", "ctx_003"}) {
      // Filled by position, so adding or moving a field in the index entry type shifts these
      // values. The ids are ascending because the order of this list is what Content is compared
      // with.
      fm.vellumark_index.push_back({id, "n", "markdown", "s", 1, 1, {}, {}, {}, {}, {}});
    }
    return fm;
  }
  // Dereferences the serializer's result directly, so fm has to be serializable. The front matters
  // that the tests break on purpose must still get this far and be refused by the validator
  // instead.
  std::string document(const ExportV3Frontmatter& fm, const std::string& content) const {
    return compose_v3_export_document(*serialize_export_v3_frontmatter(fm), content,
                                      "## Structural Breakdown (Machine-Oriented)\n",
                                      export_v3_for_human_readers_body());
  }
};

// A part may hold the start of the index, a run from its middle or end, or no declaration at all;
// it need not begin at ctx_001.
TEST_F(ExportValidationTest, AcceptsPartsThatAreRunsOfTheIndex) {
  const auto fm = front_matter();
  for (const std::string content :
       {"[id: ctx_001]\n\n# A\n\na", "\n\n[id: ctx_002]\n\n# B\n\nb\n\n[id: ctx_003]\n\n# C\n\nc",
        "no declarations at all", ""}) {
    SCOPED_TRACE(content);
    auto ok = validate_export_v3_document(document(fm, content));
    EXPECT_TRUE(ok) << ok.error();
  }
}

TEST_F(ExportValidationTest, RefusalsInRuleOrder) {
  struct Case {
    std::string name;
    // Edits the front matter it is handed, or the finished text, and returns the document to
    // validate.
    std::function<std::string(ExportV3Frontmatter&)> make;
    std::string error;
  };
  const std::string ok_content = "[id: ctx_001]\n\n# A\n\na";
  // Each case breaks a rule while the rest of the document stays valid, so the message shows which
  // rule spoke.
  const std::vector<Case> cases = {
      {"not framed", [&](auto&) { return std::string("## Content\n\n"); },
       "document must start with YAML frontmatter opening ---\\n"},
      {"schema",
       [&](auto& fm) {
         // Two rules are broken at once, and the expected message is about the schema, which
         // proves that it is checked before the project name. The comparison is also
         // case-sensitive, as V3 is refused.
         fm.vellumark.schema_version = "V3";
         fm.vellumark.project_name = "";
         return document(fm, ok_content);
       },
       "expected schema_version v3, got V3"},
      {"project name",
       [&](auto& fm) {
         // Blank text counts as empty; the later cases try a space with a tab, and a line feed.
         fm.vellumark.project_name = "   ";
         return document(fm, ok_content);
       },
       "vellumark.project_name must be non-empty"},
      {"pack id",
       [&](auto& fm) {
         fm.vellumark.context_pack_id = "";
         return document(fm, ok_content);
       },
       "vellumark.context_pack_id must be non-empty"},
      {"generated at",
       [&](auto& fm) {
         fm.vellumark.generated_at = " \t";
         return document(fm, ok_content);
       },
       "vellumark.generated_at must be non-empty"},
      {"purpose",
       [&](auto& fm) {
         fm.vellumark_instructions.purpose = "\n";
         return document(fm, ok_content);
       },
       "vellumark_instructions.purpose must be non-empty"},
      {"traversal",
       [&](auto& fm) {
         fm.vellumark_instructions.traversal.clear();
         return document(fm, ok_content);
       },
       "vellumark_instructions.traversal must be non-empty"},
      {"duplicate index id",
       [&](auto& fm) {
         fm.vellumark_index[2].id = "ctx_001";
         return document(fm, ok_content);
       },
       "duplicate id ctx_001 in vellumark_index"},
      {"blank line before Content",
       [&](auto& fm) {
         auto doc = document(fm, ok_content);
         // Content has to follow the front matter directly, so one additional line feed before the
         // heading is enough for a refusal.
         return doc.insert(doc.find("## Content"), "\n");
       },
       "markdown body must start with ## Content"},
      {"duplicate declaration",
       [&](auto& fm) { return document(fm, ok_content + "\n\n[id: ctx_001]\n\n# A\n\na"); },
       "duplicate ctx declaration in Content section: ctx_001"},
      {"empty index",
       [&](auto& fm) {
         fm.vellumark_index.clear();
         return document(fm, ok_content);
       },
       "Content has ctx ids but vellumark_index is empty"},
      {"out of order",
       [&](auto& fm) {
         return document(fm, "[id: ctx_003]\n\n# C\n\nc\n\n[id: ctx_002]\n\n# B\n\nb");
       },
       "Content ctx ids are not an in-order slice of vellumark_index: content=[\"ctx_003\", "
       "\"ctx_002\"] index=[\"ctx_001\", \"ctx_002\", \"ctx_003\"]"},
      {"gap",
       [&](auto& fm) {
         return document(fm, "[id: ctx_001]\n\n# A\n\na\n\n[id: ctx_003]\n\n# C\n\nc");
       },
       "Content ctx ids are not an in-order slice of vellumark_index: content=[\"ctx_001\", "
       "\"ctx_003\"] index=[\"ctx_001\", \"ctx_002\", \"ctx_003\"]"},
      {"no appendix heading (content cut at the human-readers heading)",
       [&](auto& fm) {
         auto doc = document(fm, ok_content);
         // 30 is the length of the heading with its two line feeds: 28 characters plus 2. It has
         // to change together with the heading text.
         return doc.erase(doc.find("## Machine-Oriented Appendix\n\n"), 30);
       },
       "missing ## Machine-Oriented Appendix section"},
      {"no human-readers heading",
       [&](auto& fm) {
         auto doc = document(fm, ok_content);
         // Again the heading with its two line feeds, 20 characters plus 2.
         return doc.erase(doc.find("## For Human Readers\n\n"), 22);
       },
       "missing ## For Human Readers section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh front matter for each case, so an edit made by one does not leak into the next.
    auto fm = front_matter();
    std::string doc = c.make(fm);
    auto result = validate_export_v3_document(doc);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();

    // Read on another thread, then moved and judged here: the same refusal.
    ExportV3PartValidator parts;
    auto reading =
        std::async(std::launch::async, [&] { return ExportV3PartValidator::read(doc); }).get();
    // After the move the characters may live at another address, as they can with a short text
    // such as the unframed case. The reading must therefore make sense against the moved text,
    // which judge is given again.
    const std::string moved = std::move(doc);
    EXPECT_EQ(parts.judge(moved, reading), result);
  }

  // A declaration after the appendix heading is not part of Content.
  auto fm = front_matter();
  // With an empty index, a single declaration in Content would be refused, so acceptance shows
  // that the inserted one was not counted.
  fm.vellumark_index.clear();
  auto doc = document(fm, "text");
  doc.insert(doc.find("## For Human Readers"), "[id: ctx_001]\n\nx\n");
  EXPECT_TRUE(validate_export_v3_document(doc));
}

// A part written from its pieces is the document composed of them, and its front matter and
// Content read as the whole document reads: with an appendix heading inside the Content or at
// its end, with and without a final line feed, empty; front matter whose closing line comes
// before its end says nothing of where the document splits.
TEST_F(ExportValidationTest, PartReadFromItsPiecesReadsAsTheWholeDocument) {
  const std::string front = *serialize_export_v3_frontmatter(front_matter());
  const std::string appendix = "## Structural Breakdown (Machine-Oriented)\n";
  const std::string human = export_v3_for_human_readers_body();
  // Compares what the verdict depends on: the YAML text, the ids in Content and whether the two
  // closing headings were found.
  const auto same = [](const ExportV3PartValidator::Reading& a,
                       const ExportV3PartValidator::Reading& b) {
    return a.yaml == b.yaml && a.content_ids == b.content_ids && a.has_appendix == b.has_appendix &&
           a.has_human_readers == b.has_human_readers;
  };
  // The risky spot is the joint, where the end of the content meets the line feed and heading
  // added by the composer; several of these contents end in half a declaration or in a heading of
  // their own.
  for (const std::string content :
       {"[id: ctx_001]\n\n# A\n\na", "[id: ctx_001]\n\n# A\n\na\n", "",
        "\n\n[id: ctx_002]\n\nb\n\n## Machine-Oriented Appendix\n\n[id: ctx_003]\n\nc\n",
        "[id: ctx_001]\n\na\n\n## Machine-Oriented Appendix\n", "text\n\n[id: ctx_002]\n",
        "text\n\n[id: ctx_002]", "[id: ctx_001]\n\n## For Human Readers\n\n[id: ctx_002]\n\nb"}) {
    SCOPED_TRACE(content);
    // The composer of pieces takes the content as a span of views, and here that span has one
    // element. The view refers to content, which outlives it.
    const std::string_view piece = content;
    const std::string whole = compose_v3_export_document(front, content, appendix, human);
    std::string joined;
    for (const auto p : v3_export_document_pieces(front, std::span(&piece, 1), appendix, human))
      joined += p;
    EXPECT_EQ(joined, whole);
    // Gets neither the appendix nor the closing text, yet must report both headings as the full
    // reading does.
    const auto reading = ExportV3PartValidator::read_composed(front, content);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(same(*reading, ExportV3PartValidator::read(whole)));
  }
  // The first closing line comes after "a: 1", so a reader of the whole document would put "b: 2"
  // into the body. Reading from the pieces must give no result here instead of a different one.
  const std::string early = "---\na: 1\n---\n\nb: 2\n---\n\n";
  EXPECT_FALSE(ExportV3PartValidator::read_composed(early, "x"));
  EXPECT_FALSE(ExportV3PartValidator::read_composed("no front matter", "x"));
}

// One validator over the parts of an export reads the front matter once but checks every
// part's body: a later part out of index order is refused, and so is every part after a front
// matter that failed.
TEST_F(ExportValidationTest, PartValidatorChecksEveryPartBody) {
  auto fm = front_matter();
  fm.vellumark.total_parts = 3;
  // Captures fm by reference and writes the part number into it, so changes made to fm further
  // down also reach the parts built afterwards.
  const auto part = [&](std::uint32_t n, const std::string& content) {
    fm.vellumark.part = n;
    return document(fm, content);
  };
  ExportV3PartValidator parts;
  EXPECT_TRUE(parts.check(part(1, "[id: ctx_001]\n\n# A\n\na")));
  EXPECT_TRUE(parts.check(part(2, "[id: ctx_002]\n\n# B\n\nb")));
  // Both ids are in the index, but ctx_003 comes before ctx_002. The front matter was accepted
  // twice already, so this refusal has to come from the body.
  auto refused = parts.check(part(3, "[id: ctx_003]\n\n# C\n\n\n\n[id: ctx_002]\n\nb"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Content ctx ids are not an in-order slice"))
      << refused.error();
  // Earlier accepted parts do not excuse a text that has no front matter of its own.
  EXPECT_FALSE(parts.check("no front matter"));

  fm.vellumark_instructions.traversal.clear();
  // A new validator is needed because the other one has already accepted a front matter. The
  // second round shows that a failed front matter is not remembered as a good one.
  ExportV3PartValidator failing;
  for (std::uint32_t n = 1; n <= 2; ++n) {
    auto r = failing.check(part(n, "[id: ctx_001]\n\n# A\n\na"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vellumark_instructions.traversal must be non-empty");
  }
}

} // namespace
} // namespace vellumark::export_
