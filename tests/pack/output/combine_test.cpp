/*
 * Runs the combining step on small made-up builds and checks the files it leaves behind. A test
 * fills one CombineInputs with document texts, file names, labels and consent settings, calls
 * run_combine_stages, then reads the combined documents and the navigation JSON back from disk.
 * The manifest and index tests go one step further: they pass a CombineResult, made by a run or by
 * hand, with a ManifestInputs to the functions that write or compose those outputs. Combining uses
 * up the document texts it is given, so a test that runs twice with documents has to set them
 * again.
 */
#include "pack/output/batching.hpp"
#include "pack/output/combine.hpp"
#include "pack/output/consent.hpp"
#include "pack/output/knowledge_index.hpp"
#include "pack/output/navigation.hpp"
#include "pack/output/navigation_summaries.hpp"
#include "sources/path_privacy.hpp"
#include "store/database.hpp"
#include "support/home_fixture.hpp"
#include "support/resident_peak.hpp"
#include "support/sanitizers.hpp"
#include "support/store_fixture.hpp"
#include "utils/email_attachment_uri.hpp"
#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;

// Stands in for the application in EmptyCategoriesGetTheirNotes and keeps emitted events in order,
// so the test can count them and look at their names.
class CaptureHandle : public handler::AppHandle {
public:
  // The name arrives as a view and the payload as a reference, so both are copied; the list can
  // then be read after the call that emitted them has returned.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// A per-item document as the build writes it: consent block, converter front matter, body.
std::string item_document(const store::ConsentSettings& consent, const std::string& project,
                          const std::string& title, const std::string& uri, const std::string& body,
                          const std::vector<fs::path>& anchors) {
  // The same project, title, URI and anchors have to reach the block here as the combining step is
  // given, since the document is later compared with or cut by what that step expects. The anchors
  // go in by address, and tests that want none pass a null pointer to the block builder directly.
  const std::string block = build_consent_yaml_block(
      consent, project, "file", title, uri, std::nullopt, "unknown", std::nullopt, &anchors);
  return compose_item_document(consent, block,
                               "---\ntitle: " + title +
                                   "\ngenerated_by_vellumark: true\ngenerator: Vellumark\n---\n\n" +
                                   body);
}

// GoogleTest makes a new fixture object for each test, so changes to in_ never leak into the next
// one. The consent settings stay at their defaults unless a test sets them.
class CombineTest : public testing::HomeTest {
protected:
  void SetUp() override {
    // The base class goes first because the folders below are made under home_.
    HomeTest::SetUp();
    root_ = home_.path() / "pack";
    fs::create_directories(root_ / "combined");
    fs::create_directories(root_ / "individual");
    in_.project_id = "proj";
    in_.combined_folder = root_ / "combined";
    in_.individual_folder = root_ / "individual";
    // A constant draw keeps runs repeatable. EmptyCategoriesGetTheirNotes lowers it to 0.01 to get
    // the progress event.
    in_.random = [] { return 0.5; };
  }
  // A file that can't be read records a failure but doesn't stop the test: the caller gets an
  // empty text, so its own comparisons go on and may fail as well.
  std::string read(const fs::path& p) {
    auto t = utils::read_file(p);
    EXPECT_TRUE(t) << p;
    return t.value_or("");
  }
  // The combined files documents one after the other.
  std::string files_text(const CombineResult& r) {
    // Goes by the file names in the result, so it works for a single files.md and for numbered
    // parts alike. Each part brings its own header, so the joined text is not the bare body, and a
    // text that was cut between two parts is not found whole.
    std::string text;
    for (const auto& f : r.outputs.files)
      text += read(in_.combined_folder / f.filename);
    return text;
  }
  // Reads the JSON from disk, so run_combine_stages has to come first. If parsing fails, the test
  // is marked as failed and an empty navigation comes back; callers that index into the entries
  // should check their number first.
  ContextPackNavigationV1 navigation() {
    auto nav = parse_navigation_v1(read(in_.combined_folder / "vellumark_pack_navigation.json"));
    EXPECT_TRUE(nav) << nav.error();
    return nav.value_or(ContextPackNavigationV1{});
  }

  fs::path root_;
  CombineInputs in_;
};

std::string golden_path(const std::string& name) {
  return std::string(VELLUMARK_FIXTURES_DIR) + "/pack/" + name;
}

// Golden outputs of a small folder of text files: one converted now, one unchanged from an
// earlier build, with the clock fixed and the folder at a fixed place so identifiers are stable.
TEST_F(CombineTest, FolderOfTextFilesMatchesGoldenFiles) {
  const fs::path base = "/tmp/vellumark-pack-golden";
  std::error_code ec;
  // Clears what a run that stopped early left behind, because a failed ASSERT returns before the
  // removal at the end of the test. The form with an error code does not throw.
  fs::remove_all(base, ec);
  const fs::path notes = base / "notes";
  fs::create_directories(notes / "sub");
  fs::create_directories(base / "out" / "combined");
  fs::create_directories(base / "out" / "individual");
  ASSERT_TRUE(utils::write_file(notes / "a.txt", "Alpha body\n"));
  ASSERT_TRUE(utils::write_file(notes / "sub" / "b.md", "# Beta\n"));
  ASSERT_TRUE(utils::write_file(notes / "c.txt", "Gamma\n"));
  // Holds until the end of the test, so seeding, combining and writing the manifests all see the
  // same moment.
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  store::store_testing::seed_project("proj");
  auto author = store::get_or_create_default_author("proj");
  ASSERT_TRUE(author) << author.error();

  // Replaces the folders from SetUp, which lie in the temporary home and would put a changing path
  // into the golden text.
  in_.combined_folder = base / "out" / "combined";
  in_.individual_folder = base / "out" / "individual";
  in_.selected_paths = {notes.string()};
  in_.anchors = sources::build_anchor_paths(in_.selected_paths, std::nullopt);
  const std::string a = (notes / "a.txt").string();
  const std::string b = (notes / "sub" / "b.md").string();
  const std::string c = (notes / "c.txt").string();
  in_.converted_documents[a] =
      item_document(in_.consent, "proj", "a.txt", "file://" + a,
                    "Alpha body is the first document of the notes.", in_.anchors);
  in_.converted_documents[b] =
      item_document(in_.consent, "proj", "b.md", "file://" + b, "# Beta\n\nShort.", in_.anchors);
  // The third file has no converted text. It is only named here, and its text is found through its
  // slug, as c.md in the per-item folder.
  in_.reuse_local_files = {c};
  in_.output_filenames = {{a, "a"}, {b, "sub-b"}, {c, "c"}};
  // All three documents are written to the per-item folder, the converted ones too, because the
  // knowledge index leaves out an item whose document is not on disk. The kept file is handled
  // apart: looking it up in converted_documents with operator[] would add an empty entry and make
  // it look converted.
  for (const auto& [item, slug] : in_.output_filenames) {
    const std::string doc = item == c
                                ? item_document(in_.consent, "proj", "c.txt", "file://" + c,
                                                "Gamma was kept from the last build.", in_.anchors)
                                : in_.converted_documents[item];
    ASSERT_TRUE(utils::write_file(in_.individual_folder / (slug + ".md"), doc));
  }
  // The identifier comes from the same project and path as the first file, which ties the section
  // row to that file. The row also needs the author created above.
  const std::string a_id = store::compute_file_id("proj", a);
  store::SectionRow row{"sec-a", a_id, *author, "hash-a", 0, 0, 47, 9, 1};
  ASSERT_TRUE(store::insert_sections("proj", std::span(&row, 1)));

  auto combined = run_combine_stages(in_);
  ASSERT_TRUE(combined) << combined.error();
  ManifestInputs m;
  m.pack_folder = base / "out";
  m.local_files_to_convert = {a, b};
  m.file_statuses[a] = {"file://" + a, (in_.individual_folder / "a.md").string(),
                        convert::ConversionStatus::Success, std::nullopt};
  m.file_statuses[b] = {"file://" + b, (in_.individual_folder / "sub-b.md").string(),
                        convert::ConversionStatus::Partial, convert::ConversionErrorCode::Unknown};
  m.default_author_id = *author;
  // All of m is filled before this line, since start_contribution is given it as well and its
  // result is passed on to the writer. The kept file has no status of its own here.
  write_build_manifests(in_, *combined, m, start_contribution(in_, m));

  const std::pair<fs::path, std::string> outputs[] = {
      {in_.combined_folder / "files.md", "files.md"},
      {in_.combined_folder / "vellumark_pack_navigation.json", "vellumark_pack_navigation.json"},
      {in_.combined_folder / "knowledge-index.md", "knowledge-index.md"},
      {m.pack_folder / "consent-manifest.json", "consent-manifest.json"},
      {m.pack_folder / "contribution-manifest.json", "contribution-manifest.json"},
  };
  // Setting the variable at all is enough, even to an empty value. The golden files are then
  // rewritten from this run and the comparison is skipped, so such a run proves nothing about the
  // text itself.
  const bool update = std::getenv("VELLUMARK_UPDATE_GOLDEN") != nullptr;
  for (const auto& [produced, golden] : outputs) {
    const std::string text = read(produced);
    if (update) {
      ASSERT_TRUE(utils::write_file(golden_path(golden), text));
      continue;
    }
    EXPECT_EQ(text, read(golden_path(golden))) << golden;
  }
  ASSERT_EQ(combined->outputs.files.size(), 1u);
  // The count is compared with the size of the text read back, so it covers the header too and is
  // in bytes. One file that was not split carries no part number.
  EXPECT_EQ(combined->outputs.files[0].character_count, read(outputs[0].first).size());
  EXPECT_FALSE(combined->outputs.files[0].part_number);
  fs::remove_all(base, ec);
}

TEST_F(CombineTest, IdentifiersRunAcrossThreadsAttachmentsAndFiles) {
  const std::string t1 = "email-thread://google/acc/t1";
  const std::string t2 = "email-thread://microsoft/acc/t2";
  const std::string a1 = "email-attachment://google/acc/m1/att1";
  const std::string a2 = "email-attachment://microsoft/acc/m2/att2";
  const std::string lost = "email-attachment://google/acc/m1/lost";
  in_.converted_documents[t1] = "Thread one " + utils::attachment_ctx_placeholder(a1) + " " +
                                utils::attachment_ctx_placeholder(lost);
  in_.converted_documents[t2] = "Thread two";
  in_.converted_documents[a1] = "# Report\n\nAttachment one.";
  in_.converted_documents[a2] = "Attachment two.";
  // The order decides the identifiers: each thread is followed by its attachments. Here t1 gets
  // 001, a1 002, lost 003, t2 004 and a2 005, and the three files go on from 006 to 008. The lost
  // attachment has no converted text, so it takes a number but gets no navigation entry.
  in_.processed_email_threads = {t1, a1, lost, t2, a2};
  in_.attachment_nav[a1] = {"report.pdf", "pdf", "attachment_convert_failed"};
  convert::PdfPageAccounting acc;
  // The total and the page list differ on purpose. The page count of 3 comes from total_pages,
  // though only two pages are listed, and of those two only the first has any text, which gives 1
  // page extracted.
  acc.total_pages = 3;
  acc.pages.resize(2);
  acc.pages[0].non_whitespace_chars = 100;
  in_.pdf_page_accounting[a1] = acc;
  in_.email_thread_count = 2;
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
    const auto p = home_.write(std::string("docs/") + name, "text");
    in_.converted_documents[p.string()] = "File body";
  }
  in_.consent.include_metadata = false;

  auto r = run_combine_stages(in_);
  ASSERT_TRUE(r) << r.error();
  const auto nav = navigation();
  std::vector<std::string> ids, parents;
  for (const auto& e : nav.entries) {
    ids.push_back(e.ctx_id);
    parents.push_back(e.parent_ctx_id.value_or("-"));
  }
  // The lost attachment keeps its reserved ctx_003; the second thread continues at ctx_004.
  EXPECT_EQ(ids, (std::vector<std::string>{"ctx_001", "ctx_002", "ctx_004", "ctx_005", "ctx_006",
                                           "ctx_007", "ctx_008"}));
  EXPECT_EQ(parents, (std::vector<std::string>{"-", "ctx_001", "-", "ctx_004", "-", "-", "-"}));
  EXPECT_EQ(nav.entries[1].name, "report.pdf");
  EXPECT_EQ(nav.entries[1].page_count, 3u);
  EXPECT_EQ(nav.entries[1].pages_extracted, 1u);
  EXPECT_FALSE(nav.entries[1].conversion_issue); // replaced by the page accounting
  // This attachment has no entry in attachment_nav, so its name is made from its URI: the provider
  // gives the Outlook label and the last segment gives att2, followed by an ellipsis character.
  EXPECT_EQ(nav.entries[3].name, "Outlook Attachment: att2\xE2\x80\xA6");
  EXPECT_EQ(nav.entries[3].source, "Outlook attachment");
  EXPECT_EQ(nav.entries[0].source, "Gmail");

  const std::string emails = read(in_.combined_folder / "emails.md");
  // Both placeholders turn into references, also the one for the lost attachment, which points at
  // the number reserved for it.
  EXPECT_NE(emails.find("Thread one [ref: ctx_002] [ref: ctx_003]"), std::string::npos);
  EXPECT_EQ(emails.find("vellumark:\n  version"), std::string::npos); // no consent blocks
  auto declared = collect_ctx_declaration_ids_in_order(r->emails_body);
  ASSERT_TRUE(declared);
  // Two threads and two attachments are declared. The lost attachment has no declaration, and the
  // references inside the first thread are not counted as declarations.
  EXPECT_EQ(declared->size(), 4u);
}

TEST_F(CombineTest, SameFileTwiceIsCombinedOnceAndUnchangedCopiesAreSkipped) {
  const auto real = home_.write("docs/a.txt", "x");
  fs::create_directories(home_.path() / "alias");
  fs::create_symlink(real, home_.path() / "alias" / "a.txt");
  const std::string alias = (home_.path() / "alias" / "a.txt").string();
  in_.converted_documents[real.string()] = "Real copy";
  in_.converted_documents[alias] = "Alias copy";
  // The real path is listed as converted and as kept at once. The converted text has to win, so
  // the old copy on disk must not show up in the combined files.
  in_.reuse_local_files = {real.string()};
  in_.output_filenames[real.string()] = "a";
  ASSERT_TRUE(utils::write_file(in_.individual_folder / "a.md", "Old copy"));

  auto r = run_combine_stages(in_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(navigation().entries.size(), 1u);
  // Equal modification times: the smaller path text wins.
  const std::string winner = std::min(real.string(), alias);
  // Both names lead to one file, so there is no newer one to prefer. Under the same home folder,
  // the path through alias sorts before the one through docs.
  EXPECT_EQ(r->files_items, std::vector<std::string>{winner});
  EXPECT_EQ(files_text(*r).find("Old copy"), std::string::npos);
}

// A line of a document that opens like a declaration is escaped where it lies, in a converted
// file and in one kept from the last build; the same text inside a line stays as it is. Short
// and long documents (whose summaries are made as they are combined) read the same, and
// each document's text is given back once it is in the body.
TEST_F(CombineTest, DeclarationsInsideDocumentsAreEscapedWhereTheyOpenALine) {
  const auto fresh = home_.write("docs/fresh.txt", "x").string();
  const auto kept = home_.write("docs/kept.txt", "x").string();
  in_.selected_paths = {(home_.path() / "docs").string()};
  in_.anchors = sources::build_anchor_paths(in_.selected_paths, std::nullopt);
  in_.reuse_local_files = {kept};
  in_.output_filenames = {{fresh, "fresh"}, {kept, "kept"}};
  const std::string body = "[id: ctx_001]\nsee [id: ctx_002] here\n[id: ctx_003]";
  const std::string escaped = "\\[id: ctx_001]\nsee [id: ctx_002] here\n\\[id: ctx_003]";
  // The first round has no tail and gives a short document. The second adds one line of 5,242,880
  // characters, which is longer than a part may be and so forces a cut inside the document.
  for (const std::string& tail : {std::string(), "\n" + std::string(5 << 20, 'w')}) {
    // Both texts are set again in each round, because the run before has emptied them. The kept
    // document is handed over in memory, so no file is written for it in the per-item folder.
    in_.converted_documents[fresh] = item_document(in_.consent, "proj", "fresh.txt",
                                                   "file://" + fresh, body + tail, in_.anchors);
    in_.reuse_documents[kept] = item_document(in_.consent, "proj", "kept.txt", "file://" + kept,
                                              "Kept\n" + body + tail, in_.anchors);

    auto r = run_combine_stages(in_);
    ASSERT_TRUE(r) << r.error();
    // The long body is cut into parts: its start is where the escapes are.
    const std::string files = files_text(*r);
    // Only the first 64 characters of the tail are looked for, since the long line is split over
    // several parts. With no tail, substr gives an empty text and the escapes alone are searched
    // for.
    const std::string after = escaped + tail.substr(0, 64);
    const auto at_fresh = files.find(after);
    ASSERT_NE(at_fresh, std::string::npos);
    // The search starts behind the first hit because the same lines stand in both documents. It
    // relies on fresh.txt being combined before kept.txt.
    EXPECT_NE(files.find("Kept\n" + after, at_fresh + escaped.size()), std::string::npos);
    EXPECT_EQ(read(in_.combined_folder / "files.md").find("\n[id: ctx_003]"), std::string::npos);
    EXPECT_TRUE(in_.converted_documents[fresh].empty());
    EXPECT_TRUE(in_.reuse_documents[kept].empty());
    const auto nav = navigation();
    ASSERT_EQ(nav.entries.size(), 2u);
    // Each summary counts the text as it went into the body.
    const std::string bodies[] = {escaped + tail, "Kept\n" + escaped + tail};
    // The expected number is worked out from the escaped text. Each of the two escapes adds a
    // backslash, so the short body grows from 50 to 52 bytes.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string chars =
          "~" + std::to_string(nav_embed_metrics_v1(bodies[i]).first) + " chars";
      EXPECT_NE(nav.entries[i].summary.find(chars), std::string::npos) << nav.entries[i].summary;
    }
  }
}

// An empty file's document is its consent block and the notice: its block stands once in the
// combined document, and its body is empty.
TEST_F(CombineTest, ADocumentOfOnlyItsBlockAndTheNoticeCarriesTheBlockOnce) {
  in_.consent.include_metadata = true;
  in_.consent.include_notice = true;
  in_.consent.notice_template = "Notice text.";
  const auto p = home_.write("docs/empty.txt", "");
  const std::string block =
      build_consent_yaml_block(in_.consent, "proj", "file", "empty.txt", p.string(), std::nullopt,
                               "unknown", std::nullopt, nullptr);
  in_.converted_documents[p.string()] = compose_item_document(in_.consent, block, "");
  auto r = run_combine_stages(in_);
  ASSERT_TRUE(r) << r.error();
  const std::string files = read(in_.combined_folder / "files.md");
  // The quoted title line belongs to the item's own block; the combined file's block has another
  // title. Finding it a second time would mean the block had also been taken for the document's
  // body.
  const std::string title = "title: \"empty.txt\"";
  const auto first = files.find(title);
  ASSERT_NE(first, std::string::npos) << files;
  EXPECT_EQ(files.find(title, first + 1), std::string::npos) << files;
}

TEST_F(CombineTest, LargeFilesBodyIsWrittenInPartsEachOpeningWithItsDeclarations) {
  in_.consent.include_notice = true;
  in_.consent.notice_template = "Notice text.";
  for (int i = 0; i < 40; ++i) {
    const auto p = home_.write("docs/f" + std::to_string(100 + i) + ".txt", "x");
    // Forty documents of 64,000 characters make over 2,560,000 bytes. A part closes at around a
    // million bytes, so the body needs three parts.
    in_.converted_documents[p.string()] = std::string(64000, 'a' + i % 26);
  }
  auto r = run_combine_stages(in_);
  ASSERT_TRUE(r) << r.error();
  const auto& parts = r->outputs.files;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(fs::exists(in_.combined_folder / "files.md"));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name = "files_part" + std::to_string(i + 1) + ".md";
    EXPECT_EQ(parts[i].filename, name);
    EXPECT_EQ(parts[i].part_number, i + 1);
    EXPECT_EQ(parts[i].total_parts, 3u);
    const std::string text = read(in_.combined_folder / name);
    EXPECT_EQ(parts[i].character_count, text.size());
    EXPECT_TRUE(text.starts_with(corpus_index_yaml_block()));
    // The heading is followed directly by a declaration, which shows that each part starts at the
    // beginning of a document and not in the middle of one.
    const std::string heading = "# Files (Part " + std::to_string(i + 1) + " of 3)\n\n[id: ctx_";
    EXPECT_NE(text.find(heading), std::string::npos) << name;
    EXPECT_TRUE(text.ends_with("\n\nNotice text.")) << name;
    EXPECT_NE(
        text.find("title: \"Combined Output: files (part " + std::to_string(i + 1) + " of 3)\""),
        std::string::npos);
  }
}

// A body of several megabytes is written to its spool and its parts are read back from there:
// each part file holds exactly its cut of the body.
TEST_F(CombineTest, PartsOfALargeBodyAreItsCutWrittenByteForByte) {
  // The expected documents are composed only after the run and compared byte for byte, so time
  // must stand still in between.
  utils::ScopedFixedClock clock(utils::from_unix_seconds(1700000000));
  std::vector<std::string> texts;
  for (int i = 0; i < 90; ++i) {
    // Counting from 100 gives every name three digits, so the order of the paths is the order of
    // the numbers. The loop further down relies on this when it pairs entry i with text i.
    const auto p = home_.write("big/f" + std::to_string(100 + i) + ".txt", "x");
    std::string text = "# Doc " + std::to_string(i) + "\n\n";
    // Paragraphs apart by one or two empty lines; the last ends in a line feed, so the cut
    // drops one before the next declaration.
    for (int k = 0; k < 5; ++k) {
      // Five paragraphs of 12,000 characters with 2, 3, 2, 3 and 1 line feeds after them make
      // 60,011 bytes behind the heading. Neighbouring paragraphs use different letters, so a
      // shifted cut changes the text.
      text += std::string(12000, 'a' + (i + k) % 26) + (k == 4 ? "\n" : k % 2 ? "\n\n\n" : "\n\n");
    }
    texts.push_back(text);
    in_.converted_documents[p.string()] = text;
  }
  auto r = run_combine_stages(in_);
  ASSERT_TRUE(r) << r.error();
  // The body: each text under its declaration and its block, which shows the path as its
  // source does.
  const auto nav = navigation();
  ASSERT_EQ(nav.entries.size(), texts.size());
  std::string body;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& entry = nav.entries[i];
    body += ctx_declaration(entry.ctx_id, entry.name) +
            build_consent_yaml_block(in_.consent, in_.project_id, "file",
                                     "f" + std::to_string(100 + i) + ".txt", entry.source,
                                     std::nullopt, "unknown", std::nullopt, nullptr) +
            texts[i];
  }
  // The cut as the units of the body, each a text of its own, joined into parts.
  const auto cut = pack_ordered_units(document_units(body), kPackTargetBytes, kPackHardLimitBytes);
  // The counts are checked first because the loop takes both the part total and the texts from the
  // cut made in memory.
  ASSERT_EQ(r->outputs.files.size(), cut.size());
  ASSERT_GE(cut.size(), 5u);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const std::string name = "files_part" + std::to_string(i + 1) + ".md";
    // Compared whole, not printed: a part is a megabyte.
    EXPECT_TRUE(read(in_.combined_folder / name) ==
                compose_combined_document(in_.consent, in_.project_id, "files",
                                          CombinedPart{i + 1, cut.size()}, cut[i]))
        << name;
  }
}

TEST_F(CombineTest, EmptyCategoriesGetTheirNotes) {
  // A count above zero says that the category was asked for. With no converted text for it, the
  // file is still written and holds a note instead. With both counts at zero, as in the second run
  // below, emails.md is not written.
  in_.email_thread_count = 1;
  in_.web_page_count = 1;
  // Given with b before a, while the document lists them in order of their URI.
  in_.knowledge_failures = {{"web://b", "Timed out"}, {"web://a", "HTTP 404"}};
  CaptureHandle app;
  in_.app = &app;
  in_.random = [] { return 0.01; };
  auto r = run_combine_stages(in_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(read(in_.combined_folder / "emails.md")
                .find("# Email Conversion\n\nNo email content could be extracted"),
            std::string::npos);
  const std::string knowledge = read(in_.combined_folder / "knowledge.md");
  EXPECT_NE(knowledge.find("## Conversion failures\n\n### web://a\n\nHTTP 404\n\n### web://b\n\n"
                           "Timed out"),
            std::string::npos);
  EXPECT_TRUE(read(in_.combined_folder / "files.md").ends_with("---\n\n"));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "sv://progress-easter");
  EXPECT_EQ(logs_containing("[WARN] [vellumark] No email content").size(), 1u);

  in_.email_thread_count = 0;
  in_.web_page_count = 0;
  // Removed by hand, so that its absence after the second run shows that this run did not write
  // it, whatever it does with older files.
  fs::remove(in_.combined_folder / "emails.md");
  ASSERT_TRUE(run_combine_stages(in_));
  EXPECT_FALSE(fs::exists(in_.combined_folder / "emails.md"));
}

TEST_F(CombineTest, KnowledgeIndexListsBooksWebAndOnlyDocumentsOnDisk) {
  // The labels carry what the index takes apart: the kind before the colon is dropped, the text
  // after the long dash becomes the author, the space at the end is trimmed and quotes are
  // escaped. The last address gets no output file name below, so it has no document and is left
  // out of both the list and the count.
  in_.display_labels = {{"calibre://f/1", "Book: Zed \"Z\" \xE2\x80\x94 Ann Author "},
                        {"epub://f/2", "Book: Alone"},
                        {"web://w1", "Web: Site"},
                        {"web://w2", "Gone"}};
  in_.output_filenames = {{"calibre://f/1", "zed"}, {"epub://f/2", "alone"}, {"web://w1", "site"}};
  for (const char* slug : {"zed", "alone", "site"}) {
    ASSERT_TRUE(utils::write_file(in_.individual_folder / (std::string(slug) + ".md"), "x"));
  }
  CombineResult combined;
  combined.outputs.knowledge.push_back({"knowledge.md", 1, std::nullopt, std::nullopt});
  combined.outputs.files.push_back({"files.md", 1, std::nullopt, std::nullopt});
  combined.knowledge_items = {"calibre://f/1", "epub://f/2", "web://w1", "web://w2"};
  ManifestInputs m;
  auto index = compose_knowledge_index(in_, combined, m);
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("  indexes:\n  - \"files.md\"\n  - \"knowledge.md\"\n"), std::string::npos);
  EXPECT_NE(index->find("    books: 2\n    web_sources: 1\n    files: 0\n    emails: 0\n"),
            std::string::npos);
  EXPECT_NE(
      index->find("## Books\n\n- **Alone**\n  - Source URI: epub://f/2\n"
                  "- **Zed \\\"Z\\\"**\n  - Author: Ann Author\n  - Source URI: calibre://f/1\n\n"),
      std::string::npos)
      << *index;
  EXPECT_NE(index->find("## Web Sources\n\n- **Site**\n  - URL: web://w1\n\n"), std::string::npos);
  EXPECT_EQ(index->find("Gone"), std::string::npos);

  CombineResult nothing;
  EXPECT_FALSE(compose_knowledge_index(in_, nothing, m));
}

// A local file is typed by its extension wherever it lies; a remote address is a drive item.
TEST_F(CombineTest, KnowledgeIndexTypesLocalFilesByTheirExtension) {
  // The first two paths contain the word drive in a folder name, which must not make them drive
  // items. A file without an extension is listed as File.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/home/a/drive-backup/plan.txt", "TXT"},
      {"/home/a/gdrive/notes", "File"},
      {"https://example.com/doc", "Drive"},
  };
  CombineResult combined;
  combined.outputs.files.push_back({"files.md", 1, std::nullopt, std::nullopt});
  int n = 0;
  for (const auto& [path, type] : files) {
    const std::string slug = "f" + std::to_string(n++);
    combined.files_items.push_back(path);
    in_.output_filenames[path] = slug;
    in_.display_labels[path] = slug;
    ASSERT_TRUE(utils::write_file(in_.individual_folder / (slug + ".md"), "x"));
  }
  ManifestInputs m;
  const auto index = compose_knowledge_index(in_, combined, m);
  ASSERT_TRUE(index);
  for (const auto& [path, type] : files) {
    EXPECT_NE(index->find("  - Type: " + type + "\n  - Path: " + path + "\n"), std::string::npos)
        << path << "\n"
        << *index;
  }
}

// A document counts when something is there under its name: a link to one counts, a dangling
// link or a missing file does not (a folder of that name does); a document kept outside the
// per-item folder is looked for where it is.
TEST_F(CombineTest, IndexAndContributionListOnlyDocumentsThatCanBeRead) {
  store::store_testing::seed_project("proj");
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(utils::write_file(elsewhere / "target.md", "x"));
  const fs::path& docs = in_.individual_folder;
  ASSERT_TRUE(utils::write_file(docs / "plain.md", "x"));
  fs::create_symlink(elsewhere / "target.md", docs / "linked.md");
  fs::create_symlink(elsewhere / "none.md", docs / "dangling.md");
  fs::create_directories(docs / "folder.md" / "inner");
  const std::string names[] = {"plain", "linked", "dangling", "missing", "folder"};
  for (const auto& n : names) {
    // Kept files are found by their slug in the per-item folder, while the converted ones further
    // down are looked for at the output path in their status.
    in_.reuse_local_files.push_back("/src/" + n + ".txt");
    in_.output_filenames["/src/" + n + ".txt"] = n;
    in_.display_labels["/src/" + n + ".txt"] = n;
  }
  CombineResult combined;
  combined.outputs.files.push_back({"files.md", 1, std::nullopt, std::nullopt});
  combined.files_items = {"/src/converted.txt", "/src/gone.txt"};
  ManifestInputs m;
  m.pack_folder = root_;
  m.default_author_id = "author";
  m.file_statuses["/src/converted.txt"] = {"file:///src/converted.txt",
                                           (elsewhere / "target.md").string(),
                                           convert::ConversionStatus::Success, std::nullopt};
  m.file_statuses["/src/gone.txt"] = {"file:///src/gone.txt", (docs / "gone.md").string(),
                                      convert::ConversionStatus::Success, std::nullopt};
  in_.display_labels["/src/converted.txt"] = "converted";
  in_.display_labels["/src/gone.txt"] = "gone";

  const auto index = compose_knowledge_index(in_, combined, m);
  ASSERT_TRUE(index);
  std::vector<std::string> listed;
  // Collects the labels between the double asterisks. For "- **plain**" found at 0, the label
  // starts at 4 and the closing mark is at 9, so its length is 9 - 0 - 4 = 5.
  for (std::size_t at = index->find("- **"); at != std::string::npos;
       at = index->find("- **", at + 1)) {
    listed.push_back(index->substr(at + 4, index->find("**", at + 4) - at - 4));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"converted", "folder", "linked", "plain"}));

  write_build_manifests(in_, combined, m, start_contribution(in_, m));
  auto manifest = parse_contribution_manifest(read(root_ / "contribution-manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  std::vector<std::string> files;
  for (const auto& f : manifest->files)
    files.push_back(f.output_path);
  EXPECT_EQ(files, (std::vector<std::string>{
                       (elsewhere / "target.md").string(), (docs / "folder.md").string(),
                       (docs / "gone.md").string(), (docs / "linked.md").string(),
                       (docs / "plain.md").string()}));
}

TEST_F(CombineTest, ManifestsThisBuildDoesNotWriteAreRemoved) {
  store::store_testing::seed_project("proj");
  const fs::path consent = root_ / "consent-manifest.json";
  const fs::path contribution = root_ / "contribution-manifest.json";
  // Both files start with old content, so a build that simply skipped writing them would leave
  // them there and fail the checks below.
  ASSERT_TRUE(utils::write_file(consent, "{\"old\":true}"));
  ASSERT_TRUE(utils::write_file(contribution, "{\"old\":true}"));
  in_.consent.include_metadata = false;
  CombineResult combined;
  ManifestInputs m;
  m.pack_folder = root_;
  m.email_threads = {"email-thread://google/acc/t1"};
  m.default_author_id = "author";
  write_build_manifests(in_, combined, m, start_contribution(in_, m));
  EXPECT_FALSE(fs::exists(consent));
  EXPECT_FALSE(fs::exists(contribution));

  // Written again once the build has what they need.
  in_.consent.include_metadata = true;
  m.local_files_to_convert = {home_.write("a.txt", "x").string()};
  m.anonymization_enabled = false;
  write_build_manifests(in_, combined, m, start_contribution(in_, m));
  ASSERT_TRUE(fs::exists(consent));
  auto manifest = parse_contribution_manifest(read(contribution));
  ASSERT_TRUE(manifest) << manifest.error();
  // The email thread is still in m, yet only the local file is counted for the author.
  EXPECT_EQ(manifest->authors.at(0).files.size(), 1u);
  EXPECT_NE(read(contribution).find("\"anonymization\": {\n    \"enabled\": false\n  }"),
            std::string::npos);
}

// Combining holds the documents being combined and a window of the files body, never the whole
// body: 64 documents of 1 MB raise the process's peak memory by well under the 64 MB they make.
TEST_F(CombineTest, CombiningHoldsNoWholeFilesBody) {
  if (testing::kUnderSanitizerAllocator)
    GTEST_SKIP() << "the sanitizers' allocators keep what is freed";
  in_.selected_paths = {(home_.path() / "docs").string()};
  in_.anchors = sources::build_anchor_paths(in_.selected_paths, std::nullopt);
  std::string lines;
  while (lines.size() < (1u << 20))
    lines += "Some words of an ordinary document, one line after another.\n";
  constexpr int kDocuments = 64;
  for (int i = 0; i < kDocuments; ++i) {
    const auto path = home_.write("docs/note" + std::to_string(i) + ".txt", "x").string();
    in_.converted_documents[path] =
        item_document(in_.consent, "proj", "note.txt", "file://" + path,
                      "# Note " + std::to_string(i) + "\n\n" + lines, in_.anchors);
  }
  // Reset after the documents are made, so their own memory is already part of the first reading
  // and only what combining adds is measured.
  ASSERT_TRUE(testing::reset_resident_peak());
  const std::size_t before = testing::resident_peak();
  auto r = run_combine_stages(in_);
  const std::size_t after = testing::resident_peak();
  // The sizes are unsigned: without the comparison, a second reading below the first would wrap
  // round to a huge number.
  const std::size_t grown = after > before ? after - before : 0;
  ASSERT_TRUE(r) << r.error();
  // Each document is a little over 1,048,576 bytes, which is already past the target, and two
  // together would exceed the hard limit. So there is about one part for each document.
  EXPECT_GT(r->outputs.files.size(), 60u);
  // Half of the 64 documents, shifted by 20 bits, gives a bound of 32 MiB. A body held whole would
  // need about twice that.
  EXPECT_LT(grown, std::size_t{kDocuments / 2} << 20) << grown / 1024 / 1024 << " MB";
}

} // namespace
} // namespace vellumark::pack
